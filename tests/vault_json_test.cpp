// The vault's JSON texts: a full vault through the writer and back, a live
// session carrying on through its stored form, and the quick reader agreeing
// with the general one on every text, taken or refused.
#include "vault/vault_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "core/json_text.h"
#include "std_b64.h"

namespace zivra {
namespace {

using testing::stdB64;

SessionState fullSession(std::string id, std::string peer) {
  SessionState s;
  s.SessionID = std::move(id);
  s.PeerUID = std::move(peer);
  s.PeerDevice = -3;
  s.PeerIdentityKey = Bytes(32, 1);
  s.LocalIdentityPriv = Bytes(32, 2);
  s.DhSelfPriv = Bytes(32, 3);
  s.DhSelfPub = Bytes(32, 4);
  s.DhPeerPub = Bytes(32, 5);
  s.RootKey = Bytes(32, 6);
  s.SendChain = Bytes(32, 7);
  s.RecvChain = Bytes(32, 0xfb);  // "+" and "/" in the standard alphabet
  s.SendCount = 9;
  s.RecvCount = INT64_MAX;
  s.PrevSendCount = INT64_MIN;
  s.Skipped = {{Bytes(32, 5), 0, Bytes(32, 0xff)}, {Bytes{0xfb, 0xff}, 7, {}}};
  s.CreatedAt = 1700000000000;
  s.IsInitiator = true;
  s.PendingEphemeral = Bytes(32, 9);
  s.PendingOTKID = 77;
  return s;
}

// Every member set, texts that need escaping, non-ASCII of every length,
// empty maps and lists next to full ones.
Vault fullVault() {
  Vault v;
  v.Server = "https://пример.test/?q=\"a\"&b=\\";
  v.Login = "alice\t😀";
  v.UID = "u_alice";
  v.Token = std::string("t\0k\x1f/", 5);
  v.Device = INT64_MIN;
  v.Keys = DeviceKeys{Bytes(32, 1), Bytes(32, 2), Bytes(64, 3), Bytes(32, 4), 4294967295,
                      Bytes(32, 5), Bytes(32, 6), -1, Bytes(64, 7)};
  v.OTKs = {{-5, {0xff}}, {0, {}}, {INT64_MAX, {1, 2, 3}}};
  v.putSession(fullSession("s_1", "u_bob"));
  SessionState bare;
  bare.SessionID = "s_bare";
  v.Sessions["s_bare"] = bare;
  v.ByPeer["u_carol/1"] = "s_\u00e9";
  Message file{.Seq = 2, .Mine = true, .Kind = "file", .Body = "", .AttachID = "a1", .AttachKey = Bytes(32, 1),
               .AttachIV = Bytes(12, 2), .Name = "отчёт €.pdf", .Mime = "application/pdf", .Size = -1,
               .CreatedAt = 5, .ExpiresAt = 6, .Deleted = true, .Sender = "u_bob",
               .ClientID = "c\"1", .Unconfirmed = true, .Edited = true, .ReplyTo = INT64_MAX};
  Message text{.Seq = 1, .Kind = "text", .Body = "строка\nвторая \"цитата\" \\ 👍 中文 \x7f", .CreatedAt = 4};
  v.Chats["c1"] = Chat{"c1", "u_bob", "bob", {text, file}, 3, 86400, 1700000000500, 1700000000600};
  v.Chats["c2"] = Chat{.Conv = "c2", .Verified = true, .PeerKeys = "ab01", .KeyChanged = true, .SendPaused = true};
  v.Chats["ч\"ат"] = Chat{.Conv = "ч\"ат", .Messages = {Message{}}};
  v.SyncCursor = 123456789;
  v.Held = {HeldEnvelope{7, "c1", 3, "u_bob", 2, "msg", R"({"t":"msg","c":"\u00e9"})", 1700000000000, 0, 1700000000900},
            HeldEnvelope{.ID = 9}};
  v.OwnKeys = "cd02";
  v.OwnDevices = {-3, 1, INT64_MAX};
  v.OwnDeviceAt = 1700000000700;
  return v;
}

// The same text with an unknown member in front: the quick reader gives up
// on it at once, so the general reader reads the rest.
std::string forTheGeneralReader(std::string text) {
  return text.insert(text.find('{') + 1, "\"unknown\":0,");
}

TEST(VaultText, FullVaultRoundTripsThroughBothReaders) {
  const Vault v = fullVault();
  const std::string text = vaultToJSON(v);
  for (const std::string& t : {text, forTheGeneralReader(text)}) {
    auto back = vaultFromJSON(t);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_TRUE(*back == v);
  }
  // Nothing held, nothing written: older programs never see the member.
  EXPECT_EQ(vaultToJSON(Vault{}).find("held"), std::string::npos);
  Vault unverified;
  unverified.Chats["c"] = Chat{.Conv = "c"};
  unverified.Chats["c"].Messages.push_back(Message{.Kind = "text", .Body = "x"});
  for (const char* member : {"verified", "peer_keys", "key_changed", "send_paused", "own_", "edited", "reply_to"}) {
    EXPECT_EQ(vaultToJSON(unverified).find(member), std::string::npos) << member;
  }
  // Appending leaves what the buffer held before.
  Bytes buffer = bytesOf("prefix");
  appendVaultJSON(buffer, v);
  EXPECT_EQ(textOf(buffer), "prefix" + text);
}

// The quick reader keeps each chat's messages as their text until the chat
// is first looked at: what the chat list and the engine ask of every chat
// comes from the text, a vault written before then gives back that text,
// and reading it gives what the general reader gives. Whitespace between
// the messages must not shift where each one is found.
TEST(VaultText, MessagesWaitAsTheirTextUntilFirstLooked) {
  Vault v = fullVault();
  Chat& c1 = v.Chats["c1"];
  c1.Messages.push_back(Message{.Seq = 9, .Kind = std::string(kSecurityKind), .Body = "ключи", .CreatedAt = 7, .ExpiresAt = 3});
  const std::string plain = vaultToJSON(v);
  std::string spaced = plain;
  for (std::size_t at = 0; (at = spaced.find("},{", at)) != std::string::npos; at += 6) spaced.replace(at, 3, "} ,\n {");
  for (const std::string& text : {plain, spaced}) {
    auto back = vaultFromJSON(text);
    ASSERT_TRUE(back) << back.error().text;
    const Chat& read = back->Chats.at("c1");
    ASSERT_TRUE(read.Messages.text());
    EXPECT_TRUE(read.Messages.text()->packed);
    EXPECT_EQ(read.Messages.size(), 3u);
    EXPECT_EQ(read.Messages.text()->earliestExpiry, 3);
    EXPECT_EQ(read.Messages.text()->highestSeq, 2);  // the key-change notice is no one's message
    EXPECT_EQ(read.Index.earliestExpiry(read.Messages), 3);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read.Messages.peek(i), c1.Messages[i]) << i;
    ASSERT_TRUE(read.Messages.text()) << "nothing above reads the chat";
    if (text == plain) EXPECT_EQ(vaultToJSON(*back), text);
    EXPECT_FALSE(back->Chats.at("c2").Messages.text());  // no messages, nothing to wait for

    Vault copy = *back;  // shares the text, and reading one leaves the other as it was
    EXPECT_EQ(copy.Chats.at("c1").Messages.items(), c1.Messages.items());
    EXPECT_FALSE(copy.Chats.at("c1").Messages.text());
    EXPECT_TRUE(read.Messages.text());

    auto general = vaultFromJSON(forTheGeneralReader(text));
    ASSERT_TRUE(general);
    EXPECT_FALSE(general->Chats.at("c1").Messages.text());
    EXPECT_TRUE(*general == *back);
    EXPECT_TRUE(*back == v);
    EXPECT_FALSE(read.Messages.text());
  }
}

// A session stored and read back mid-conversation, by either reader, goes
// on as if it had never left memory: skipped keys, chains and counters all
// come back.
TEST(VaultText, LiveSessionsCarryOnThroughTheStoredForm) {
  const Bytes secret = random(32), spkPriv = genPrivate(), aliceIK = genPrivate(), bobIK = genPrivate();
  SessionState alice = initSender(secret, "s_a", "u_bob", 2, publicFromPrivate(bobIK),
                                  publicFromPrivate(spkPriv), aliceIK);
  SessionState bob = initReceiver(secret, "s_b", "u_alice", 1, publicFromPrivate(aliceIK), spkPriv,
                                  publicFromPrivate(spkPriv), bobIK);
  auto send = [](SessionState& s, const char* text) {
    auto e = ratchetEncrypt(s, bytesOf(text)).value();
    s = e.session;
    return e;
  };
  auto recv = [](SessionState& s, const Encrypted& e) {
    auto d = ratchetDecrypt(s, e.header.DhPub, e.header.N, e.header.PN, e.sealed);
    if (!d) return "error: " + d.error().text;
    s = d->session;
    return textOf(d->plaintext);
  };
  std::vector<Encrypted> early = {send(alice, "m0"), send(alice, "m1"), send(alice, "m2")};
  ASSERT_EQ(recv(bob, early[2]), "m2");
  ASSERT_EQ(recv(alice, send(bob, "reply")), "reply");

  Vault v;
  v.Sessions = {{"s_a", alice}, {"s_b", bob}};
  const std::string text = vaultToJSON(v);
  for (const std::string& t : {text, forTheGeneralReader(text)}) {
    auto back = vaultFromJSON(t);
    ASSERT_TRUE(back) << back.error().text;
    ASSERT_TRUE(*back == v);
    SessionState a = back->Sessions.at("s_a"), b = back->Sessions.at("s_b");
    EXPECT_EQ(b.Skipped.size(), 2u);
    EXPECT_EQ(recv(b, early[0]), "m0");
    EXPECT_EQ(recv(b, send(a, "after reload")), "after reload");
    EXPECT_EQ(recv(b, early[1]), "m1");
    EXPECT_EQ(recv(a, send(b, "and back")), "and back");
  }
}

// A session record may lack members or hold null (they read as empty), and
// its keys may come in either base64 alphabet; a member of another JSON type
// or a key that is not base64 makes the vault unreadable. Both readers agree.
TEST(VaultText, SessionRecordsLenientOnAbsenceStrictOnTypeAndKeys) {
  struct Case {
    const char* session;
    bool opens;
  } cases[] = {
      {R"({})", true},
      {"null", true},
      {R"({"skipped":null,"session_id":null,"send_count":null,"root_key":null})", true},
      {R"({"skipped":[],"unknown":{"x":1}})", true},
      {R"({"skipped":[{"dh_pub":"AQID"},null]})", true},
      {R"({"root_key":"-_8","dh_peer_pub":"+/8="})", true},
      {R"({"send_count":"3"})", false},
      {R"({"send_count":1.5})", false},
      {R"({"recv_count":18446744073709551615})", false},
      {R"({"session_id":5})", false},
      {R"({"is_initiator":1})", false},
      {R"({"skipped":{}})", false},
      {R"({"skipped":[{"n":"1"}]})", false},
      {R"({"skipped":[5]})", false},
      {R"({"skipped":[{"key":"not base64"}]})", false},
      {R"({"root_key":"a"})", false},
      {R"({"pending_ephemeral":7})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"sessions":{"s":)") + c.session + "}}";
    SCOPED_TRACE(text);
    for (const std::string& t : {text, forTheGeneralReader(text)}) {
      auto v = vaultFromJSON(t);
      ASSERT_EQ(v.has_value(), c.opens);
      if (!v) {
        EXPECT_EQ(v.error().text, "файл состояния повреждён");
      }
    }
  }
  auto v = vaultFromJSON(
      R"({"sessions":{"s":{"session_id":"s","recv_count":-4,"root_key":"-_8","dh_peer_pub":"+/8=",)"
      R"("skipped":[{"dh_pub":"AQID","n":3}],"pending_otk_id":9}}})");
  ASSERT_TRUE(v);
  const SessionState& s = v->Sessions.at("s");
  EXPECT_EQ(s.SessionID, "s");
  EXPECT_EQ(s.RecvCount, -4);
  EXPECT_EQ(s.RootKey, (Bytes{0xfb, 0xff}));
  EXPECT_EQ(s.DhPeerPub, (Bytes{0xfb, 0xff}));
  EXPECT_EQ(s.Skipped, (std::vector<SkippedKey>{{Bytes{1, 2, 3}, 3, {}}}));
  EXPECT_EQ(s.PendingOTKID, 9);
}

// Texts this program does not write, each read by the quick reader where it
// can and by the general one otherwise: the outcome must be the same.
TEST(VaultText, QuickAndGeneralReadersAgree) {
  const std::vector<std::string> texts = {
      R"({"login":"\u00e9\u4e2d\ud83d\ude00\/\b\f\n\r\t\"\\","uid":"\u0000"})",
      R"({ "login" : "a" , "device_id" : -0 , "sync_cursor":9223372036854775807 }  )",
      "\n{\"device_id\":-9223372036854775808}\r\n",
      R"({"chats":{"c":{"messages":[]},"d":{"messages":null,"unread":1}}})",
      R"({"chats":{"c":{"verified":true},"d":{"verified":false}}})",
      R"({"chats":{"c":{"messages":[{"seq":0,"cid":"ab","unconfirmed":true},{"unconfirmed":false}]}}})",
      R"({"sessions":{"s":{"skipped":null,"is_initiator":false}}})",
      R"({"sessions":{"s":{"skipped":[{"n":1}],"send_count":3,"session_id":"x"}}})",
      R"({"otk":{"7":"AQID","-1":""}})",
      R"({"keys":{"SigningPub":"AQID","RegistrationID":5}})",
      R"({"held":null})", R"({"held":[{"id":3,"content":"{\"a\":1}","held_at":5},null]})",
      // Refused by both.
      R"({"login":"\ud83d"})", R"({"login":"\udc00x"})", R"({"login":"\x"})", "{\"login\":\"a\x01\"}",
      "{\"login\":\"\xc3\x28\"}", R"({"device_id":01})", R"({"device_id":1e2})", R"({"device_id":1.0})",
      R"({"device_id":9223372036854775808})", R"({"device_id":-9223372036854775809})", R"({"login":"a"} x)",
      R"({"login":"a",})", R"({"otk":{"7":"AQ=D"}})", "{\"otk\":{\"7\":\"AQ\nID\"}}", R"({"keys":{"IdentityPub":5}})",
      R"({"chats":{"c":{"messages":[{"seq":true}]}}})", R"({"by_peer":{"u/1":null,"u/2":3}})",
      R"({"held":[{"id":"3"}]})", R"({"held":{}})",
      // Read by the general reader's rules: the last of repeated members
      // wins, and "07" names the same key as "7".
      R"({"login":"a","login":"b"})", R"({"otk":{"7":"AQID","07":"/w=="}})",
      R"({"chats":{"c":{"conv":"1"},"c":{"conv":"2"}}})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto quick = vaultFromJSON(text);
    auto general = vaultFromJSON(forTheGeneralReader(text));
    ASSERT_EQ(quick.has_value(), general.has_value());
    if (quick) EXPECT_TRUE(*quick == *general);
    else EXPECT_EQ(quick.error().text, "файл состояния повреждён");
  }
  EXPECT_EQ(vaultFromJSON(texts[0])->Login, "é中😀/\b\f\n\r\t\"\\");
  EXPECT_EQ(vaultFromJSON(texts[0])->UID, std::string(1, '\0'));
}

TEST(VaultFileRecord, WrittenAndReadBack) {
  const Bytes salt(16, 0xfb), sealed = {0, 1, 2, 3, 0xff};
  Bytes text;
  appendVaultFile(text, salt, 120000, sealed);
  EXPECT_EQ(textOf(text), R"({"v":1,"salt":")" + stdB64(salt) + R"(","iter":120000,"nonce":null,"data":")" +
                              stdB64(sealed) + R"("})");
  struct Case {
    std::string text;
    bool opens;
  } cases[] = {
      {textOf(text), true},
      {R"( { "data" : "AAEC/w==" , "iter" : 1000 , "salt" : "" , "nonce" : "AAAA" , "v" : 2 } )", true},
      {R"({"iter":1000,"later":{"x":[1]}})", true},
      {R"({"iter":1000,"data":"AAEC\/w=="})", true},  // an escaped slash: the general reader's case
      {R"({"iter":999})", false},
      {R"({"iter":1000,"data":"AAEC/w="})", false},
      {"{\"iter\":1000,\"data\":\"AAEC\n/w==\"}", false},  // a raw line break is not JSON
      {R"({"iter":1000,"salt":null,"data":5})", false},
      {"{\"iter\":1000}x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = readVaultFile(bytesOf(c.text));
    ASSERT_EQ(file.has_value(), c.opens);
    if (!file) {
      EXPECT_EQ(file.error().text, "файл состояния повреждён");
      EXPECT_EQ(file.error().kind, ErrorKind::Damaged);
    }
  }
  auto back = readVaultFile(text);
  EXPECT_EQ(back->salt, salt);
  EXPECT_EQ(back->iter, 120000);
  EXPECT_EQ(back->data, sealed);
  EXPECT_EQ(readVaultFile(bytesOf(cases[3].text))->data, (Bytes{0, 1, 2, 0xff}));
}

}  // namespace
}  // namespace zivra
