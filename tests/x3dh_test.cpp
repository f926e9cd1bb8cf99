/*
 * Tests the X3DH key agreement: device keys made by generateDeviceKeys are packed into a bundle,
 * the initiator derives a secret and ephemeral key from it with initiateX3DH, and the responder
 * rebuilds the secret with respondX3DH from its own keys and what the initiator sent. The checks
 * cover agreement with and without a one-time key, refusal of spoiled signatures and bad peer
 * keys, fixed known-answer secrets, and how one-time key ids are derived from four bytes.
 */
#include "protocol/x3dh.h"

#include <gtest/gtest.h>

#include <tuple>

#include "crypto/crypto_prims.h"
#include "hex.h"

namespace zivra {
namespace {

using testing::hex;

// Builds the bundle a responder would publish from its device keys. The UID and device id are
// fixed. otkID is stored even when otkPub is empty, so the initiator must ignore it then.
PreKeyBundle bundleOf(const DeviceKeys& k, std::optional<Bytes> otkPub, std::int64_t otkID) {
  PreKeyBundle b;
  b.UID = "u_bob";
  b.DeviceID = 2;
  b.IdentityKey = k.IdentityPub;
  b.SigningKey = k.SigningPub;
  b.SignedPreKey = k.SignedPreKeyPub;
  b.SignedPreKeyID = k.SignedPreKeyID;
  b.SignedPreKeySig = k.SignedPreKeySig;
  b.OneTimeKeyID = otkID;
  b.OneTimeKey = std::move(otkPub);
  return b;
}

TEST(X3DH, DeviceKeysAreConsistent) {
  DeviceKeys k = generateDeviceKeys(7, 9);
  EXPECT_EQ(k.RegistrationID, 7);
  EXPECT_EQ(k.SignedPreKeyID, 9);
  EXPECT_EQ(k.IdentityPub, publicFromPrivate(k.IdentityPriv));
  EXPECT_EQ(k.SignedPreKeyPub, publicFromPrivate(k.SignedPreKeyPriv));
  ASSERT_EQ(k.SigningPriv.size(), 64u);
  // The 64-byte signing private key ends with the 32-byte public key.
  EXPECT_EQ(k.SigningPub, Bytes(k.SigningPriv.begin() + 32, k.SigningPriv.end()));
  EXPECT_TRUE(verify(k.SigningPub, k.SignedPreKeyPub, k.SignedPreKeySig));
  // A second generation with the same ids must give a different identity key.
  EXPECT_NE(k.IdentityPriv, generateDeviceKeys(7, 9).IdentityPriv);
}

// Which one-time key each side brings decides whether the secrets agree.
TEST(X3DH, BothSidesAgreeOnlyWithTheSameOneTimeKey) {
  // Same is the initiator's one-time private key, None is no key, and Other is a fresh unrelated
  // key.
  enum class Resp { Same, None, Other };
  struct Case {
    const char* name;
    bool initiatorHasOTK;
    Resp responder;
    // Secrets agree only when both sides use the same one-time key or both use none. A key the
    // responder adds on its own also breaks agreement.
    bool agree;
  } cases[] = {
      {"with one-time key", true, Resp::Same, true},
      {"without one-time key", false, Resp::None, true},
      {"responder lost the key", true, Resp::None, false},
      {"responder has another key", true, Resp::Other, false},
      {"responder adds a key never used", false, Resp::Same, false},
  };
  DeviceKeys a = generateDeviceKeys(1, 1);
  DeviceKeys b = generateDeviceKeys(2, 2);
  // One one-time key is shared by every case. Only its public half goes into the bundle.
  Bytes otk = genPrivate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Bytes> otkPub;
    if (c.initiatorHasOTK) otkPub = publicFromPrivate(otk);
    auto start = initiateX3DH(a.IdentityPriv, bundleOf(b, otkPub, 4243));
    ASSERT_TRUE(start) << start.error().text;
    // 4243 is reported only when a one-time key was in the bundle. Otherwise the id is 0.
    EXPECT_EQ(start->usedOneTimeKeyID, c.initiatorHasOTK ? 4243 : 0);
    EXPECT_EQ(start->ephemeralPub, publicFromPrivate(start->ephemeralPriv));
    ASSERT_EQ(start->sharedSecret.size(), 32u);

    std::optional<Bytes> respOTK;
    if (c.responder == Resp::Same) respOTK = otk;
    if (c.responder == Resp::Other) respOTK = genPrivate();
    // respondX3DH succeeds even when the keys mismatch; only the secrets differ.
    Bytes sk = respondX3DH(b, a.IdentityPub, start->ephemeralPub, respOTK).value();
    EXPECT_EQ(sk == start->sharedSecret, c.agree);
  }
}

TEST(X3DH, BadSignatureIsRefusedBeforeAnyKeyIsMade) {
  // Every spoiling below must end in this same text and the Damaged kind.
  const std::string want = "подпись ключа собеседника неверна — сессия не создана";
  DeviceKeys a = generateDeviceKeys(1, 1);
  DeviceKeys b = generateDeviceKeys(2, 2);
  struct Case {
    const char* name;
    void (*spoil)(PreKeyBundle&);
  } cases[] = {
      {"signed pre-key changed", [](PreKeyBundle& x) { x.SignedPreKey[5] ^= 1; }},
      {"signature changed", [](PreKeyBundle& x) { x.SignedPreKeySig[40] ^= 0x80; }},
      {"signature missing", [](PreKeyBundle& x) { x.SignedPreKeySig.clear(); }},
      {"31-byte signing key", [](PreKeyBundle& x) { x.SigningKey.pop_back(); }},
      {"empty signing key", [](PreKeyBundle& x) { x.SigningKey.clear(); }},
      {"another device's signing key", [](PreKeyBundle& x) { x.SigningKey = generateDeviceKeys(3, 3).SigningPub; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid one-time key is present, so the signature check alone decides the outcome.
    PreKeyBundle bundle = bundleOf(b, publicFromPrivate(genPrivate()), 5);
    c.spoil(bundle);
    auto start = initiateX3DH(a.IdentityPriv, bundle);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().text, want);
    EXPECT_EQ(start.error().kind, ErrorKind::Damaged);
  }
}

TEST(X3DH, AbsentOneTimeKeyMeansIdZero) {
  DeviceKeys a = generateDeviceKeys(1, 1);
  DeviceKeys b = generateDeviceKeys(2, 2);
  auto start = initiateX3DH(a.IdentityPriv, bundleOf(b, std::nullopt, 4243));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->usedOneTimeKeyID, 0);
}

// A peer key that does not agree is an error, on the initiator's side worded
// as the page has always shown it.
TEST(X3DH, BadPeerKeysAreErrors) {
  // Initiator errors carry these texts behind a fixed prefix; the responder loop below expects
  // them bare.
  const std::string shortKey = "bad public key: x25519: public key must be 32 bytes, got 31";
  const std::string lowOrder = "bad input point: low order point";
  DeviceKeys a = generateDeviceKeys(1, 1);
  DeviceKeys b = generateDeviceKeys(2, 2);
  struct Case {
    const char* name;
    void (*spoil)(PreKeyBundle&, const DeviceKeys&);
    std::string error;
  } cases[] = {
      {"short identity key", [](PreKeyBundle& x, const DeviceKeys&) { x.IdentityKey.pop_back(); }, shortKey},
      {"low-order identity key", [](PreKeyBundle& x, const DeviceKeys&) { x.IdentityKey = Bytes(32, 0); }, lowOrder},
      {"short one-time key", [](PreKeyBundle& x, const DeviceKeys&) { x.OneTimeKey = Bytes(31, 9); }, shortKey},
      {"low-order signed pre-key, validly signed",
       [](PreKeyBundle& x, const DeviceKeys& k) {
         x.SignedPreKey = Bytes(32, 0);
         // The zero key is re-signed with the real signing key, so the signature check passes and
         // the low-order check on the key itself is reached.
         x.SignedPreKeySig = sign(k.SigningPriv, x.SignedPreKey);
       },
       lowOrder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreKeyBundle bundle = bundleOf(b, publicFromPrivate(genPrivate()), 3);
    c.spoil(bundle, b);
    auto start = initiateX3DH(a.IdentityPriv, bundle);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().text, "внутренняя ошибка: " + c.error);
    EXPECT_EQ(start.error().kind, ErrorKind::Damaged);
  }

  const Bytes ephemeralPub = publicFromPrivate(genPrivate());
  const Bytes shortPub(31, 9), zeros(32, 0);
  // Each tuple is an identity key, an ephemeral key and the expected error. A short identity key,
  // a short ephemeral key and an all-zero ephemeral key are each refused.
  for (const auto& [identity, ephemeral, error] : {std::tuple{shortPub, ephemeralPub, shortKey},
                                                   std::tuple{a.IdentityPub, shortPub, shortKey},
                                                   std::tuple{a.IdentityPub, zeros, lowOrder}}) {
    auto secret = respondX3DH(b, identity, ephemeral, genPrivate());
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().text, error);
    EXPECT_EQ(secret.error().kind, ErrorKind::Damaged);
  }
}

// Secrets computed from fixed keys by an independent implementation of the
// agreement: the label, the order of the DH outputs and of the identity keys,
// salt versus info. Any drift here breaks every other client.
TEST(X3DH, ResponderMatchesKnownAnswers) {
  // The private keys are 32 copies of one byte, so the whole agreement is fixed and repeatable.
  auto priv = [](std::uint8_t b) { return Bytes(32, b); };
  DeviceKeys b;
  b.IdentityPriv = priv(0x22);
  b.IdentityPub = publicFromPrivate(b.IdentityPriv);
  b.SignedPreKeyPriv = priv(0x33);
  b.SignedPreKeyPub = publicFromPrivate(b.SignedPreKeyPriv);
  Bytes aIdentityPub = publicFromPrivate(priv(0x11));
  Bytes ephemeralPub = publicFromPrivate(priv(0x55));

  // Without and with a one-time private key, the secrets must equal these fixed values.
  EXPECT_EQ(respondX3DH(b, aIdentityPub, ephemeralPub, std::nullopt).value(),
            hex("23cf5c49eaa6d8f15be241ee226d25fff43e35c03af328a837ef656ff84ea127"));
  EXPECT_EQ(respondX3DH(b, aIdentityPub, ephemeralPub, priv(0x44)).value(),
            hex("d448f4d88c936cce3231e28990c106d0577573e965fd7149bfed6c6a8240d73f"));
}

TEST(X3DH, OneTimeKeyIds) {
  struct Case {
    Bytes four;
    std::int64_t id;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 1},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 4294967295},
      {{0x00, 0x00, 0x00, 0x02}, 3},
      {{0x80, 0x00, 0x00, 0x00}, 2147483649},
      {{0x12, 0x34, 0x56, 0x78}, 0x12345679},
  };
  // The four bytes are read big-endian and the lowest bit is then set. For example, 00 00 00 02
  // gives 2, then 3; 12 34 56 78 gives 0x12345679; FF FF FF FF is already odd and stays
  // 4294967295.
  for (const auto& c : cases) EXPECT_EQ(oneTimeKeyID(c.four), c.id);
  // Because of that bit, generated ids are always odd and fit in 32 bits.
  for (int i = 0; i < 64; ++i) {
    std::int64_t id = generateOneTimeKey();
    EXPECT_EQ(id % 2, 1);
    EXPECT_LE(id, 4294967295);
  }
}

}  // namespace
}  // namespace zivra
