// The safety number of a conversation: 60 digits both people compute from
// the keys each of them encrypts with, and compare in person or by phone.
// When they match, no one sits between them: a device the server slipped
// into either side's key list, or a swapped identity key, changes them.
//
// Pure functions of their arguments: no files, no network, no state, safe
// from any thread. Keys are taken as given (an identity key and a signing
// key are 32 bytes each when they come from a sound bundle); the order the
// devices come in does not matter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace zivra {

// One device of a user as its key list names it.
struct DeviceIdentity {
  std::int64_t DeviceID = 0;
  Bytes IdentityKey;  // X25519
  Bytes SigningKey;   // Ed25519
};

// Every device by device id ascending, each as its id (8 bytes big-endian),
// its identity key and its signing key.
Bytes keyList(std::vector<DeviceIdentity> devices);

// A user's half of the number: 30 digits, from many rounds of SHA-512 over
// the key list and the user id, so that finding other keys with the same
// digits costs far more than one hash.
std::string fingerprintDigits(std::string_view uid, const std::vector<DeviceIdentity>& devices);

// Both halves, the smaller first, so either side gets the same 60 digits.
std::string safetyNumber(std::string_view uidA, const std::vector<DeviceIdentity>& devicesA,
                         std::string_view uidB, const std::vector<DeviceIdentity>& devicesB);

}  // namespace zivra
