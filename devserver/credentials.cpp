/*
 * Builds and checks the dev server's secrets. hashPassword stores a fresh random salt and its cost
 * beside the PBKDF2 output, and passwordMatches re-derives the hash from those stored values.
 * Tokens go out as base64 text, while only their SHA-256 digest is kept and compared through
 * sameDigest.
 */
#include "credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "core/result.h"

namespace zivra::devserver {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kTokenBytes = 32;

}  // namespace

PasswordHash hashPassword(std::string_view password, int iterations) {
  PasswordHash out;
  out.salt = random(kSaltBytes);
  out.iterations = iterations;
  out.hash = pbkdf2SHA256(password, out.salt, iterations, kHashBytes);
  return out;
}

bool passwordMatches(std::string_view password, const PasswordHash& stored) {
  // A record with no cost or no hash never matches, whatever password is given.
  if (stored.iterations <= 0 || stored.hash.empty()) return false;
  Bytes again = pbkdf2SHA256(password, stored.salt, stored.iterations, stored.hash.size());
  return sameDigest(again, stored.hash);
}

std::string newToken() { return toB64(random(kTokenBytes)); }

Bytes tokenDigest(std::string_view token) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(token.data(), token.size(), out.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw Failure("SHA-256 failed");
  }
  // EVP_Digest reports the real length, 32 for SHA-256, so the oversized buffer is cut down to it.
  out.resize(size);
  return out;
}

bool sameDigest(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string randomHexId(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : random(bytes)) {
    // High nibble first, then low: byte 0xA7 gives "a7", so n random bytes give 2n characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace zivra::devserver
