#include "protocol/safety_number.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zivra {
namespace {

Bytes filled(std::uint8_t value) { return Bytes(32, value); }

Bytes counting(std::uint8_t from) {
  Bytes out(32);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

const std::vector<DeviceIdentity> kAlice{{1, filled(1), filled(2)}};
// Out of order on purpose: the list is sorted by device id before hashing.
const std::vector<DeviceIdentity> kBob{{7, filled(3), filled(4)}, {2, filled(5), filled(6)}};

// The expected digits were computed once, apart from this code, by a short
// Python script using hashlib.sha512: the key list as bytes joined in device
// order, the rounds, and each 5-byte big-endian chunk modulo 100000.
TEST(SafetyNumber, FingerprintsMatchAnIndependentComputation) {
  struct Case {
    const char* name;
    std::string uid;
    std::vector<DeviceIdentity> devices;
    const char* digits;
  };
  const Case cases[] = {
      {"one device", "alice", kAlice, "238520883928799506534084055553"},
      {"two devices, unsorted", "bob", kBob, "509490881722777384983773094324"},
      {"all eight id bytes, a non-ASCII user id", "алиса",
       {{0x0102030405060708, counting(0), counting(32)}}, "158274527354674746630355116413"},
      {"no devices", "bob", {}, "699267294239144081624144466349"},
  };
  for (const Case& c : cases) EXPECT_EQ(fingerprintDigits(c.uid, c.devices), c.digits) << c.name;
}

TEST(SafetyNumber, IsTheSameFromEitherSideSmallerHalfFirst) {
  const std::string expected = "238520883928799506534084055553509490881722777384983773094324";
  EXPECT_EQ(safetyNumber("alice", kAlice, "bob", kBob), expected);
  EXPECT_EQ(safetyNumber("bob", kBob, "alice", kAlice), expected);
}

TEST(SafetyNumber, AnyChangeInTheKeysChangesTheDigits) {
  const std::string base = fingerprintDigits("bob", kBob);
  auto swappedKey = kBob;
  swappedKey[0].IdentityKey[31] ^= 1;
  auto addedDevice = kBob;
  addedDevice.push_back({9, filled(7), filled(8)});
  auto movedDevice = kBob;
  movedDevice[0].DeviceID = 8;
  EXPECT_NE(fingerprintDigits("bob", swappedKey), base);
  EXPECT_NE(fingerprintDigits("bob", addedDevice), base);
  EXPECT_NE(fingerprintDigits("bob", movedDevice), base);
  EXPECT_NE(fingerprintDigits("bob2", kBob), base);
}

}  // namespace
}  // namespace zivra
