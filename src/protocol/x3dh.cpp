#include "protocol/x3dh.h"

#include "crypto/crypto_prims.h"

namespace zivra {

static_assert(kX3DHLabel.size() == 12, "the X3DH label is 12 bytes on the wire");

namespace {

const char kBadSignature[] = "подпись ключа собеседника неверна — сессия не создана";

// A key in a peer's bundle that does not agree. The page has always shown it
// under this heading, and still does.
Error badBundleKey(const Error& e) {
  return Error{"внутренняя ошибка: " + e.text, 0, ErrorKind::Damaged};
}

// The agreements of one side, in their fixed order; the first key that does
// not agree ends them, so of several bad keys the same one is always reported.
class Agreements {
 public:
  void add(const X25519Private& own, const Bytes& peerPub) {
    if (!error_) {
      if (Result<Bytes> shared = own.agree(peerPub)) km_.insert(km_.end(), shared->begin(), shared->end());
      else error_ = shared.error();
    }
  }
  Result<Bytes> material() && {
    if (error_) return std::unexpected(*error_);
    return std::move(km_);
  }

 private:
  Bytes km_;
  std::optional<Error> error_;
};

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
  // Each private key is made ready once for all its agreements.
  const X25519Private ephemeral(out.ephemeralPriv);
  out.ephemeralPub = ephemeral.publicKey();
  const X25519Private identity(identityPriv);
  Agreements km;
  km.add(identity, bundle.SignedPreKey);
  km.add(ephemeral, bundle.IdentityKey);
  km.add(ephemeral, bundle.SignedPreKey);
  if (bundle.OneTimeKey) {
    km.add(ephemeral, *bundle.OneTimeKey);
    out.usedOneTimeKeyID = bundle.OneTimeKeyID;
  }
  Result<Bytes> material = std::move(km).material();
  if (!material) return std::unexpected(badBundleKey(material.error()));
  out.sharedSecret = deriveSecret(*material, identity.publicKey(), bundle.IdentityKey);
  return out;
}

Result<Bytes> respondX3DH(const DeviceKeys& own, const Bytes& peerIdentityPub, const Bytes& peerEphemeralPub,
                          const std::optional<Bytes>& oneTimePriv) {
  // The responder always answers with its one current signed pre-key.
  const X25519Private signedPreKey(own.SignedPreKeyPriv);
  Agreements km;
  km.add(signedPreKey, peerIdentityPub);
  km.add(X25519Private(own.IdentityPriv), peerEphemeralPub);
  km.add(signedPreKey, peerEphemeralPub);
  if (oneTimePriv) km.add(X25519Private(*oneTimePriv), peerEphemeralPub);
  Result<Bytes> material = std::move(km).material();
  if (!material) return std::unexpected(material.error());
  return deriveSecret(*material, peerIdentityPub, own.IdentityPub);
}

}  // namespace zivra
