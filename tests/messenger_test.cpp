// The Messenger against the dev server over real HTTP: bundles come from the
// server, envelopes are handed between the accounts' Messengers directly.
#include "messaging/messenger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "accounts.h"
#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "devserver_process.h"
#include "shared_devserver.h"
#include "temp_dir.h"
#include "protocol/envelope.h"

namespace zivra {
namespace {

using testing::TestAccount;
using testing::TestAccounts;

nlohmann::json parsed(const std::string& envelopeText) {
  return nlohmann::json::parse(envelopeText);
}

std::string edited(const std::string& envelopeText,
                   const std::function<void(nlohmann::ordered_json&)>& change) {
  auto j = nlohmann::ordered_json::parse(envelopeText);
  change(j);
  return j.dump();
}

std::map<std::string, SessionState> sessionsOf(const TestAccount& a) {
  std::map<std::string, SessionState> out;
  a.store->View([&](const Vault& v) { out = v.Sessions; });
  return out;
}

std::optional<SessionState> sessionWith(const TestAccount& a, const TestAccount& peer) {
  std::optional<SessionState> out;
  a.store->View([&](const Vault& v) { out = v.sessionForPeer(peer.uid, peer.device); });
  return out;
}

class MessengerTest : public testing::SharedDevServerTest {
 protected:
  // One envelope for the peer's only device.
  std::string encryptOne(TestAccount& from, const TestAccount& to, const std::string& text) {
    auto out = from.messenger->encryptFor(to.uid, bytesOf(text));
    EXPECT_TRUE(out) << (out ? "" : out.error().text);
    if (!out || out->size() != 1) throw Failure("expected one envelope");
    EXPECT_EQ(out->begin()->first, peerKey(to.uid, to.device));
    return out->begin()->second;
  }

  std::string decrypt(TestAccount& at, const TestAccount& from, const std::string& envelope) {
    auto opened = at.messenger->decryptEnvelope(envelope, from.uid, from.device);
    if (!opened) return "error: " + opened.error().text;
    EXPECT_EQ(opened->peerUID, from.uid);
    EXPECT_EQ(opened->peerDevice, from.device);
    return textOf(opened->plaintext);
  }

  TestAccounts accounts{url()};
};

TEST_F(MessengerTest, TextsBothWaysOnTheSessionThePeerStarted) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob");

  auto first = encryptOne(alice, bob, "привет, \"Боб\"\n");
  auto second = encryptOne(alice, bob, "второе");
  auto e1 = parsed(first), e2 = parsed(second);
  EXPECT_EQ(e1["t"], "prekey");
  EXPECT_NE(e1["ek"], "");
  EXPECT_TRUE(bob.oneTimeKeys.contains(e1["otk"].get<std::int64_t>()));
  EXPECT_EQ(e1["spk"], bob.keys.SignedPreKeyID);
  // Bob has not answered yet: the key agreement rides along again.
  EXPECT_EQ(e2["t"], "prekey");
  EXPECT_EQ(e2["ek"], e1["ek"]);
  EXPECT_EQ(e2["otk"], e1["otk"]);
  EXPECT_EQ(e2["sid"], e1["sid"]);
  EXPECT_FALSE(sessionWith(alice, bob)->PendingEphemeral.empty());

  // The second "prekey" envelope is read on the session the first one opened.
  EXPECT_EQ(decrypt(bob, alice, first), "привет, \"Боб\"\n");
  EXPECT_EQ(decrypt(bob, alice, second), "второе");
  bob.store->View([&](const Vault& v) {
    EXPECT_FALSE(v.OTKs.contains(e1["otk"].get<std::int64_t>()));  // used up
  });
  EXPECT_EQ(sessionsOf(bob).size(), 1u);

  // Bob's reply goes out on the session Alice started, so it is a plain "msg";
  // once Alice has read it her envelopes are plain too.
  auto reply = parsed(encryptOne(bob, alice, "ответ"));
  EXPECT_EQ(reply["t"], "msg");
  EXPECT_EQ(reply["sid"], e1["sid"]);
  EXPECT_EQ(decrypt(alice, bob, reply.dump()), "ответ");
  auto stored = sessionWith(alice, bob);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->PendingEphemeral.empty());
  EXPECT_EQ(stored->PendingOTKID, 0);
  auto third = parsed(encryptOne(alice, bob, "и снова"));
  EXPECT_EQ(third["t"], "msg");
  EXPECT_EQ(third["ek"], "");
  EXPECT_EQ(third["otk"], 0);
  EXPECT_EQ(decrypt(bob, alice, third.dump()), "и снова");
  EXPECT_EQ(sessionsOf(alice).size(), 1u);
  EXPECT_EQ(sessionsOf(bob).size(), 1u);
}

TEST_F(MessengerTest, ALostFirstEnvelopeDoesNotLoseTheSession) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob");
  auto lost = encryptOne(alice, bob, "потеряно");
  auto second = encryptOne(alice, bob, "второе");
  auto third = encryptOne(alice, bob, "третье");

  // The second envelope opens the session on its own; the first one's key
  // waits among the skipped ones, so it still reads if it turns up late.
  EXPECT_EQ(decrypt(bob, alice, second), "второе");
  EXPECT_EQ(decrypt(bob, alice, third), "третье");
  EXPECT_EQ(decrypt(bob, alice, lost), "потеряно");
  EXPECT_EQ(sessionsOf(bob).size(), 1u);
  EXPECT_EQ(sessionWith(bob, alice)->SessionID, parsed(second)["sid"]);
}

TEST_F(MessengerTest, OutOfOrderAndDuplicatedDelivery) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob");
  std::vector<std::string> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(encryptOne(alice, bob, "m" + std::to_string(i)));

  EXPECT_EQ(decrypt(bob, alice, sent[0]), "m0");
  EXPECT_EQ(decrypt(bob, alice, sent[3]), "m3");
  EXPECT_EQ(decrypt(bob, alice, sent[1]), "m1");
  EXPECT_EQ(decrypt(bob, alice, sent[2]), "m2");

  // Every message key is used once; a repeat fails and leaves the session as it was.
  auto before = sessionsOf(bob);
  for (int i : {0, 1, 3}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(bob.messenger->decryptEnvelope(sent[i], alice.uid, alice.device));
    EXPECT_EQ(sessionsOf(bob), before);
  }
}

TEST_F(MessengerTest, EveryDeviceOfThePeerGetsItsOwnEnvelope) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob1 = accounts.create("bob", 1);
  TestAccount& bob2 = accounts.addDevice(bob1, 2);
  TestAccount& bob3 = accounts.addDevice(bob1, 3);
  std::map<std::string, TestAccount*> devices = {
      {peerKey(bob1.uid, 1), &bob1}, {peerKey(bob1.uid, 2), &bob2}, {peerKey(bob1.uid, 3), &bob3}};

  // Sends one message, checks each device reads its own envelope, returns the types.
  auto round = [&](const std::string& text) {
    auto out = alice.messenger->encryptFor(bob1.uid, bytesOf(text));
    EXPECT_TRUE(out);
    std::map<std::string, std::string> types;
    std::set<std::string> sids;
    for (const auto& [key, envelope] : *out) {
      auto j = parsed(envelope);
      types[key] = j["t"];
      sids.insert(j["sid"]);
      if (j["t"] == "msg") {
        EXPECT_EQ(j["ek"], "");
        EXPECT_EQ(j["otk"], 0);
      }
      EXPECT_TRUE(devices.contains(key)) << key;
      if (devices.contains(key)) {
        EXPECT_EQ(decrypt(*devices[key], alice, envelope), text);
      }
    }
    EXPECT_EQ(sids.size(), out->size());
    return types;
  };

  using Types = std::map<std::string, std::string>;
  const Types allPrekey = {{peerKey(bob1.uid, 1), "prekey"},
                           {peerKey(bob1.uid, 2), "prekey"},
                           {peerKey(bob1.uid, 3), "prekey"}};
  EXPECT_EQ(round("раз"), allPrekey);
  EXPECT_EQ(round("два"), allPrekey);
  // Each device answers; from then on its envelopes are plain.
  for (TestAccount* bob : {&bob1, &bob2, &bob3}) {
    EXPECT_EQ(decrypt(alice, *bob, encryptOne(*bob, alice, "ответ")), "ответ");
  }
  EXPECT_EQ(round("три"), (Types{{peerKey(bob1.uid, 1), "msg"},
                                 {peerKey(bob1.uid, 2), "msg"},
                                 {peerKey(bob1.uid, 3), "msg"}}));

  // A device's envelope means nothing to another device of the same account.
  auto again = alice.messenger->encryptFor(bob1.uid, bytesOf("x"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(bob2.messenger->decryptEnvelope(again->at(peerKey(bob1.uid, 1)), alice.uid, 2));

  TestAccount& bob4 = accounts.addDevice(bob1, 4);
  devices[peerKey(bob1.uid, 4)] = &bob4;
  auto fourth = round("четыре");
  EXPECT_EQ(fourth[peerKey(bob1.uid, 4)], "prekey");
  for (int d : {1, 2, 3}) EXPECT_EQ(fourth[peerKey(bob1.uid, d)], "msg");
}

TEST_F(MessengerTest, AtMostSixteenDevicesOfAPeerGetAnEnvelope) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob", 40, 1);
  // Signed in out of order, so the server's listing order is not the answer.
  for (std::int64_t d = 30; d >= 14; --d) accounts.addDevice(bob, d, 1);

  auto out = alice.messenger->encryptFor(bob.uid, bytesOf("всем"));
  ASSERT_TRUE(out) << out.error().text;
  std::set<std::string> keys;
  for (const auto& [key, envelope] : *out) keys.insert(key);
  std::set<std::string> lowest;
  for (std::int64_t d = 14; d < 30; ++d) lowest.insert(peerKey(bob.uid, d));
  EXPECT_EQ(keys, lowest);
  EXPECT_EQ(sessionsOf(alice).size(), kMaxPeerDevices);
}

TEST_F(MessengerTest, BadBundleSignatureFailsTheWholeCall) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob", 2);
  TestAccount& bob3 = accounts.addDevice(bob, 3);
  DeviceKeys forged = bob3.keys;
  forged.SignedPreKeySig[10] ^= 0x01;
  ASSERT_TRUE(bob3.api->putKeys(forged, {}));

  auto out = alice.messenger->encryptFor(bob.uid, bytesOf("hi"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "подпись ключа собеседника неверна — сессия не создана");
  EXPECT_FALSE(sessionWith(alice, bob3));
}

TEST_F(MessengerTest, ErrorTexts) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob");
  TestAccount& silent = accounts.create("silent", 2, 0, /*publish=*/false);
  auto prekey = encryptOne(alice, bob, "first");
  auto msg = encryptOne(alice, bob, "second");

  auto bare = NewVault(accounts.dir() + "/bare.bin", "pw", 1000);
  ASSERT_TRUE(bare);
  auto keyless = std::make_shared<Messenger>(alice.api, *bare);
  auto noKeys = keyless->encryptFor(bob.uid, bytesOf("x"));
  ASSERT_FALSE(noKeys);
  EXPECT_EQ(noKeys.error().text, "нет ключей устройства");
  auto noKeysIn = keyless->decryptEnvelope(prekey, alice.uid, 2);
  ASSERT_FALSE(noKeysIn);
  EXPECT_EQ(noKeysIn.error().text, "нет ключей устройства");

  auto unpublished = alice.messenger->encryptFor(silent.uid, bytesOf("x"));
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error().text, "у собеседника нет опубликованных ключей");

  struct Case {
    const char* name;
    std::string envelope;
    std::string error;  // empty: any error
  };
  const Case cases[] = {
      {"msg of an unknown session",
       edited(msg, [](auto& j) {
         j["t"] = "msg";
         j["ek"] = "";
         j["otk"] = 0;
       }),
       "сообщение для неизвестной сессии"},
      {"other type, unknown session", edited(prekey, [](auto& j) { j["t"] = "PREKEY"; }),
       "сообщение для неизвестной сессии"},
      {"prekey without ephemeral", edited(prekey, [](auto& j) { j["ek"] = ""; }),
       "prekey-конверт без эфемерного ключа"},
      {"not json", "{\"t\":", ""},
      {"identity key not base64", edited(prekey, [](auto& j) { j["ik"] = "!!"; }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = bob.messenger->decryptEnvelope(c.envelope, alice.uid, 2);
    ASSERT_FALSE(opened);
    if (!c.error.empty()) {
      EXPECT_EQ(opened.error().text, c.error);
    }
  }
  EXPECT_TRUE(sessionsOf(bob).empty());
  bob.store->View([&](const Vault& v) { EXPECT_EQ(v.OTKs.size(), 5u); });
}

TEST_F(MessengerTest, ASessionIsMadeOnlyForASenderTheServerVouchesFor) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob");
  TestAccount& carol = accounts.create("carol");
  const std::string prekey = encryptOne(alice, bob, "от Алисы");
  const std::int64_t otk = parsed(prekey)["otk"];

  const struct {
    const char* name;
    std::string sender;
    std::int64_t device;
  } forged[] = {
      {"a sender whose list lacks the identity key", carol.uid, carol.device},
      {"the right sender, another device", alice.uid, alice.device + 1},
      {"no sender", "", 0},
  };
  for (const auto& c : forged) {
    SCOPED_TRACE(c.name);
    auto opened = bob.messenger->decryptEnvelope(prekey, c.sender, c.device);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ErrorKind::Damaged);
  }
  // A server out of reach proves nothing either way: a kind to try again on.
  auto unreachable = std::make_shared<Messenger>(std::make_shared<API>("http://127.0.0.1:1"), bob.store);
  auto later = unreachable->decryptEnvelope(prekey, alice.uid, alice.device);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, ErrorKind::Network);

  // None of them cost the one-time key: the true sender's envelope opens.
  EXPECT_TRUE(sessionsOf(bob).empty());
  bob.store->View([&](const Vault& v) { EXPECT_TRUE(v.OTKs.contains(otk)); });
  EXPECT_EQ(decrypt(bob, alice, prekey), "от Алисы");
}

TEST_F(MessengerTest, FailedPrekeyStoresNoSessionButUsesUpItsOneTimeKey) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob");
  auto prekey = encryptOne(alice, bob, "first");
  std::int64_t otk = parsed(prekey)["otk"];

  // Sealed bytes altered: the key is taken before decrypting and stays taken.
  auto tampered = edited(prekey, [](auto& j) {
    Bytes c = mustB64(j["c"].template get<std::string>());
    c.back() ^= 0x01;
    j["c"] = toB64(c);
  });
  EXPECT_FALSE(bob.messenger->decryptEnvelope(tampered, alice.uid, 2));
  EXPECT_TRUE(sessionsOf(bob).empty());
  bob.store->View([&](const Vault& v) { EXPECT_FALSE(v.OTKs.contains(otk)); });

  // The genuine envelope now lacks its one-time key: the secrets differ.
  EXPECT_FALSE(bob.messenger->decryptEnvelope(prekey, alice.uid, 2));
  EXPECT_TRUE(sessionsOf(bob).empty());
}

TEST_F(MessengerTest, NewPrekeySessionBesideAnExistingOne) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob");
  auto first = parsed(encryptOne(alice, bob, "one"));
  EXPECT_EQ(decrypt(bob, alice, first.dump()), "one");

  // Alice loses her session book and starts over with a new session.
  ASSERT_TRUE(alice.store->Do([](Vault& v) {
    v.Sessions.clear();
    v.ByPeer.clear();
    return Status{};
  }));
  auto second = parsed(encryptOne(alice, bob, "two"));
  EXPECT_EQ(second["t"], "prekey");
  EXPECT_NE(second["sid"], first["sid"]);
  EXPECT_EQ(decrypt(bob, alice, second.dump()), "two");

  auto sessions = sessionsOf(bob);
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessionWith(bob, alice)->SessionID, second["sid"]);
}

TEST_F(MessengerTest, APeerDeviceWithNewKeysGetsANewSessionAtOnce) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob");
  const std::string conv = "c_alice_bob";
  auto withChat = [&](TestAccount& a, const TestAccount& peer) {
    ASSERT_TRUE(a.store->Do([&](Vault& v) {
      v.Chats[conv] = Chat{.Conv = conv, .PeerUID = peer.uid};
      return Status{};
    }));
  };
  auto keyChangedAt = [&](const TestAccount& a) {
    std::int64_t at = -1;
    a.store->View([&](const Vault& v) { at = v.Chats.at(conv).KeyChangedAt; });
    return at;
  };
  withChat(alice, bob);
  auto old = parsed(encryptOne(alice, bob, "до"));
  EXPECT_EQ(decrypt(bob, alice, old.dump()), "до");
  EXPECT_EQ(keyChangedAt(alice), 0);

  // Bob forgot his password: the same device signs in again with new keys.
  TestAccount& newBob = accounts.addDevice(bob, bob.device);
  std::int64_t before = nowMs();
  auto fresh = parsed(encryptOne(alice, newBob, "после"));
  EXPECT_EQ(fresh["t"], "prekey");
  EXPECT_NE(fresh["sid"], old["sid"]);
  EXPECT_EQ(decrypt(newBob, alice, fresh.dump()), "после");
  EXPECT_TRUE(sessionsOf(alice).contains(old["sid"]));  // kept, no longer current
  EXPECT_GE(keyChangedAt(alice), before);
  auto next = parsed(encryptOne(alice, newBob, "и дальше"));
  EXPECT_EQ(next["sid"], fresh["sid"]);
  EXPECT_EQ(decrypt(newBob, alice, next.dump()), "и дальше");

  // Coming in, a new identity on a new session is noted the same way; the
  // old session stays for envelopes still in flight on it.
  withChat(newBob, alice);
  TestAccount& newAlice = accounts.addDevice(alice, alice.device);
  auto sessionsBefore = sessionsOf(newBob).size();
  EXPECT_EQ(decrypt(newBob, newAlice, encryptOne(newAlice, newBob, "я вернулась")), "я вернулась");
  EXPECT_GE(keyChangedAt(newBob), before);
  EXPECT_EQ(sessionsOf(newBob).size(), sessionsBefore + 1);
}

TEST_F(MessengerTest, AReinstalledPeerLosesNothingInFlight) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob");
  // Bob's old install writes twice; the second envelope is still on the
  // server when he reinstalls under the same device id.
  auto read = encryptOne(bob, alice, "первое");
  auto inFlight = encryptOne(bob, alice, "в пути");
  EXPECT_EQ(decrypt(alice, bob, read), "первое");
  TestAccount& newBob = accounts.addDevice(bob, bob.device);

  // Alice's first send to the new install starts a new session...
  auto fresh = parsed(encryptOne(alice, newBob, "привет новому"));
  EXPECT_EQ(fresh["t"], "prekey");
  EXPECT_NE(fresh["sid"], parsed(read)["sid"]);
  EXPECT_EQ(decrypt(newBob, alice, fresh.dump()), "привет новому");
  // ...and the old install's envelope still opens on the session it made.
  EXPECT_EQ(decrypt(alice, bob, inFlight), "в пути");
  EXPECT_EQ(sessionWith(alice, newBob)->SessionID, fresh["sid"]);
}

// One prekey envelope from `from` to `to` on a brand-new session whose first
// message claims number n: the receiver must keep n skipped keys to read it.
std::string farAheadPrekey(const TestAccount& from, const PreKeyBundle& bundle, std::int64_t n,
                           const std::string& text) {
  PreKeyBundle noOneTime = bundle;
  noOneTime.OneTimeKeyID = 0;
  noOneTime.OneTimeKey.reset();
  auto x3dh = initiateX3DH(from.keys.IdentityPriv, noOneTime);
  if (!x3dh) throw Failure(x3dh.error().text);
  SessionState s = initSender(x3dh->sharedSecret, newSessionID(), bundle.UID, bundle.DeviceID,
                              bundle.IdentityKey, bundle.SignedPreKey, from.keys.IdentityPriv);
  dhRatchetSend(s);
  for (std::int64_t i = 0; i < n; ++i) s.SendChain = kdfChain(s.SendChain).second;
  s.SendCount = n;
  auto sealed = ratchetEncrypt(s, bytesOf(text));
  if (!sealed) throw Failure(sealed.error().text);
  Envelope env;
  env.Type = "prekey";
  env.SessionID = s.SessionID;
  env.IdentityKey = from.keys.IdentityPub;
  env.SigningKey = from.keys.SigningPub;
  env.Ephemeral = x3dh->ephemeralPub;
  env.SpkID = bundle.SignedPreKeyID;
  env.Header = sealed->header;
  env.Sealed = sealed->sealed;
  return env.toJSON();
}

TEST_F(MessengerTest, AHostilePeerCannotBloatTheVault) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob");
  TestAccount& carol = accounts.create("carol");
  auto fair = parsed(encryptOne(carol, bob, "честно"));
  EXPECT_EQ(decrypt(bob, carol, fair.dump()), "честно");
  auto bundles = alice.api->fetchBundles(bob.uid);
  ASSERT_TRUE(bundles);
  ASSERT_EQ(bundles->size(), 1u);

  // Each envelope is a new session claiming n=999: unbounded, 100 of them
  // would leave ~100,000 skipped keys (over 10 MB) in Bob's vault.
  for (int i = 0; i < 100; ++i) {
    auto text = "x" + std::to_string(i);
    ASSERT_EQ(decrypt(bob, alice, farAheadPrekey(alice, bundles->front(), 999, text)), text);
  }
  std::size_t skipped = 0, ofAlice = 0;
  std::string inner;
  bob.store->View([&](const Vault& v) {
    for (const auto& [id, s] : v.Sessions) {
      skipped += s.Skipped.size();
      if (s.PeerUID == alice.uid && s.PeerDevice == alice.device) ++ofAlice;
    }
    inner = vaultToJSON(v);
  });
  EXPECT_EQ(ofAlice, kSessionsPerPeerDevice);
  EXPECT_EQ(skipped, kMaxSkippedInVault);
  // 2,000 skipped keys at about 110 bytes each, a few sessions, the rest.
  EXPECT_LT(inner.size(), 300'000u);
  EXPECT_LT(std::filesystem::file_size(bob.store->path()), 400'000u);

  // Another peer's session is untouched and reads both ways.
  auto honest = parsed(encryptOne(carol, bob, "всё ещё тут"));
  EXPECT_EQ(honest["sid"], fair["sid"]);
  EXPECT_EQ(decrypt(bob, carol, honest.dump()), "всё ещё тут");
  EXPECT_EQ(decrypt(carol, bob, encryptOne(bob, carol, "ответ")), "ответ");
}

TEST_F(MessengerTest, HostileKeysAreErrorsAndStoreNothing) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob", 2);
  auto prekey = encryptOne(alice, bob, "first");
  const std::string zeros = toB64(Bytes(32, 0));

  auto lowOrderEphemeral = edited(prekey, [&](auto& j) { j["ek"] = zeros; });
  auto shortEphemeral = edited(prekey, [&](auto& j) { j["ek"] = toB64(Bytes(31, 9)); });
  EXPECT_EQ(decrypt(bob, alice, lowOrderEphemeral), "error: bad input point: low order point");
  EXPECT_EQ(decrypt(bob, alice, shortEphemeral),
            "error: bad public key: x25519: public key must be 32 bytes, got 31");
  EXPECT_TRUE(sessionsOf(bob).empty());

  // A device publishing a low-order identity key under a valid signature:
  // the send fails with the text the page has always shown for it.
  TestAccount& bob3 = accounts.addDevice(bob, 3);
  DeviceKeys hostile = bob3.keys;
  hostile.IdentityPub = Bytes(32, 0);
  ASSERT_TRUE(bob3.api->putKeys(hostile, {}));
  for (int attempt = 0; attempt < 2; ++attempt) {  // the lock is free again after the first
    auto sent = alice.messenger->encryptFor(bob.uid, bytesOf("x"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "внутренняя ошибка: bad input point: low order point");
  }
  EXPECT_FALSE(sessionWith(alice, bob3));
  EXPECT_FALSE(encryptOne(bob, alice, "still here").empty());
}

TEST_F(MessengerTest, ASendThatCannotBeSavedIsRefusedAndSpendsNoKey) {
  TestAccount& alice = accounts.create("alice");
  TestAccount& bob = accounts.create("bob");
  auto refused = [&](const std::string& text) {
    auto before = sessionsOf(alice);
    auto out = alice.messenger->encryptFor(bob.uid, bytesOf(text));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text.starts_with("не удалось сохранить данные: ")) << out.error().text;
    EXPECT_EQ(sessionsOf(alice), before);
  };

  {
    testing::SaveBlocker blocked(alice.store->path());
    refused("не сохранится");  // a new session: none is kept
  }
  auto first = encryptOne(alice, bob, "one");
  {
    testing::SaveBlocker blocked(alice.store->path());
    refused("тоже нет");  // an existing session: its chain does not move
  }
  auto second = encryptOne(alice, bob, "two");
  EXPECT_EQ(parsed(first)["h"]["n"], 0);
  EXPECT_EQ(parsed(second)["h"]["n"], 1);  // the refused send's number is used once, here

  // What the file holds is what memory holds: a restart picks up the same chain.
  auto reopened = OpenVault(alice.store->path(), "vault-password");
  ASSERT_TRUE(reopened) << reopened.error().text;
  (*reopened)->View([&](const Vault& v) { EXPECT_EQ(v.Sessions, sessionsOf(alice)); });

  // The receiver's own failing saves do not stop it reading.
  testing::SaveBlocker bobBlocked(bob.store->path());
  EXPECT_EQ(decrypt(bob, alice, first), "one");
  EXPECT_EQ(decrypt(bob, alice, second), "two");
}

}  // namespace
}  // namespace zivra
