/*
 * OpenSSL form of the primitives: secure random bytes, HMAC-SHA-256 with HKDF and PBKDF2 over it,
 * AES-GCM sealing, X25519 agreement and Ed25519 signing. Every OpenSSL object is held in a
 * unique_ptr with its own free function, so it is released on every exit, throws included. A call
 * that should not fail throws Failure carrying OpenSSL's queued reason. Input that turns out
 * damaged returns a Result error, or false from verify, after clearing the queue. The only shared
 * state is the HMAC algorithm, fetched once.
 */
#include "crypto_prims.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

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

// The reason OpenSSL queued for the last failure, for texts that carry the
// library's own words. Drains the queue so a stale reason never leaks into a
// later, unrelated failure on the same thread.
std::string openSSLReason() {
  // ERR_get_error pops the oldest code first, so this loop keeps the newest one and leaves the
  // thread's queue empty.
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (code != 0) {
    last = code;
    code = ERR_get_error();
  }
  // An empty queue still yields a readable text rather than an empty reason.
  if (last == 0) return "unknown error";
  std::array<char, 256> buf{};
  // ERR_error_string_n truncates to the buffer and always terminates it, so an overlong reason is
  // cut, not overrun.
  ERR_error_string_n(last, buf.data(), buf.size());
  return buf.data();
}

// A call that cannot fail with sound inputs failed: the library or the process
// is broken, so the operation is abandoned.
[[noreturn]] void broken(const char* what) {
  throw Failure(std::string(what) + " failed: " + openSSLReason());
}

// OpenSSL signals success with exactly 1; zero and negative codes both count as failure here.
void check(int rc, const char* what) {
  if (rc != 1) broken(what);
}

template <class T>
T checked(T ptr, const char* what) {
  // For constructors and fetches that report failure by returning null.
  if (ptr == nullptr) broken(what);
  return ptr;
}

// OpenSSL takes int lengths; a size of 2^31 bytes would turn negative in the cast, so anything
// above INT_MAX throws instead.
int intSize(std::size_t n, const char* what) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw Failure(std::string(what) + ": input too large");
  return static_cast<int>(n);
}

// OpenSSL reads nothing from an empty buffer but wants a valid pointer for it.
const unsigned char* dataOf(const Bytes& b) {
  // Static, so the pointer stays valid after return; nothing is ever read through it.
  static const unsigned char kNothing = 0;
  return b.empty() ? &kNothing : b.data();
}

// ---- AES-GCM -----------------------------------------------------------------

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// A key of another size is the caller's fault when sealing and a damaged
// stored key when opening; `kind` says which.
Result<const EVP_CIPHER*> gcmFor(const Bytes& key, ErrorKind kind) {
  // The key length picks the variant: 32 bytes gives AES-256-GCM, while 20 bytes gives an error of
  // the caller's chosen kind.
  switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return fail(kind, "aes: invalid key size " + std::to_string(key.size()));
  }
}

// `nonce` must point at 12 bytes; `encrypt` false sets the context up for opening.
CipherCtx gcmContext(const EVP_CIPHER* cipher, const Bytes& key, const std::uint8_t* nonce, bool encrypt) {
  CipherCtx ctx(checked(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
  // The default GCM nonce length is 12 bytes, the size every sealed value uses.
  check(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce, encrypt ? 1 : 0),
        "EVP_CipherInit_ex");
  return ctx;
}

void feedAD(EVP_CIPHER_CTX* ctx, const Bytes& ad) {
  if (ad.empty()) return;
  // Associated data goes through an update with a null output, and must be fed before any message
  // bytes for GCM to accept it.
  int outl = 0;
  check(EVP_CipherUpdate(ctx, nullptr, &outl, ad.data(), intSize(ad.size(), "aes")), "EVP_CipherUpdate(ad)");
}

// ---- X25519 and Ed25519 keys -------------------------------------------------

Pkey rawPrivate(int type, const Bytes& priv) {
  // Returns null on failure and checks no length, so callers check for 32 bytes and pick their own
  // error text.
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), priv.size()));
}

Bytes rawPublicOf(EVP_PKEY* key) {
  Bytes out(32);
  std::size_t len = out.size();
  check(EVP_PKEY_get_raw_public_key(key, out.data(), &len), "EVP_PKEY_get_raw_public_key");
  // X25519 and Ed25519 public keys are both 32 bytes, so any other length means the library
  // misbehaved.
  if (len != 32) throw Failure("unexpected public key length " + std::to_string(len));
  return out;
}

std::string x25519LengthReason(const char* which, std::size_t size) {
  return std::string("x25519: ") + which + " must be 32 bytes, got " + std::to_string(size);
}

// Used by dh to reject an all-zero shared secret.
bool allZero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

// A private signing key is the 32-byte seed followed by the 32-byte public key.
constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kSigningPrivSize = 64;
constexpr std::size_t kSignatureSize = 64;

Pkey signingKeyFrom(const Bytes& signingPriv) {
  if (signingPriv.size() != kSigningPrivSize) {
    throw Failure("ed25519: bad private key length: " + std::to_string(signingPriv.size()));
  }
  // Only the seed is passed: OpenSSL works out the public key itself, so the stored public half
  // never affects a signature.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, signingPriv.data(), kSeedSize));
  if (!key) broken("EVP_PKEY_new_raw_private_key(ed25519)");
  return key;
}

// The static is initialised once under the language's thread-safe guard; a failed fetch stays null
// and makes every later call throw.
EVP_MAC* hmacAlgorithm() {
  // Fetched once: the fetched algorithm is immutable and shared across threads.
  static const Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return checked(mac.get(), "EVP_MAC_fetch(HMAC)");
}

}  // namespace

// ---- small helpers -------------------------------------------------------------

Bytes u32(std::uint64_t value) {
  // Despite the 64-bit parameter, only the low 32 bits are written, big-endian: 1 becomes 00 00 00
  // 01. The libgcrypt PBKDF2 uses it as the block index.
  return Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes random(std::size_t n) {
  Bytes out(n);
  // Zero bytes returns at once without calling RAND_bytes.
  if (n == 0) return out;
  if (RAND_bytes(out.data(), intSize(n, "random")) != 1) {
    throw Failure("secure random source failed: " + openSSLReason());
  }
  return out;
}

// ---- HMAC, HKDF, PBKDF2 --------------------------------------------------------

Bytes hmacSHA256(const Bytes& key, const Bytes& data) {
  // Each call gets its own context, so no state is shared between threads.
  MacCtx ctx(checked(EVP_MAC_CTX_new(hmacAlgorithm()), "EVP_MAC_CTX_new"));
  // A writable array, because the parameter constructor takes char*; the length 0 makes OpenSSL
  // measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  check(EVP_MAC_init(ctx.get(), dataOf(key), key.size(), params), "EVP_MAC_init");
  check(EVP_MAC_update(ctx.get(), dataOf(data), data.size()), "EVP_MAC_update");
  Bytes out(32);
  std::size_t len = 0;
  check(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()), "EVP_MAC_final");
  if (len != out.size()) throw Failure("HMAC-SHA-256 gave " + std::to_string(len) + " bytes");
  return out;
}

Bytes hkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length) {
  constexpr std::size_t kHashSize = 32;
  // The counter is one byte, so 255 blocks is the most HKDF can produce.
  if (length > 255 * kHashSize) throw Failure("hkdf: length " + std::to_string(length) + " too large");
  // Extract step: an empty salt is replaced by 32 zero bytes, HKDF's default.
  Bytes prk = hmacSHA256(salt.empty() ? Bytes(kHashSize, 0) : salt, ikm);
  Bytes out;
  out.reserve(length + kHashSize);
  Bytes block;
  // Expand step: block i is HMAC(prk, previous block ‖ info ‖ i), starting from an empty block.
  // For length 40, two blocks make 64 bytes, cut to 40; the 255-block limit keeps the counter from
  // wrapping.
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    block = hmacSHA256(prk, concat(block, info, Bytes{counter}));
    out.insert(out.end(), block.begin(), block.end());
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  out.resize(length);
  return out;
}

Bytes pbkdf2SHA256(std::string_view password, const Bytes& salt, int iterations, std::size_t length) {
  if (iterations < 1) throw Failure("pbkdf2: iteration count must be positive");
  Bytes out(length);
  if (length == 0) return out;
  // An empty password still gets a valid pointer.
  static const char kEmpty = 0;
  // OpenSSL accepts an empty salt, which the libgcrypt form handles separately.
  check(PKCS5_PBKDF2_HMAC(password.empty() ? &kEmpty : password.data(), intSize(password.size(), "pbkdf2"),
                          dataOf(salt), intSize(salt.size(), "pbkdf2"), iterations, EVP_sha256(),
                          intSize(length, "pbkdf2"), out.data()),
        "PKCS5_PBKDF2_HMAC");
  return out;
}

// ---- AES-256-GCM -------------------------------------------------------------

Result<Bytes> aesSeal(const Bytes& key, const Bytes& plaintext, const Bytes& ad) {
  Result<const EVP_CIPHER*> cipher = gcmFor(key, ErrorKind::Internal);
  if (!cipher) return std::unexpected(cipher.error());
  // A fresh random nonce starts the output; resizing keeps those 12 bytes and leaves room for
  // ciphertext and tag.
  Bytes out = random(kNonceSize);
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  CipherCtx ctx = gcmContext(*cipher, key, out.data(), true);
  feedAD(ctx.get(), ad);
  int len = 0;
  if (!plaintext.empty()) {
    // GCM is a stream mode, so update writes all the ciphertext and the final call adds nothing,
    // as the length check below confirms.
    check(EVP_CipherUpdate(ctx.get(), out.data() + kNonceSize, &len, plaintext.data(),
                           intSize(plaintext.size(), "aes")),
          "EVP_CipherUpdate");
  }
  int tail = 0;
  check(EVP_CipherFinal_ex(ctx.get(), out.data() + kNonceSize + len, &tail), "EVP_CipherFinal_ex");
  if (static_cast<std::size_t>(len + tail) != plaintext.size()) throw Failure("AES-GCM produced a short ciphertext");
  // The 16-byte tag goes right after the ciphertext, giving nonce ‖ ciphertext ‖ tag.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plaintext.size()),
        "EVP_CTRL_GCM_GET_TAG");
  return out;
}

Result<Bytes> aesOpen(const Bytes& key, const Bytes& sealed, const Bytes& ad) {
  Result<const EVP_CIPHER*> cipher = gcmFor(key, ErrorKind::Damaged);
  if (!cipher) return std::unexpected(cipher.error());
  // Anything no longer than nonce plus tag, 28 bytes, is refused as damaged.
  if (sealed.size() <= kNonceSize + kTagSize) return fail(ErrorKind::Damaged, "ciphertext too short");
  const std::size_t n = sealed.size() - kNonceSize - kTagSize;
  const std::uint8_t* body = sealed.data() + kNonceSize;
  // The nonce is read from the front of the sealed value.
  CipherCtx ctx = gcmContext(*cipher, key, sealed.data(), false);
  feedAD(ctx.get(), ad);
  Bytes plain(n);
  int len = 0;
  // Until the final call checks the tag, `plain` holds unauthenticated bytes.
  check(EVP_CipherUpdate(ctx.get(), plain.data(), &len, body, intSize(n, "aes")), "EVP_CipherUpdate");
  // OpenSSL only reads the expected tag, but its signature wants a writable pointer.
  Bytes tag(body + n, body + n + kTagSize);
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()), "EVP_CTRL_GCM_SET_TAG");
  int tail = 0;
  // The final call compares the tag; on mismatch the queued reason is cleared so it cannot show up
  // in a later, unrelated failure.
  if (EVP_CipherFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) {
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
  // The length is checked before OpenSSL sees the key, so the text is the same on every system.
  if (priv.size() != 32) throw Failure(x25519LengthReason("private key", priv.size()));
  Pkey key = rawPrivate(EVP_PKEY_X25519, priv);
  if (!key) broken("EVP_PKEY_new_raw_private_key(x25519)");
  return rawPublicOf(key.get());
}

Bytes dh(const Bytes& priv, const Bytes& pub) {
  if (priv.size() != 32) throw Failure("bad private key: " + x25519LengthReason("private key", priv.size()));
  if (pub.size() != 32) throw Failure("bad public key: " + x25519LengthReason("public key", pub.size()));
  Pkey mine = rawPrivate(EVP_PKEY_X25519, priv);
  // A key OpenSSL refuses is reported with the library's own reason.
  if (!mine) throw Failure("bad private key: " + openSSLReason());
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!theirs) throw Failure("bad public key: " + openSSLReason());
  PkeyCtx ctx(checked(EVP_PKEY_CTX_new(mine.get(), nullptr), "EVP_PKEY_CTX_new"));
  check(EVP_PKEY_derive_init(ctx.get()), "EVP_PKEY_derive_init");
  check(EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()), "EVP_PKEY_derive_set_peer");
  Bytes shared(32);
  std::size_t len = shared.size();
  // OpenSSL refuses to derive an all-zero secret; that only happens when the
  // peer's key is a low-order point, so a refusal here is that case.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32 || allZero(shared)) {
    ERR_clear_error();
    throw Failure("bad input point: low order point");
  }
  return shared;
}

// ---- Ed25519 -----------------------------------------------------------------

Bytes genSigningKey() {
  // The copy of the seed is wiped, while `out` keeps it as the first half of the key.
  Bytes seed = random(kSeedSize);
  Pkey key = rawPrivate(EVP_PKEY_ED25519, seed);
  if (!key) broken("EVP_PKEY_new_raw_private_key(ed25519)");
  Bytes out = concat(seed, rawPublicOf(key.get()));
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

// Only the length is checked; the public half is returned without comparing it to the seed.
Bytes signingPublic(const Bytes& signingPriv) {
  if (signingPriv.size() != kSigningPrivSize) {
    throw Failure("ed25519: bad private key length: " + std::to_string(signingPriv.size()));
  }
  return Bytes(signingPriv.begin() + kSeedSize, signingPriv.end());
}

Bytes sign(const Bytes& signingPriv, const Bytes& message) {
  Pkey key = signingKeyFrom(signingPriv);
  MdCtx ctx(checked(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  // No digest is named because Ed25519 hashes internally, and it signs only in one shot, so there
  // is no update step.
  check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), "EVP_DigestSignInit");
  Bytes sig(kSignatureSize);
  std::size_t len = sig.size();
  check(EVP_DigestSign(ctx.get(), sig.data(), &len, dataOf(message), message.size()), "EVP_DigestSign");
  if (len != kSignatureSize) throw Failure("ed25519 signature of " + std::to_string(len) + " bytes");
  return sig;
}

bool verify(const Bytes& signingPub, const Bytes& message, const Bytes& signature) {
  // Wrong lengths are no valid signature rather than an error.
  if (signingPub.size() != 32 || signature.size() != kSignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, signingPub.data(), signingPub.size()));
  // A public key that is no point OpenSSL accepts is likewise a plain rejection.
  if (!key) {
    ERR_clear_error();
    return false;
  }
  MdCtx ctx(checked(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  // Short-circuits: a failed init skips the check and still returns false.
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), dataOf(message), message.size()) == 1;
  // A rejected signature is an answer, not an error: leave no reason queued.
  ERR_clear_error();
  return ok;
}

}  // namespace zivra
