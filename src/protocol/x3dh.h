// A device's long-term keys, its one-time pre-keys, a peer device's published
// bundle, and the X3DH agreement in both directions. Both ends, and every
// other client of the same server, must derive the same bytes: the label and
// the order of every input are protocol constants.
//
// Pure functions of their inputs and the random source; safe on any thread.
// A peer's key of the wrong length or of low order, in a bundle or an
// envelope, is an error (ErrorKind::Damaged), found after the bundle's
// signature has been accepted. Only this device's own keys, when broken,
// throw Failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace zivra {

// The HKDF salt of every X3DH agreement: names the agreement and its version.
// Every client of the same server uses exactly these 12 bytes.
inline constexpr std::string_view kX3DHLabel = "ZivraX3DH_v1";

struct DeviceKeys {
  Bytes IdentityPriv;
  Bytes IdentityPub;
  Bytes SigningPriv;  // 64 bytes: seed then public key
  Bytes SigningPub;
  std::int64_t RegistrationID = 0;
  Bytes SignedPreKeyPriv;
  Bytes SignedPreKeyPub;
  std::int64_t SignedPreKeyID = 0;
  Bytes SignedPreKeySig;  // over the 32 raw bytes of SignedPreKeyPub
  bool operator==(const DeviceKeys&) const = default;
};

DeviceKeys generateDeviceKeys(std::int64_t registrationID, std::int64_t signedPreKeyID);

// An odd id from four random bytes; 0 never occurs, so 0 means "no one-time key".
std::int64_t generateOneTimeKey();
// The mapping generateOneTimeKey applies to its four bytes (big-endian, OR 1).
std::int64_t oneTimeKeyID(const Bytes& four);

struct PreKeyBundle {
  std::string UID;
  std::int64_t DeviceID = 0;
  std::int64_t Registration = 0;
  Bytes IdentityKey;
  Bytes SigningKey;
  Bytes SignedPreKey;
  std::int64_t SignedPreKeyID = 0;
  Bytes SignedPreKeySig;
  std::int64_t OneTimeKeyID = 0;
  std::optional<Bytes> OneTimeKey;
};

struct X3DHStart {
  Bytes sharedSecret;  // 32 bytes
  Bytes ephemeralPriv;
  Bytes ephemeralPub;
  std::int64_t usedOneTimeKeyID = 0;
};

// The initiator's side. A bad signature and a bad key in the bundle have the
// texts the page shows for them.
Result<X3DHStart> initiateX3DH(const Bytes& identityPriv, const PreKeyBundle& bundle);
// The responder's side, from the keys a prekey envelope carries.
Result<Bytes> respondX3DH(const DeviceKeys& own, const Bytes& peerIdentityPub, const Bytes& peerEphemeralPub,
                          const std::optional<Bytes>& oneTimePriv);

}  // namespace zivra
