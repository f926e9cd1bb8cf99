// The one library-free routine of the Ed25519 set: the public key is already
// part of the private key's bytes.
#include "crypto/crypto_prims.h"
#include "crypto/ed25519_keys.h"

namespace zivra {

Bytes signingPublic(const Bytes& signingPriv) {
  ed25519::checkPrivate(signingPriv);
  return Bytes(signingPriv.begin() + ed25519::kSeedSize, signingPriv.end());
}

}  // namespace zivra
