#include "protocol/x3dh.h"

#include "crypto/crypto_prims.h"

namespace zivra {

static_assert(kX3DHLabel.size() == 12, "the X3DH label is 12 bytes on the wire");

namespace {

const char kBadSignature[] = "подпись ключа собеседника неверна — сессия не создана";

// Both directions feed HKDF the same way; only the order of the identity keys
// inside INFO tells the initiator from the responder, so it lives here once.
Bytes deriveSecret(const Bytes& km, const Bytes& initiatorIdentityPub, const Bytes& responderIdentityPub) {
  return hkdf(km, bytesOf(kX3DHLabel), concat(initiatorIdentityPub, responderIdentityPub), 32);
}

}  // namespace

DeviceKeys generateDeviceKeys(std::int64_t registrationID, std::int64_t signedPreKeyID) {
  DeviceKeys k;
  k.IdentityPriv = genPrivate();
  k.SignedPreKeyPriv = genPrivate();
  k.SignedPreKeyPub = publicFromPrivate(k.SignedPreKeyPriv);
  k.SigningPriv = genSigningKey();
  k.IdentityPub = publicFromPrivate(k.IdentityPriv);
  k.SignedPreKeySig = sign(k.SigningPriv, k.SignedPreKeyPub);
  k.SigningPub = signingPublic(k.SigningPriv);
  k.RegistrationID = registrationID;
  k.SignedPreKeyID = signedPreKeyID;
  return k;
}

std::int64_t oneTimeKeyID(const Bytes& four) {
  if (four.size() != 4) throw Failure("one-time key id needs 4 bytes");
  std::uint32_t v = (std::uint32_t{four[0]} << 24) | (std::uint32_t{four[1]} << 16) |
                    (std::uint32_t{four[2]} << 8) | std::uint32_t{four[3]};
  return static_cast<std::int64_t>(v | 1u);
}

std::int64_t generateOneTimeKey() { return oneTimeKeyID(random(4)); }

Result<X3DHStart> initiateX3DH(const Bytes& identityPriv, const PreKeyBundle& bundle) {
  // Nothing is generated before the peer's signed pre-key is proven to come
  // from its signing key: a forged bundle must not cost us a key.
  if (bundle.SigningKey.size() != 32 || !verify(bundle.SigningKey, bundle.SignedPreKey, bundle.SignedPreKeySig)) {
    return fail(ErrorKind::Damaged, kBadSignature);
  }
  X3DHStart out;
  out.ephemeralPriv = genPrivate();
  // Each private key is made ready once for all its agreements. The
  // agreements stay one statement each so that, of several bad keys in a
  // bundle, the same one is always reported.
  const X25519Private ephemeral(out.ephemeralPriv);
  out.ephemeralPub = ephemeral.publicKey();
  const X25519Private identity(identityPriv);
  Bytes dh1 = identity.dh(bundle.SignedPreKey);
  Bytes dh2 = ephemeral.dh(bundle.IdentityKey);
  Bytes dh3 = ephemeral.dh(bundle.SignedPreKey);
  Bytes km = concat(dh1, dh2, dh3);
  if (bundle.OneTimeKey) {
    Bytes dh4 = ephemeral.dh(*bundle.OneTimeKey);
    km = concat(km, dh4);
    out.usedOneTimeKeyID = bundle.OneTimeKeyID;
  }
  out.sharedSecret = deriveSecret(km, identity.publicKey(), bundle.IdentityKey);
  return out;
}

Bytes respondX3DH(const DeviceKeys& own, const Bytes& peerIdentityPub, const Bytes& peerEphemeralPub,
                  const std::optional<Bytes>& oneTimePriv) {
  // The responder always answers with its one current signed pre-key.
  const X25519Private signedPreKey(own.SignedPreKeyPriv);
  Bytes dh1 = signedPreKey.dh(peerIdentityPub);
  Bytes dh2 = X25519Private(own.IdentityPriv).dh(peerEphemeralPub);
  Bytes dh3 = signedPreKey.dh(peerEphemeralPub);
  Bytes km = concat(dh1, dh2, dh3);
  if (oneTimePriv) km = concat(km, dh(*oneTimePriv, peerEphemeralPub));
  return deriveSecret(km, peerIdentityPub, own.IdentityPub);
}

}  // namespace zivra
