// Secrets as the dev server keeps them: salted PBKDF2 password hashes, random
// bearer and upload tokens, and the SHA-256 digests under which tokens are
// stored, so that a copy of the database hands out no working token.
//
// Stateless functions, safe from any thread. Random values come from the
// operating system's generator; a failing generator throws Failure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace zivra::devserver {

struct PasswordHash {
  Bytes salt;
  Bytes hash;
  int iterations = 0;
};

PasswordHash hashPassword(std::string_view password, int iterations);
// Recomputes with the stored salt and cost and compares in constant time.
bool passwordMatches(std::string_view password, const PasswordHash& stored);

// 32 random bytes in URL-safe base64 without padding.
std::string newToken();
// SHA-256 of the token's text: what the database keeps instead of the token.
Bytes tokenDigest(std::string_view token);
// Constant-time equality of two digests (false when the lengths differ).
bool sameDigest(const Bytes& a, const Bytes& b);

// A random identifier of the given number of bytes, as lower-case hex.
std::string randomHexId(std::size_t bytes);

}  // namespace zivra::devserver
