#include "protocol/safety_number.h"

#include <algorithm>
#include <cstdio>

#include "crypto/crypto_prims.h"

namespace zivra {

namespace {

// The version of the rule, hashed first so a later rule never gives the
// same digits for different keys.
const Bytes kVersion{0, 0};
// Enough rounds that trying keys until the digits match stays out of reach.
constexpr int kRounds = 5200;
constexpr std::size_t kChunks = 6;
constexpr std::size_t kChunkSize = 5;

Bytes bigEndian64(std::int64_t value) {
  Bytes out(8);
  auto v = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

// Five digits with leading zeros from five bytes of the hash.
std::string chunkDigits(const Bytes& hash, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kChunkSize; ++i) value = (value << 8) | hash[at + i];
  char text[8];
  std::snprintf(text, sizeof text, "%05u", static_cast<unsigned>(value % 100000));
  return text;
}

}  // namespace

Bytes keyList(std::vector<DeviceIdentity> devices) {
  std::stable_sort(devices.begin(), devices.end(),
                   [](const DeviceIdentity& a, const DeviceIdentity& b) { return a.DeviceID < b.DeviceID; });
  Bytes out;
  for (const DeviceIdentity& d : devices) out = concat(out, bigEndian64(d.DeviceID), d.IdentityKey, d.SigningKey);
  return out;
}

std::string fingerprintDigits(std::string_view uid, const std::vector<DeviceIdentity>& devices) {
  const Bytes keys = keyList(devices);
  Bytes hash = sha512(concat(kVersion, keys, Bytes(uid.begin(), uid.end())));
  for (int round = 1; round < kRounds; ++round) hash = sha512(concat(hash, keys));
  std::string digits;
  for (std::size_t chunk = 0; chunk < kChunks; ++chunk) digits += chunkDigits(hash, chunk * kChunkSize);
  return digits;
}

std::string safetyNumber(std::string_view uidA, const std::vector<DeviceIdentity>& devicesA,
                         std::string_view uidB, const std::vector<DeviceIdentity>& devicesB) {
  std::string a = fingerprintDigits(uidA, devicesA);
  std::string b = fingerprintDigits(uidB, devicesB);
  return a < b ? a + b : b + a;
}

}  // namespace zivra
