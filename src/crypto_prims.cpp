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
#include <optional>

namespace zivra {
namespace {

// ---- OpenSSL ownership -------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MacFree {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Mac = std::unique_ptr<EVP_MAC, MacFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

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
const unsigned char* dataOf(const Bytes& b) {
  static const unsigned char kNothing = 0;
  return b.empty() ? &kNothing : b.data();
}

// ---- base64 ------------------------------------------------------------------

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

struct Alphabet {
  const char* chars;
  bool padded;
  std::array<std::uint8_t, 256> values;
};

Alphabet makeAlphabet(const char* chars, bool padded) {
  Alphabet a{chars, padded, {}};
  a.values.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) a.values[static_cast<unsigned char>(chars[i])] = i;
  return a;
}

const Alphabet& stdAlphabet() {
  static const Alphabet a = makeAlphabet(kStdAlphabet, true);
  return a;
}

const Alphabet& urlAlphabet() {
  static const Alphabet a = makeAlphabet(kUrlAlphabet, false);
  return a;
}

std::string encode(const Alphabet& a, const Bytes& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(a.chars[(v >> shift) & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = in[i] << 16;
  if (rest == 2) v |= in[i + 1] << 8;
  out.push_back(a.chars[(v >> 18) & 63]);
  out.push_back(a.chars[(v >> 12) & 63]);
  if (rest == 2) out.push_back(a.chars[(v >> 6) & 63]);
  if (a.padded) out.append(rest == 1 ? "==" : "=");
  return out;
}

// The outcome of a decoder: every byte of each group it finished, and the
// reason it stopped early, if it did.
struct Decoded {
  Bytes bytes;
  std::optional<std::string> error;
};

std::string badByte(std::size_t at) { return "base64: invalid data at input byte " + std::to_string(at); }

// Line breaks are skipped: base64 wrapped by a mail-style encoder still reads.
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Decodes group by group (four characters, three bytes). A group that is cut
// short or holds a bad character contributes nothing, while the groups before
// it are kept: lenient readers rely on that prefix. Unpadded alphabets accept
// a final group of two or three characters; padded ones require "=" to
// complete it. A final short group keeps its bytes even when stray text
// follows it, though the text is still refused.
Decoded decode(const Alphabet& a, std::string_view text) {
  Decoded d;
  d.bytes.reserve(text.size() / 4 * 3 + 2);
  std::size_t pos = 0;
  auto nextChar = [&]() -> std::optional<std::size_t> {
    while (pos < text.size() && isLineBreak(text[pos])) ++pos;
    if (pos == text.size()) return std::nullopt;
    return pos++;
  };
  while (true) {
    std::array<std::uint8_t, 4> group{};
    std::size_t have = 0;
    bool padding = false;
    std::size_t groupStart = pos;
    while (have < 4) {
      std::optional<std::size_t> at = nextChar();
      if (!at) break;
      char c = text[*at];
      if (c == '=' && a.padded) {
        // "=" may only complete a group of two or three characters.
        if (have < 2) {
          d.error = badByte(*at);
          return d;
        }
        if (have == 2) {
          std::optional<std::size_t> second = nextChar();
          if (!second || text[*second] != '=') {
            d.error = badByte(second ? *second : text.size());
            return d;
          }
        }
        padding = true;
        break;
      }
      std::uint8_t v = a.values[static_cast<unsigned char>(c)];
      if (v == kInvalid) {
        d.error = badByte(*at);
        return d;
      }
      group[have++] = v;
    }
    if (have == 0) return d;  // clean end of input
    if (have < 4 && !padding && (a.padded || have == 1)) {
      d.error = badByte(groupStart + have);
      return d;
    }
    std::uint32_t v = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
    d.bytes.push_back(static_cast<std::uint8_t>(v >> 16));
    if (have >= 3) d.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    if (have == 4) d.bytes.push_back(static_cast<std::uint8_t>(v));
    if (have < 4) {
      // A short group ends the text; anything but line breaks after it is wrong.
      if (std::optional<std::size_t> extra = nextChar()) d.error = badByte(*extra);
      return d;
    }
  }
}

// Both decoders as the protocol reads its own JSON: URL-safe unpadded first,
// then the standard form; the standard decoder's outcome when both fail.
Decoded decodeEither(std::string_view text) {
  Decoded url = decode(urlAlphabet(), text);
  if (!url.error) return url;
  return decode(stdAlphabet(), text);
}

// ---- AES-GCM -----------------------------------------------------------------

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

Result<const EVP_CIPHER*> gcmFor(const Bytes& key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return fail("aes: invalid key size " + std::to_string(key.size()));
  }
}

CipherCtx gcmContext(const EVP_CIPHER* cipher, const Bytes& key, const std::uint8_t* nonce, bool encrypt) {
  CipherCtx ctx(checked(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
  // The default GCM nonce length is 12 bytes, the size every sealed value uses.
  check(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce, encrypt ? 1 : 0),
        "EVP_CipherInit_ex");
  return ctx;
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

constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kSigningPrivSize = 64;
constexpr std::size_t kSignatureSize = 64;

Pkey signingKeyFrom(const Bytes& signingPriv) {
  if (signingPriv.size() != kSigningPrivSize) {
    throw Failure("ed25519: bad private key length: " + std::to_string(signingPriv.size()));
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, signingPriv.data(), kSeedSize));
  if (!key) broken("EVP_PKEY_new_raw_private_key(ed25519)");
  return key;
}

EVP_MAC* hmacAlgorithm() {
  // Fetched once: the fetched algorithm is immutable and shared across threads.
  static const Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return checked(mac.get(), "EVP_MAC_fetch(HMAC)");
}

}  // namespace

// ---- base64 ------------------------------------------------------------------

std::string toB64(const Bytes& bytes) { return encode(urlAlphabet(), bytes); }

Result<Bytes> fromB64(std::string_view text) {
  Decoded d = decodeEither(text);
  if (d.error) return fail(*d.error);
  return std::move(d.bytes);
}

Bytes fromB64Lenient(std::string_view text) { return decodeEither(text).bytes; }

Bytes mustB64(std::string_view text) {
  Result<Bytes> r = fromB64(text);
  return r ? std::move(*r) : Bytes{};
}

std::string stdB64(const Bytes& bytes) { return encode(stdAlphabet(), bytes); }

Result<Bytes> fromStdB64(std::string_view text) {
  Decoded d = decode(stdAlphabet(), text);
  if (d.error) return fail(*d.error);
  return std::move(d.bytes);
}

// ---- small helpers -------------------------------------------------------------

Bytes u32(std::uint64_t value) {
  return Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes random(std::size_t n) {
  Bytes out(n);
  if (n == 0) return out;
  if (RAND_bytes(out.data(), intSize(n, "random")) != 1) {
    throw Failure("secure random source failed: " + openSSLReason());
  }
  return out;
}

// ---- HMAC, HKDF, PBKDF2 --------------------------------------------------------

Bytes hmacSHA256(const Bytes& key, const Bytes& data) {
  MacCtx ctx(checked(EVP_MAC_CTX_new(hmacAlgorithm()), "EVP_MAC_CTX_new"));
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
  Bytes prk = hmacSHA256(salt.empty() ? Bytes(kHashSize, 0) : salt, ikm);
  Bytes out;
  out.reserve(length + kHashSize);
  Bytes block;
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
  static const char kEmpty = 0;
  check(PKCS5_PBKDF2_HMAC(password.empty() ? &kEmpty : password.data(), intSize(password.size(), "pbkdf2"),
                          dataOf(salt), intSize(salt.size(), "pbkdf2"), iterations, EVP_sha256(),
                          intSize(length, "pbkdf2"), out.data()),
        "PKCS5_PBKDF2_HMAC");
  return out;
}

// ---- AES-256-GCM -------------------------------------------------------------

Result<Bytes> aesSeal(const Bytes& key, const Bytes& plaintext, const Bytes& ad) {
  Result<const EVP_CIPHER*> cipher = gcmFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  Bytes out = random(kNonceSize);
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  CipherCtx ctx = gcmContext(*cipher, key, out.data(), true);
  feedAD(ctx.get(), ad);
  int len = 0;
  if (!plaintext.empty()) {
    check(EVP_CipherUpdate(ctx.get(), out.data() + kNonceSize, &len, plaintext.data(),
                           intSize(plaintext.size(), "aes")),
          "EVP_CipherUpdate");
  }
  int tail = 0;
  check(EVP_CipherFinal_ex(ctx.get(), out.data() + kNonceSize + len, &tail), "EVP_CipherFinal_ex");
  if (static_cast<std::size_t>(len + tail) != plaintext.size()) throw Failure("AES-GCM produced a short ciphertext");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plaintext.size()),
        "EVP_CTRL_GCM_GET_TAG");
  return out;
}

Result<Bytes> aesOpen(const Bytes& key, const Bytes& sealed, const Bytes& ad) {
  Result<const EVP_CIPHER*> cipher = gcmFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  if (sealed.size() <= kNonceSize + kTagSize) return fail("ciphertext too short");
  const std::size_t n = sealed.size() - kNonceSize - kTagSize;
  const std::uint8_t* body = sealed.data() + kNonceSize;
  CipherCtx ctx = gcmContext(*cipher, key, sealed.data(), false);
  feedAD(ctx.get(), ad);
  Bytes plain(n);
  int len = 0;
  check(EVP_CipherUpdate(ctx.get(), plain.data(), &len, body, intSize(n, "aes")), "EVP_CipherUpdate");
  // OpenSSL only reads the expected tag, but its signature wants a writable pointer.
  Bytes tag(body + n, body + n + kTagSize);
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()), "EVP_CTRL_GCM_SET_TAG");
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) {
    ERR_clear_error();
    // Unauthenticated bytes never leave this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("cipher: message authentication failed");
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

Bytes dh(const Bytes& priv, const Bytes& pub) {
  if (priv.size() != 32) throw Failure("bad private key: " + x25519LengthReason("private key", priv.size()));
  if (pub.size() != 32) throw Failure("bad public key: " + x25519LengthReason("public key", pub.size()));
  Pkey mine = rawPrivate(EVP_PKEY_X25519, priv);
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
  Bytes seed = random(kSeedSize);
  Pkey key = rawPrivate(EVP_PKEY_ED25519, seed);
  if (!key) broken("EVP_PKEY_new_raw_private_key(ed25519)");
  Bytes out = concat(seed, rawPublicOf(key.get()));
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

Bytes signingPublic(const Bytes& signingPriv) {
  if (signingPriv.size() != kSigningPrivSize) {
    throw Failure("ed25519: bad private key length: " + std::to_string(signingPriv.size()));
  }
  return Bytes(signingPriv.begin() + kSeedSize, signingPriv.end());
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
  if (signingPub.size() != 32 || signature.size() != kSignatureSize) return false;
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
