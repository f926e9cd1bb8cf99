// The byte layout of our Ed25519 keys, whichever library signs with them: a
// private key is 64 bytes, the 32-byte seed followed by the 32-byte public
// key; a public key is 32 bytes and a signature 64. Both forms of
// crypto_prims take keys apart only through this file, so a key of the wrong
// length fails the same way, with the same words, on every system.
//
// Header-only apart from signingPublic (crypto_prims.h), so that a module
// built with one form of the primitives alone needs nothing more. Pure;
// safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "core/result.h"

namespace zivra::ed25519 {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicSize = 32;
inline constexpr std::size_t kPrivateSize = kSeedSize + kPublicSize;
inline constexpr std::size_t kSignatureSize = 64;

// Throws Failure unless signingPriv has the private key's length.
inline void checkPrivate(const Bytes& signingPriv) {
  if (signingPriv.size() != kPrivateSize) {
    throw Failure("ed25519: bad private key length: " + std::to_string(signingPriv.size()));
  }
}

// The seed at the front of a private key (checked as checkPrivate does): the
// only part a signature is made from, so a signature never depends on the
// stored public half.
inline const std::uint8_t* seedOf(const Bytes& signingPriv) {
  checkPrivate(signingPriv);
  return signingPriv.data();
}

// Whether a public key and a signature have lengths a signature check can
// take; any other is no valid signature rather than an error.
inline bool checkable(const Bytes& signingPub, const Bytes& signature) {
  return signingPub.size() == kPublicSize && signature.size() == kSignatureSize;
}

}  // namespace zivra::ed25519
