// The fixed cryptographic tool set every protocol step is built from:
// SHA-512, HMAC-SHA-256, HKDF-SHA-256, PBKDF2, AES-256-GCM sealing with a random nonce,
// X25519, Ed25519 and the system's secure random source.
//
// Two forms sit behind this one header, chosen when the program is built:
// crypto_prims.cpp on OpenSSL 3 and crypto_prims_gcrypt.cpp on libgcrypt (the
// Windows program's). Both give the same bytes for the same inputs, and the
// same errors and failure texts for bad ones; only a broken library's own
// reason, quoted in a Failure, differs between them.
//
// Every routine is safe to call from any thread at once: whatever the library
// needs set up is set up once per process on first use and then shared, and
// no call waits for another for long (the OpenSSL form keeps reusable
// contexts per thread; the libgcrypt form takes its handles from a shared
// pool, under a lock held only to take or give one back).
// Inputs are never changed; every result is a new byte string owned by the
// caller.
// Routines documented as throwing Failure do so only for programming faults or
// bad keys (wrong length, low-order point) and for a failing random source; a
// peer's key, which may be hostile, goes through X25519Private::agree, which
// reports a bad one as an error instead.
// No JSON, no files, no text forms: only cryptography lives here (base64 has
// its own pair, base64.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace zivra {

template <class... Parts>
Bytes concat(const Parts&... parts) {
  Bytes out;
  out.reserve((parts.size() + ... + 0));
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// The low 32 bits, big-endian.
inline Bytes u32(std::uint64_t value) {
  return Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// n bytes from the operating system's secure generator; Failure if it fails.
Bytes random(std::size_t n);

// The 64-byte SHA-512 digest of data.
Bytes sha512(const Bytes& data);

Bytes hmacSHA256(const Bytes& key, const Bytes& data);
// RFC 5869 with SHA-256; an empty salt means 32 zero bytes.
Bytes hkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length);

// nonce(12) || ciphertext || tag(16).
Result<Bytes> aesSeal(const Bytes& key, const Bytes& plaintext, const Bytes& ad);
Result<Bytes> aesOpen(const Bytes& key, const Bytes& sealed, const Bytes& ad);

// X25519. Private keys are stored unclamped; clamping happens inside dh.
Bytes genPrivate();
Bytes publicFromPrivate(const Bytes& priv);
Bytes dh(const Bytes& priv, const Bytes& pub);

// One X25519 private key for several agreements. Making it computes its
// public key; each dh then costs one multiplication, where the free dh pays
// for the public key again every time. Move-only; a moved-from key is empty
// and must not be used. Fails as dh does: a key of the wrong length is a
// Failure reading "bad private key: ...".
class X25519Private {
 public:
  explicit X25519Private(const Bytes& priv);
  X25519Private(X25519Private&&) noexcept = default;
  X25519Private& operator=(X25519Private&&) noexcept = default;

  const Bytes& publicKey() const { return public_; }
  // The same bytes and the same failures as dh(priv, peerPub).
  Bytes dh(const Bytes& peerPub) const {
    Result<Bytes> shared = agree(peerPub);
    if (!shared) throw Failure(shared.error().text);
    return std::move(*shared);
  }
  // The same agreement with a key that came from someone else: one of the
  // wrong length or a low-order point is an error (ErrorKind::Damaged) with
  // the text dh would throw. Only a broken library still throws.
  Result<Bytes> agree(const Bytes& peerPub) const;

 private:
  // The key in whatever form the library it runs on keeps it; each form of
  // this file defines it, so this header needs none of their headers.
  struct Key;
  struct Free {
    void operator()(Key* key) const;
  };
  std::unique_ptr<Key, Free> key_;
  Bytes public_;
};

// Ed25519. The private key is the 64-byte form: seed followed by public key.
Bytes genSigningKey();
Bytes signingPublic(const Bytes& signingPriv);
Bytes sign(const Bytes& signingPriv, const Bytes& message);
bool verify(const Bytes& signingPub, const Bytes& message, const Bytes& signature);

// PBKDF2 with HMAC-SHA-256 over the password's bytes exactly as given.
Bytes pbkdf2SHA256(std::string_view password, const Bytes& salt, int iterations, std::size_t length);

}  // namespace zivra
