#include "crypto/crypto_prims.h"
#include "crypto/ed25519_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <utility>

namespace zivra {
namespace {

// ---- OpenSSL ownership -------------------------------------------------------

// Frees an OpenSSL object with its own free function.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const { Free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;
using Mac = std::unique_ptr<EVP_MAC, FreeWith<EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, FreeWith<EVP_MAC_CTX_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, FreeWith<EVP_CIPHER_free>>;
using Md = std::unique_ptr<EVP_MD, FreeWith<EVP_MD_free>>;
using Kdf = std::unique_ptr<EVP_KDF, FreeWith<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, FreeWith<EVP_KDF_CTX_free>>;

// The reason OpenSSL queued for the last failure, for texts that carry the
// library's own words. Drains the queue so a stale reason never leaks into a
// later, unrelated failure on the same thread.
std::string openSSLReason() {
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (code != 0) {
    last = code;
    code = ERR_get_error();
  }
  if (last == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(last, buf.data(), buf.size());
  return buf.data();
}

// A call that cannot fail with sound inputs failed: the library or the process
// is broken, so the operation is abandoned.
[[noreturn]] void broken(const char* what) {
  throw Failure(std::string(what) + " failed: " + openSSLReason());
}

void check(int rc, const char* what) {
  if (rc != 1) broken(what);
}

template <class T>
T checked(T ptr, const char* what) {
  if (ptr == nullptr) broken(what);
  return ptr;
}

int intSize(std::size_t n, const char* what) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw Failure(std::string(what) + ": input too large");
  return static_cast<int>(n);
}

// OpenSSL reads nothing from an empty buffer but wants a valid pointer for it.
const unsigned char* dataOf(const std::uint8_t* data, std::size_t n) {
  static const unsigned char kNothing = 0;
  return n == 0 ? &kNothing : data;
}

const unsigned char* dataOf(const Bytes& b) { return dataOf(b.data(), b.size()); }

// ---- Algorithms and contexts -------------------------------------------------
// Looking an algorithm up in the provider tables costs more than hashing a
// short message, so each is fetched on first use and kept for the life of the
// process; a fetched algorithm is immutable and shared by every thread. The
// first use initialises it under the language's static-initialisation guard.
// A failed fetch stays null and every later use reports it.

EVP_MAC* hmacAlgorithm() {
  static const Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return checked(mac.get(), "EVP_MAC_fetch(HMAC)");
}

EVP_MD* sha512Algorithm() {
  static const Md md(EVP_MD_fetch(nullptr, "SHA512", nullptr));
  return checked(md.get(), "EVP_MD_fetch(SHA512)");
}

EVP_KDF* pbkdf2Algorithm() {
  static const Kdf kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
  return checked(kdf.get(), "EVP_KDF_fetch(PBKDF2)");
}

// Contexts cannot be shared between threads, and making one per call costs as
// much as the work done in it, so each thread keeps its own. Every use starts
// by keying it afresh, which also clears whatever a use abandoned half-way (by
// an exception) left behind. No routine calls another while it holds one.

MacCtx newHmacContext() {
  MacCtx ctx(checked(EVP_MAC_CTX_new(hmacAlgorithm()), "EVP_MAC_CTX_new"));
  // The digest is chosen once per context: naming it again on every keying
  // would look SHA-256 up again each time.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  check(EVP_MAC_CTX_set_params(ctx.get(), params), "EVP_MAC_CTX_set_params");
  return ctx;
}

// This thread's HMAC-SHA-256 context, keyed with `key`.
EVP_MAC_CTX* hmacKeyed(const Bytes& key) {
  thread_local MacCtx ctx;
  if (!ctx) ctx = newHmacContext();
  check(EVP_MAC_init(ctx.get(), dataOf(key), key.size(), nullptr), "EVP_MAC_init");
  return ctx.get();
}

// ---- AES-GCM -----------------------------------------------------------------

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

const EVP_CIPHER* fetchedCipher(const Cipher& cipher, const char* name) {
  if (!cipher) broken(name);
  return cipher.get();
}

// A key of another size is the caller's fault when sealing and a damaged
// stored key when opening; `kind` says which.
Result<const EVP_CIPHER*> gcmFor(const Bytes& key, ErrorKind kind) {
  switch (key.size()) {
    case 16: {
      static const Cipher aes(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
      return fetchedCipher(aes, "EVP_CIPHER_fetch(AES-128-GCM)");
    }
    case 24: {
      static const Cipher aes(EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr));
      return fetchedCipher(aes, "EVP_CIPHER_fetch(AES-192-GCM)");
    }
    case 32: {
      static const Cipher aes(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
      return fetchedCipher(aes, "EVP_CIPHER_fetch(AES-256-GCM)");
    }
    default: return fail(kind, "aes: invalid key size " + std::to_string(key.size()));
  }
}

// This thread's sealing or opening context, keyed for one value. A context
// keeps its cipher between uses, so a key of the same size only reloads the
// key and the nonce (the default GCM nonce length is the 12 bytes every sealed
// value uses).
EVP_CIPHER_CTX* gcmKeyed(const EVP_CIPHER* cipher, const Bytes& key, const std::uint8_t* nonce, bool encrypt) {
  thread_local CipherCtx sealing, opening;
  CipherCtx& ctx = encrypt ? sealing : opening;
  if (!ctx) ctx.reset(checked(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
  const EVP_CIPHER* current = EVP_CIPHER_CTX_get0_cipher(ctx.get());
  check(EVP_CipherInit_ex2(ctx.get(), current == cipher ? nullptr : cipher, key.data(), nonce, encrypt ? 1 : 0,
                           nullptr),
        "EVP_CipherInit_ex2");
  return ctx.get();
}

void feedAD(EVP_CIPHER_CTX* ctx, const Bytes& ad) {
  if (ad.empty()) return;
  int outl = 0;
  check(EVP_CipherUpdate(ctx, nullptr, &outl, ad.data(), intSize(ad.size(), "aes")), "EVP_CipherUpdate(ad)");
}

// ---- X25519 and Ed25519 keys -------------------------------------------------

Pkey rawPrivate(int type, const Bytes& priv) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), priv.size()));
}

Bytes rawPublicOf(EVP_PKEY* key) {
  Bytes out(32);
  std::size_t len = out.size();
  check(EVP_PKEY_get_raw_public_key(key, out.data(), &len), "EVP_PKEY_get_raw_public_key");
  if (len != 32) throw Failure("unexpected public key length " + std::to_string(len));
  return out;
}

std::string x25519LengthReason(const char* which, std::size_t size) {
  return std::string("x25519: ") + which + " must be 32 bytes, got " + std::to_string(size);
}

bool allZero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

using ed25519::kSeedSize;
using ed25519::kSignatureSize;

Pkey signingKeyFrom(const Bytes& signingPriv) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ed25519::seedOf(signingPriv), kSeedSize));
  if (!key) broken("EVP_PKEY_new_raw_private_key(ed25519)");
  return key;
}

}  // namespace

// ---- small helpers -------------------------------------------------------------

namespace {

void fillRandom(std::uint8_t* out, std::size_t n) {
  if (n == 0) return;
  if (RAND_bytes(out, intSize(n, "random")) != 1) {
    throw Failure("secure random source failed: " + openSSLReason());
  }
}

}  // namespace

Bytes random(std::size_t n) {
  Bytes out(n);
  fillRandom(out.data(), n);
  return out;
}

// ---- HMAC, HKDF, PBKDF2 --------------------------------------------------------

namespace {

constexpr std::size_t kHashSize = 32;

void update(EVP_MAC_CTX* ctx, const std::uint8_t* data, std::size_t n) {
  check(EVP_MAC_update(ctx, dataOf(data, n), n), "EVP_MAC_update");
}

void finishInto(EVP_MAC_CTX* ctx, std::uint8_t* out) {
  std::size_t len = 0;
  check(EVP_MAC_final(ctx, out, &len, kHashSize), "EVP_MAC_final");
  if (len != kHashSize) throw Failure("HMAC-SHA-256 gave " + std::to_string(len) + " bytes");
}

}  // namespace

Bytes sha512(const Bytes& data) {
  Bytes out(64);
  unsigned int len = 0;
  check(EVP_Digest(dataOf(data), data.size(), out.data(), &len, sha512Algorithm(), nullptr), "EVP_Digest(SHA512)");
  if (len != out.size()) throw Failure("SHA-512 gave " + std::to_string(len) + " bytes");
  return out;
}

Bytes hmacSHA256(const Bytes& key, const Bytes& data) {
  EVP_MAC_CTX* ctx = hmacKeyed(key);
  update(ctx, data.data(), data.size());
  Bytes out(kHashSize);
  finishInto(ctx, out.data());
  return out;
}

Bytes hkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length) {
  // The counter is one byte, so 255 blocks is the most HKDF can produce.
  if (length > 255 * kHashSize) throw Failure("hkdf: length " + std::to_string(length) + " too large");
  Bytes prk(kHashSize);
  EVP_MAC_CTX* ctx = hmacKeyed(salt.empty() ? Bytes(kHashSize, 0) : salt);
  update(ctx, ikm.data(), ikm.size());
  finishInto(ctx, prk.data());
  // Each block is written straight after the one it chains from, so the
  // previous block is read in place; the tail past `length` is cut at the end.
  Bytes out((length + kHashSize - 1) / kHashSize * kHashSize);
  std::uint8_t counter = 1;
  for (std::size_t at = 0; at < length; at += kHashSize, ++counter) {
    ctx = hmacKeyed(prk);
    if (at > 0) update(ctx, out.data() + at - kHashSize, kHashSize);
    update(ctx, info.data(), info.size());
    update(ctx, &counter, 1);
    finishInto(ctx, out.data() + at);
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(out.data() + length, out.size() - length);
  out.resize(length);
  return out;
}

Bytes pbkdf2SHA256(std::string_view password, const Bytes& salt, int iterations, std::size_t length) {
  if (iterations < 1) throw Failure("pbkdf2: iteration count must be positive");
  Bytes out(length);
  if (length == 0) return out;
  static char kEmpty = 0;
  KdfCtx ctx(checked(EVP_KDF_CTX_new(pbkdf2Algorithm()), "EVP_KDF_CTX_new"));
  // The PKCS #5 mode leaves the iteration count and salt length to the
  // caller: the vault file names its own, and tests use the RFC's small ones.
  int pkcs5 = 1;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        password.empty() ? &kEmpty : const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(dataOf(salt)), salt.size()),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  check(EVP_KDF_derive(ctx.get(), out.data(), length, params), "EVP_KDF_derive(PBKDF2)");
  return out;
}

// ---- AES-256-GCM -------------------------------------------------------------

Result<Bytes> aesSeal(const Bytes& key, const Bytes& plaintext, const Bytes& ad) {
  Result<const EVP_CIPHER*> cipher = gcmFor(key, ErrorKind::Internal);
  if (!cipher) return std::unexpected(cipher.error());
  const int n = intSize(plaintext.size(), "aes");
  Bytes out(kNonceSize + plaintext.size() + kTagSize);
  fillRandom(out.data(), kNonceSize);
  EVP_CIPHER_CTX* ctx = gcmKeyed(*cipher, key, out.data(), true);
  feedAD(ctx, ad);
  int len = 0;
  if (n > 0) check(EVP_CipherUpdate(ctx, out.data() + kNonceSize, &len, plaintext.data(), n), "EVP_CipherUpdate");
  int tail = 0;
  check(EVP_CipherFinal_ex(ctx, out.data() + kNonceSize + len, &tail), "EVP_CipherFinal_ex");
  if (len + tail != n) throw Failure("AES-GCM produced a short ciphertext");
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plaintext.size()),
        "EVP_CTRL_GCM_GET_TAG");
  return out;
}

Result<Bytes> aesOpen(const Bytes& key, const Bytes& sealed, const Bytes& ad) {
  Result<const EVP_CIPHER*> cipher = gcmFor(key, ErrorKind::Damaged);
  if (!cipher) return std::unexpected(cipher.error());
  if (sealed.size() <= kNonceSize + kTagSize) return fail(ErrorKind::Damaged, "ciphertext too short");
  const std::size_t n = sealed.size() - kNonceSize - kTagSize;
  const std::uint8_t* body = sealed.data() + kNonceSize;
  EVP_CIPHER_CTX* ctx = gcmKeyed(*cipher, key, sealed.data(), false);
  feedAD(ctx, ad);
  Bytes plain(n);
  int len = 0;
  check(EVP_CipherUpdate(ctx, plain.data(), &len, body, intSize(n, "aes")), "EVP_CipherUpdate");
  // OpenSSL only reads the expected tag, but its signature wants a writable pointer.
  std::array<std::uint8_t, kTagSize> tag;
  std::copy(body + n, body + n + kTagSize, tag.begin());
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()), "EVP_CTRL_GCM_SET_TAG");
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx, plain.data() + len, &tail) != 1) {
    ERR_clear_error();
    // Unauthenticated bytes never leave this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(ErrorKind::Damaged, "cipher: message authentication failed");
  }
  return plain;
}

// ---- X25519 ------------------------------------------------------------------

Bytes genPrivate() { return random(32); }

Bytes publicFromPrivate(const Bytes& priv) {
  if (priv.size() != 32) throw Failure(x25519LengthReason("private key", priv.size()));
  Pkey key = rawPrivate(EVP_PKEY_X25519, priv);
  if (!key) broken("EVP_PKEY_new_raw_private_key(x25519)");
  return rawPublicOf(key.get());
}

// OpenSSL's own key object, which has its public key worked out with it.
struct X25519Private::Key {
  Pkey pkey;
};

void X25519Private::Free::operator()(Key* key) const { delete key; }

X25519Private::X25519Private(const Bytes& priv) {
  if (priv.size() != 32) throw Failure("bad private key: " + x25519LengthReason("private key", priv.size()));
  Pkey pkey = rawPrivate(EVP_PKEY_X25519, priv);
  if (!pkey) throw Failure("bad private key: " + openSSLReason());
  public_ = rawPublicOf(pkey.get());
  key_.reset(new Key{std::move(pkey)});
}

Result<Bytes> X25519Private::agree(const Bytes& peerPub) const {
  if (peerPub.size() != 32) {
    return fail(ErrorKind::Damaged, "bad public key: " + x25519LengthReason("public key", peerPub.size()));
  }
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size()));
  if (!theirs) return fail(ErrorKind::Damaged, "bad public key: " + openSSLReason());
  PkeyCtx ctx(checked(EVP_PKEY_CTX_new(key_->pkey.get(), nullptr), "EVP_PKEY_CTX_new"));
  check(EVP_PKEY_derive_init(ctx.get()), "EVP_PKEY_derive_init");
  check(EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()), "EVP_PKEY_derive_set_peer");
  Bytes shared(32);
  std::size_t len = shared.size();
  // OpenSSL refuses to derive an all-zero secret; that only happens when the
  // peer's key is a low-order point, so a refusal here is that case.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32 || allZero(shared)) {
    ERR_clear_error();
    return fail(ErrorKind::Damaged, "bad input point: low order point");
  }
  return shared;
}

Bytes dh(const Bytes& priv, const Bytes& pub) {
  // A wrong length of either key is reported before any work, the private
  // key's first.
  if (priv.size() == 32 && pub.size() != 32) {
    throw Failure("bad public key: " + x25519LengthReason("public key", pub.size()));
  }
  return X25519Private(priv).dh(pub);
}

// ---- Ed25519 -----------------------------------------------------------------

Bytes genSigningKey() {
  Bytes seed = random(kSeedSize);
  Pkey key = rawPrivate(EVP_PKEY_ED25519, seed);
  if (!key) broken("EVP_PKEY_new_raw_private_key(ed25519)");
  Bytes out = concat(seed, rawPublicOf(key.get()));
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

Bytes sign(const Bytes& signingPriv, const Bytes& message) {
  Pkey key = signingKeyFrom(signingPriv);
  MdCtx ctx(checked(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), "EVP_DigestSignInit");
  Bytes sig(kSignatureSize);
  std::size_t len = sig.size();
  check(EVP_DigestSign(ctx.get(), sig.data(), &len, dataOf(message), message.size()), "EVP_DigestSign");
  if (len != kSignatureSize) throw Failure("ed25519 signature of " + std::to_string(len) + " bytes");
  return sig;
}

bool verify(const Bytes& signingPub, const Bytes& message, const Bytes& signature) {
  if (!ed25519::checkable(signingPub, signature)) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, signingPub.data(), signingPub.size()));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  MdCtx ctx(checked(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), dataOf(message), message.size()) == 1;
  // A rejected signature is an answer, not an error: leave no reason queued.
  ERR_clear_error();
  return ok;
}

}  // namespace zivra
