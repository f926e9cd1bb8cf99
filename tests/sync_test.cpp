// The sync engine against the dev server over real HTTP, and against a
// scripted server where the cursor rules need answers the dev server never
// gives.
#include "messaging/sync.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "crypto/base64.h"
#include "bridge/chats.h"
#include "bridge/views.h"
#include "crypto/crypto_prims.h"
#include "devserver_process.h"
#include "eventually.h"
#include "fault_proxy.h"
#include "protocol/payload.h"
#include "raw_server.h"
#include "scripted_server.h"
#include "shared_devserver.h"
#include "temp_dir.h"

namespace zivra {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::fileText;
using testing::RawServer;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::TestAccount;
using testing::TestAccounts;

std::optional<Chat> chatIn(const TestAccount& a, const std::string& conv) {
  std::optional<Chat> out;
  a.store->View([&](const Vault& v) {
    if (auto it = v.Chats.find(conv); it != v.Chats.end()) out = it->second;
  });
  return out;
}

std::int64_t storedCursor(const Store& store) {
  std::int64_t c = 0;
  store.View([&](const Vault& v) { c = v.SyncCursor; });
  return c;
}

// Counts the update calls and gathers the chats they named.
struct Counter {
  std::atomic<int> calls{0};
  SyncEngine::OnUpdate callback() {
    return [this](const ChangedChats& changed) {
      std::lock_guard lock(mu);
      seen.insert(changed.begin(), changed.end());
      ++calls;
    };
  }
  ChangedChats named() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  ChangedChats seen;
};

class SyncTest : public testing::SharedDevServerTest {
 protected:
  void SetUp() override {
    alice = &accounts.create("alice");
    bob = &accounts.create("bob");
    auto opened = alice->api->openDirect(bob->uid);
    ASSERT_TRUE(opened) << opened.error().text;
    conv = *opened;
  }

  // Encrypts a payload for every device of `to` and posts it; the server's seq.
  std::int64_t post(TestAccount& from, const TestAccount& to, const Bytes& payload,
                    std::int64_t ttl = 0) {
    auto envelopes = from.messenger->encryptFor(to.uid, payload);
    if (!envelopes) throw Failure(envelopes.error().text);
    auto seq = from.api->send(conv, "msg", *envelopes, ttl);
    if (!seq) throw Failure(seq.error().text);
    return *seq;
  }
  std::int64_t postText(TestAccount& from, const TestAccount& to, const std::string& text) {
    return post(from, to, payloadText(text, 0, nowMs(), 0));
  }

  // An envelope record as the server would hand it to `to`, built without the server.
  EnvelopeDTO record(TestAccount& from, const TestAccount& to, const Bytes& payload,
                     std::int64_t seq, std::int64_t createdAt = 0, std::int64_t expiresAt = 0) {
    auto envelopes = from.messenger->encryptFor(to.uid, payload);
    if (!envelopes) throw Failure(envelopes.error().text);
    EnvelopeDTO dto;
    dto.id = seq;
    dto.conv = conv;
    dto.seq = seq;
    dto.sender = from.uid;
    dto.sender_device = from.device;
    dto.kind = "msg";
    dto.content = envelopes->at(peerKey(to.uid, to.device));
    dto.created_at = createdAt;
    dto.expires_at = expiresAt;
    return dto;
  }

  std::shared_ptr<SyncEngine> engineFor(TestAccount& a, SyncEngine::OnUpdate onUpdate = {},
                                        SyncEngine::Clock::duration interval = 2s) {
    return std::make_shared<SyncEngine>(a.api, a.messenger, a.store, std::move(onUpdate), interval);
  }

  TestAccounts accounts{url()};
  TestAccount* alice = nullptr;
  TestAccount* bob = nullptr;
  std::string conv;
};

TEST_F(SyncTest, PollBringsTextsInAndRepliesReuseTheSession) {
  std::int64_t s1 = postText(*alice, *bob, "привет");
  std::int64_t s2 = postText(*alice, *bob, "как дела?");
  Counter updates;
  auto engine = engineFor(*bob, updates.callback());
  engine->tick();

  EXPECT_EQ(updates.calls, 1);
  EXPECT_EQ(updates.named(), ChangedChats{conv});
  auto chat = chatIn(*bob, conv);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->Conv, conv);
  EXPECT_EQ(chat->PeerUID, alice->uid);
  EXPECT_EQ(chat->PeerLogin, alice->login);
  EXPECT_EQ(chat->Unread, 2);
  ASSERT_EQ(chat->Messages.size(), 2u);
  EXPECT_EQ(chat->Messages[0].Seq, s1);
  EXPECT_EQ(chat->Messages[0].Body, "привет");
  EXPECT_EQ(chat->Messages[0].Kind, "text");
  EXPECT_FALSE(chat->Messages[0].Mine);
  EXPECT_GT(chat->Messages[0].CreatedAt, 0);
  EXPECT_GT(chat->Messages[0].ExpiresAt, chat->Messages[0].CreatedAt);  // the server's expiry
  EXPECT_EQ(chat->Messages[1].Seq, s2);
  EXPECT_GT(engine->currentCursor(), 0);
  EXPECT_EQ(storedCursor(*bob->store), engine->currentCursor());

  // Nothing new: no callback, cursor unchanged.
  std::int64_t cursor = engine->currentCursor();
  engine->tick();
  EXPECT_EQ(updates.calls, 1);
  EXPECT_EQ(engine->currentCursor(), cursor);

  // Bob's reply goes out on the session Alice started, and her engine files it.
  auto reply = bob->messenger->encryptFor(alice->uid, payloadText("хорошо", 0, nowMs(), 0));
  ASSERT_TRUE(reply);
  EXPECT_EQ(nlohmann::json::parse(reply->begin()->second)["t"], "msg");
  ASSERT_TRUE(bob->api->send(conv, "msg", *reply, 0));
  engineFor(*alice)->tick();
  auto mirrored = chatIn(*alice, conv);
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(mirrored->PeerUID, bob->uid);
  EXPECT_EQ(mirrored->PeerLogin, bob->login);
  ASSERT_EQ(mirrored->Messages.size(), 1u);
  EXPECT_EQ(mirrored->Messages[0].Body, "хорошо");
}

TEST_F(SyncTest, EditDeleteAndClearAreApplied) {
  std::int64_t s1 = postText(*alice, *bob, "первый");
  Bytes key = random(32), ad = random(12);
  std::int64_t s2 =
      post(*alice, *bob, payloadMedia("image", "att-1", key, "cat.png", ad, "image/png", 512));
  auto engine = engineFor(*bob);
  engine->tick();
  // A message of Bob's own in the same chat, as sending would have filed it,
  // and one a third user's session filed here.
  ASSERT_TRUE(bob->store->Do([&](Vault& v) {
    Message mine;
    mine.Seq = 1000;
    mine.Mine = true;
    mine.Kind = "text";
    mine.Body = "моё";
    mine.ClientID = "cid-mine";
    v.Chats[conv].Messages.push_back(mine);
    Message other{.Seq = 1001, .Kind = "text", .Body = "чужое", .Sender = "u_carol"};
    v.Chats[conv].Messages.push_back(other);
    return Status{};
  }));

  auto edit = [](std::int64_t seq, const std::string& body) {
    return bytesOf(nlohmann::json{{"ty", "edit"}, {"seq", seq}, {"body", body}}.dump());
  };
  post(*alice, *bob, edit(s1, "исправлено"));
  post(*alice, *bob, edit(1000, "подделка"));
  post(*alice, *bob, payloadDelete(s2, nowMs()));
  post(*alice, *bob, payloadDelete(1000, nowMs(), "cid-mine"));
  post(*alice, *bob, payloadDelete(1001, nowMs()));
  Counter updates;
  auto second = engineFor(*bob, updates.callback());
  second->tick();
  EXPECT_EQ(updates.calls, 1);

  auto chat = chatIn(*bob, conv);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->Messages.size(), 4u);
  EXPECT_EQ(chat->Messages[0].Body, "исправлено");
  const Message& image = chat->Messages[1];
  EXPECT_TRUE(image.Deleted);
  EXPECT_EQ(image.Body, "");
  EXPECT_EQ(image.AttachID, "");
  EXPECT_EQ(image.AttachKey, key);  // the other attachment fields stay
  EXPECT_EQ(image.Name, "cat.png");
  // The peer can neither rewrite nor delete what this account wrote, nor
  // delete what someone else wrote.
  EXPECT_EQ(chat->Messages[2].Body, "моё");
  EXPECT_FALSE(chat->Messages[2].Deleted);
  EXPECT_EQ(chat->Messages[3].Body, "чужое");
  EXPECT_FALSE(chat->Messages[3].Deleted);

  post(*alice, *bob, payloadClear(nowMs()));
  second->tick();
  EXPECT_EQ(updates.calls, 2);
  chat = chatIn(*bob, conv);
  ASSERT_TRUE(chat);
  EXPECT_TRUE(chat->Messages.empty());
  EXPECT_EQ(chat->Unread, 2);
  EXPECT_EQ(chat->PeerUID, alice->uid);
}

TEST_F(SyncTest, HistoryFetchAndPollHandleAnEnvelopeOnce) {
  postText(*alice, *bob, "один раз");
  Counter updates;
  auto engine = engineFor(*bob, updates.callback());
  auto history = bob->api->messages(conv, 0, 100);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_TRUE(engine->handleEnvelope(history->front()));
  EXPECT_EQ(engine->currentCursor(), 0);  // a history fetch does not move the cursor

  engine->tick();
  EXPECT_EQ(updates.calls, 0);
  auto chat = chatIn(*bob, conv);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->Messages.size(), 1u);
  EXPECT_EQ(chat->Unread, 1);
  EXPECT_EQ(engine->currentCursor(), history->front().id);

  // Another envelope carrying a seq the chat already holds adds nothing.
  auto again = record(*alice, *bob, payloadText("копия", 0, 0, 0), history->front().seq);
  EXPECT_TRUE(engine->handleEnvelope(again));
  chat = chatIn(*bob, conv);
  EXPECT_EQ(chat->Messages.size(), 1u);
  EXPECT_EQ(chat->Messages[0].Body, "один раз");
  EXPECT_EQ(chat->Unread, 1);

  // ...but a new seq counts as unread.
  EXPECT_TRUE(engine->handleEnvelope(record(*alice, *bob, payloadText("ещё", 0, 0, 0), 77)));
  EXPECT_EQ(chatIn(*bob, conv)->Unread, 2);
}

TEST_F(SyncTest, NewMessageFields) {
  auto engine = engineFor(*bob);
  std::int64_t before = nowMs();
  struct Case {
    const char* name;
    Bytes payload;
    std::int64_t createdAt, expiresAt;
    bool changes;
  };
  Bytes key = random(32), ad = random(12);
  const Case cases[] = {
      {"ttl from the payload", payloadText("a", 0, 1, 30), 0, 0, true},
      {"the server's expiry wins", payloadText("b", 0, 1, 30), 123, 5000, true},
      {"no expiry", payloadText("c", 0, 1, 0), 456, 0, true},
      {"file", payloadMedia("file", "f-1", key, "doc.txt", ad, "text/plain", 9), 1, 0, true},
      {"voice from another client",
       bytesOf(R"({"ty":"voice","body":"","id":"v-1","k":"!!","n":")" + toB64(ad) +
               R"(","name":"v.ogg","mime":"audio/ogg","size":3.7})"),
       1, 0, true},
      {"text ignores attachment members", bytesOf(R"({"ty":"text","body":"t","id":"x"})"), 1, 0,
       true},
      {"unknown kind", bytesOf(R"({"ty":"sticker","body":"s"})"), 1, 0, true},
      {"no kind", bytesOf(R"({"body":"n"})"), 1, 0, true},
      {"read receipt", bytesOf(R"({"ty":"read"})"), 1, 0, false},
      {"typing", bytesOf(R"({"ty":"typing"})"), 1, 0, false},
      {"not an object", bytesOf("[1]"), 1, 0, false},
  };
  std::int64_t seq = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(
        engine->handleEnvelope(record(*alice, *bob, c.payload, ++seq, c.createdAt, c.expiresAt)),
        c.changes)
        << c.name;
  }
  std::int64_t after = nowMs();

  auto chat = chatIn(*bob, conv);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->Messages.size(), 8u);
  EXPECT_EQ(chat->Unread, 8);
  const auto& m = chat->Messages;
  EXPECT_GE(m[0].ExpiresAt, before + 30000);
  EXPECT_LE(m[0].ExpiresAt, after + 30000);
  EXPECT_GE(m[0].CreatedAt, before);  // no server time: the local receive time
  EXPECT_LE(m[0].CreatedAt, after);
  EXPECT_EQ(m[1].CreatedAt, 123);
  EXPECT_EQ(m[1].ExpiresAt, 5000);
  EXPECT_EQ(m[2].ExpiresAt, 0);
  EXPECT_EQ(m[3].Kind, "file");
  EXPECT_EQ(m[3].AttachID, "f-1");
  EXPECT_EQ(m[3].AttachKey, key);
  EXPECT_EQ(m[3].AttachIV, ad);
  EXPECT_EQ(m[3].Name, "doc.txt");
  EXPECT_EQ(m[3].Mime, "text/plain");
  EXPECT_EQ(m[3].Size, 9);
  EXPECT_EQ(m[4].Kind, "voice");
  EXPECT_TRUE(m[4].AttachKey.empty());  // not base64: the file will not open later
  EXPECT_EQ(m[4].AttachIV, ad);
  EXPECT_EQ(m[4].Size, 3);
  EXPECT_EQ(m[5].AttachID, "");
  EXPECT_EQ(m[6].Kind, "sticker");
  EXPECT_EQ(m[6].Body, "s");
  EXPECT_EQ(m[7].Kind, "");
  EXPECT_EQ(m[7].Body, "n");
}

TEST_F(SyncTest, EditForAnUnknownChatStillCountsAsAChange) {
  auto engine = engineFor(*bob);
  auto dto = record(*alice, *bob, bytesOf(R"({"ty":"edit","seq":1,"body":"x"})"), 1);
  dto.conv = "no-such-conv";
  EXPECT_TRUE(engine->handleEnvelope(dto));
  bob->store->View([](const Vault& v) { EXPECT_TRUE(v.Chats.empty()); });
}

TEST_F(SyncTest, LowOrderRatchetKeyIsSkippedAndTheEngineRunsOn) {
  postText(*alice, *bob, "до");
  auto envelopes = alice->messenger->encryptFor(bob->uid, payloadText("яд", 0, 0, 0));
  ASSERT_TRUE(envelopes);
  for (auto& [device, text] : *envelopes) {
    auto j = nlohmann::ordered_json::parse(text);
    j["h"]["k"] = toB64(Bytes(32, 0));
    text = j.dump();
  }
  ASSERT_TRUE(alice->api->send(conv, "msg", *envelopes, 0));
  postText(*alice, *bob, "после");

  auto engine = engineFor(*bob, {}, 10ms);
  engine->Start();
  auto bodies = [&] {
    std::vector<std::string> out;
    if (auto chat = chatIn(*bob, conv)) {
      for (const auto& m : chat->Messages) out.push_back(m.Body);
    }
    return out;
  };
  const std::string notice = "не удалось расшифровать сообщение от @" + alice->login;
  ASSERT_TRUE(eventually([&] { return bodies().size() >= 3; }));
  postText(*alice, *bob, "ещё живой");
  ASSERT_TRUE(eventually([&] { return bodies().size() >= 4; }));
  engine->Stop();
  // The envelope that can never be read leaves a notice where it stood.
  const std::vector<std::string> expected{"до", notice, "после", "ещё живой"};
  EXPECT_EQ(bodies(), expected);
  EXPECT_EQ(chatIn(*bob, conv)->Messages[1].Kind, "notice");
  EXPECT_FALSE(chatIn(*bob, conv)->Messages[1].Mine);

  // Read once more from the start (a lost save, a history fetch), the
  // envelopes opened before cannot open again, and that is no news: one
  // notice, the same messages.
  ASSERT_TRUE(bob->store->Do([](Vault& v) {
    v.SyncCursor = 0;
    return Status{};
  }));
  auto again = engineFor(*bob);
  again->tick();
  auto history = bob->api->messages(conv, 0, 100);
  ASSERT_TRUE(history);
  for (const auto& dto : *history) again->handleEnvelope(dto);
  EXPECT_EQ(bodies(), expected);
}

TEST_F(SyncTest, StopWaitsForARunningPollAndIsIdempotent) {
  postText(*alice, *bob, "x");
  std::promise<void> entered, release;
  auto releasing = release.get_future().share();
  std::atomic<int> calls{0};
  auto engine = engineFor(
      *bob,
      [&](const ChangedChats&) {
        if (calls++ == 0) {
          entered.set_value();
          releasing.wait();
        }
      },
      10ms);
  engine->Start();
  entered.get_future().wait();

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    engine->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);  // room for a Stop that does not wait
  EXPECT_FALSE(stopped);
  release.set_value();
  stopper.join();
  EXPECT_TRUE(stopped);
  engine->Stop();

  // Stopped for good: a new message is not picked up.
  postText(*alice, *bob, "y");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(chatIn(*bob, conv)->Messages.size(), 1u);
  EXPECT_EQ(calls, 1);
}

// An expired message is hidden at once and gone from the vault file with the
// next poll: its text, its attachment's key and name, not only its line.
TEST_F(SyncTest, ExpiredMessagesLeaveTheViewsAndTheVaultFile) {
  Counter updates;
  auto engine = engineFor(*bob, updates.callback(), 20ms);
  const std::int64_t now = nowMs();
  const std::int64_t soon = now + 1000;
  const Bytes key = random(32);
  ASSERT_TRUE(engine->handleEnvelope(record(*alice, *bob, payloadText("остаётся", 0, now, 0), 1)));
  ASSERT_TRUE(engine->handleEnvelope(record(*alice, *bob, payloadText("исчезнет", 0, now, 1), 2, now, soon)));
  ASSERT_TRUE(engine->handleEnvelope(record(
      *alice, *bob, payloadMedia("file", "f-1", key, "секрет.pdf", random(12), "application/pdf", 3), 3, now, soon)));

  auto shownBodies = [&] {
    std::vector<std::string> out;
    for (const Message& m : readChat(*bob->store, conv)) out.push_back(m.Body);
    return out;
  };
  auto savedVault = [&] {
    auto reopened = OpenVault(bob->store->path(), "vault-password");
    if (!reopened) throw Failure(reopened.error().text);
    std::string text;
    (*reopened)->View([&](const Vault& v) { text = vaultToJSON(v); });
    return text;
  };
  ASSERT_NE(savedVault().find("исчезнет"), std::string::npos);  // the check below can see it
  auto lastShown = [&] { return nlohmann::json::parse(shortChatListView(Chats(*bob->store)))[0]["last"]; };
  EXPECT_EQ(lastShown(), "Файл: секрет.pdf");

  engine->Start();
  ASSERT_TRUE(eventually([&] {
    const std::string saved = savedVault();
    return saved.find("исчезнет") == std::string::npos && saved.find("секрет.pdf") == std::string::npos;
  }));
  engine->Stop();
  EXPECT_EQ(savedVault().find(toB64(key)), std::string::npos);
  const auto chat = chatIn(*bob, conv);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->Messages.size(), 1u);
  EXPECT_EQ(chat->Unread, 1);  // never more unread than is left to read
  EXPECT_EQ(lastShown(), "остаётся");
  EXPECT_EQ(shownBodies(), std::vector<std::string>{"остаётся"});
  // The removal is a change of that chat, told as one.
  EXPECT_EQ(updates.named(), ChangedChats{conv});
}

TEST_F(SyncTest, SendingWhileEnginesPollConcurrent) {
  // Sessions both ways first; after that envelopes may arrive in any order.
  postText(*alice, *bob, "start");
  engineFor(*bob)->tick();
  postText(*bob, *alice, "start");
  engineFor(*alice)->tick();

  auto aliceEngine = engineFor(*alice, {}, 5ms);
  auto bobEngine = engineFor(*bob, {}, 5ms);
  aliceEngine->Start();
  bobEngine->Start();
  constexpr int kThreads = 3, kEach = 5;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      try {
        for (int i = 0; i < kEach; ++i) {
          postText(*alice, *bob, "a" + std::to_string(t) + "." + std::to_string(i));
          postText(*bob, *alice, "b" + std::to_string(t) + "." + std::to_string(i));
        }
      } catch (const Failure& f) {
        ADD_FAILURE() << "sending failed: " << f.what();
      }
    });
  }
  // History fetches run beside the polls, as the page's chat view does.
  std::thread history([&] {
    for (int i = 0; i < 5; ++i) {
      if (auto list = bob->api->messages(conv, 0, 100)) {
        for (const auto& dto : *list) bobEngine->handleEnvelope(dto);
      }
    }
  });
  for (auto& s : senders) s.join();
  history.join();

  auto received = [](const TestAccount& a, const std::string& c) {
    auto chat = chatIn(a, c);
    return chat ? chat->Messages.size() : 0u;
  };
  constexpr std::size_t kTotal = 1 + kThreads * kEach;
  EXPECT_TRUE(eventually([&] { return received(*bob, conv) == kTotal; }));
  EXPECT_TRUE(eventually([&] { return received(*alice, conv) == kTotal; }));
  aliceEngine->Stop();
  bobEngine->Stop();
  EXPECT_EQ(chatIn(*bob, conv)->Unread, static_cast<std::int64_t>(kTotal));
}

// The second message of a new session, posted before the first (a lost
// first post sent again later), is held, kept in the vault across a restart,
// and shown once the first arrives, in the order the two were written.
TEST_F(SyncTest, EnvelopeBeforeItsSessionsFirstIsHeldUntilItOpens) {
  auto first = alice->messenger->encryptFor(bob->uid, payloadText("первое", 0, nowMs(), 0));
  auto second = alice->messenger->encryptFor(bob->uid, payloadText("второе", 0, nowMs(), 0));
  ASSERT_TRUE(first && second);
  // Sent as an ordinary message of the session, whatever key-agreement
  // fields the sender repeats: only the first one may start it here.
  for (auto& [device, text] : *second) {
    auto j = nlohmann::ordered_json::parse(text);
    j["t"] = "msg";
    text = j.dump();
  }
  ASSERT_TRUE(alice->api->send(conv, "msg", *second, 0));

  Counter updates;
  engineFor(*bob, updates.callback())->tick();
  EXPECT_FALSE(chatIn(*bob, conv)) << "nothing to show yet, not even a notice";
  EXPECT_EQ(updates.calls, 0);
  auto reopened = OpenVault(bob->store->path(), "vault-password");
  ASSERT_TRUE(reopened) << reopened.error().text;
  std::size_t held = 0;
  (*reopened)->View([&](const Vault& v) { held = v.Held.size(); });
  EXPECT_EQ(held, 1u);

  ASSERT_TRUE(alice->api->send(conv, "msg", *first, 0));
  engineFor(*bob, updates.callback())->tick();
  auto chat = chatIn(*bob, conv);
  ASSERT_TRUE(chat);
  std::vector<std::string> bodies;
  for (const Message& m : chat->Messages) bodies.push_back(m.Body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"первое", "второе"}));
  EXPECT_EQ(chat->Unread, 2);
  bob->store->View([](const Vault& v) { EXPECT_TRUE(v.Held.empty()); });
  EXPECT_EQ(updates.named(), ChangedChats{conv});
}

// Bob asks the server for Alice's keys when her first envelope arrives; while
// that fails, the envelope waits like one whose session is not there yet.
TEST_F(SyncTest, AnEnvelopeWhoseSenderCannotBeCheckedYetIsHeld) {
  testing::FaultProxy proxy(server->port(), [](const testing::ProxiedRequest& r) {
    return r.method == "GET" && testing::pathMatches("/v1/keys/*", r.path) ? testing::FaultAction::refuse()
                                                                             : testing::FaultAction::forward();
  });
  auto api = std::make_shared<API>(proxy.url());
  api->setDevice(bob->device);
  api->setToken(bob->api->token());
  auto engine = std::make_shared<SyncEngine>(api, std::make_shared<Messenger>(api, bob->store), bob->store,
                                             nullptr);
  postText(*alice, *bob, "первое");
  engine->tick();
  EXPECT_FALSE(chatIn(*bob, conv)) << "no notice either: it may open later";
  bob->store->View([](const Vault& v) { EXPECT_EQ(v.Held.size(), 1u); });

  proxy.setRule({});
  postText(*alice, *bob, "второе");
  engine->tick();
  auto chat = chatIn(*bob, conv);
  ASSERT_TRUE(chat);
  std::set<std::string> bodies;
  for (const Message& m : chat->Messages) bodies.insert(m.Body);
  EXPECT_EQ(bodies, (std::set<std::string>{"первое", "второе"}));
  bob->store->View([](const Vault& v) { EXPECT_TRUE(v.Held.empty()); });
}

// The server names the conversation of an envelope, the session its author:
// a third user's genuine envelopes filed under Alice's chat change nothing
// there, and her session with Bob still moves on.
TEST_F(SyncTest, AnEnvelopeFiledUnderAnotherUsersChatIsNotApplied) {
  TestAccount& carol = accounts.create("carol");
  const std::int64_t s1 = postText(*alice, *bob, "от Алисы");
  auto engine = engineFor(*bob);
  engine->tick();
  ASSERT_TRUE(bob->store->Do([&](Vault& v) {
    // A key-change notice at the same seq: nothing matches it by seq.
    v.Chats[conv].Messages.push_back(Message{.Seq = s1, .Kind = "security", .Body = "Код безопасности с x изменился"});
    return Status{};
  }));
  const auto before = chatIn(*bob, conv);

  std::int64_t id = 1'000'000;
  for (const Bytes& payload : {payloadText("подброшено", 0, nowMs(), 0), payloadDelete(s1, nowMs()),
                               payloadClear(nowMs())}) {
    EXPECT_FALSE(engine->handleEnvelope(record(carol, *bob, payload, ++id)));
  }
  EXPECT_TRUE(chatIn(*bob, conv) == before);
  bob->store->View([&](const Vault& v) { EXPECT_TRUE(v.sessionForPeer(carol.uid, carol.device)); });

  // The chat's own peer still edits and deletes; the notice stays as it is.
  const auto edit = bytesOf(nlohmann::json{{"ty", "edit"}, {"seq", s1}, {"body", "исправлено"}}.dump());
  EXPECT_TRUE(engine->handleEnvelope(record(*alice, *bob, edit, ++id)));
  EXPECT_TRUE(engine->handleEnvelope(record(*alice, *bob, payloadDelete(s1, nowMs()), ++id)));
  auto chat = chatIn(*bob, conv);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->Messages.size(), 2u);
  EXPECT_TRUE(chat->Messages[0].Deleted);
  EXPECT_EQ(chat->Messages[1], before->Messages[1]);
}

// A text beyond the bound is not kept: a notice stands in its place, the
// session moves past it, and what follows arrives as usual.
TEST_F(SyncTest, OversizedTextLeavesANoticeAndTheNextMessagesArrive) {
  postText(*alice, *bob, std::string(SyncEngine::kLongestBody + 1, 'a'));
  postText(*alice, *bob, "после");
  engineFor(*bob)->tick();
  auto chat = chatIn(*bob, conv);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->Messages.size(), 2u);
  EXPECT_EQ(chat->Messages[0].Kind, "notice");
  EXPECT_EQ(chat->Messages[0].Body, "сообщение от @" + alice->login + " слишком большое, оно не сохранено");
  EXPECT_EQ(chat->Messages[1].Body, "после");
}

// The cursor rules, against a server whose sync answers the test writes.
class SyncCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto vault = NewVault(dir.dir() + "/cursor.bin", "pw", 1000);
    ASSERT_TRUE(vault);
    store = *vault;
    messenger = std::make_shared<Messenger>(api, store);
  }

  std::shared_ptr<SyncEngine> engine(SyncEngine::OnUpdate onUpdate = {}) {
    return std::make_shared<SyncEngine>(api, messenger, store, std::move(onUpdate));
  }
  void answerSync(int status, const std::string& body) {
    scripted.setReply("GET", "/v1/sync", ScriptedReply{status, body});
  }
  std::string lastTarget() { return scripted.last().target; }

  ScriptedServer scripted;
  TestAccounts dir{scripted.url()};  // only its temporary folder is used
  std::shared_ptr<API> api = std::make_shared<API>(scripted.url());
  std::shared_ptr<Store> store;
  std::shared_ptr<Messenger> messenger;
};

TEST_F(SyncCursorTest, EmptyAnswerAtZeroWritesNothing) {
  answerSync(200, R"({"messages":[],"next_cursor":0})");
  Counter updates;
  std::string before = fileText(store->path());
  engine(updates.callback())->tick();
  EXPECT_EQ(lastTarget(), "/v1/sync?after_id=0");
  EXPECT_EQ(fileText(store->path()), before);  // every save would seal anew
  EXPECT_EQ(updates.calls, 0);
}

TEST_F(SyncCursorTest, CursorOnlyRisesAndIsKeptInTheVault) {
  Counter updates;
  auto e = engine(updates.callback());
  struct Step {
    int status;
    const char* body;
    const char* expectTarget;
    std::int64_t cursor;
  };
  const Step steps[] = {
      // A skipped kind still moves the cursor past its id, even past next_cursor.
      {200, R"({"messages":[{"id":7,"kind":"typing","content":"x"}],"next_cursor":3})",
       "/v1/sync?after_id=0", 7},
      {200, R"({"messages":[],"next_cursor":5})", "/v1/sync?after_id=7", 7},
      {500, "", "/v1/sync?after_id=7", 7},
      {200, "not json", "/v1/sync?after_id=7", 7},
      // An envelope that does not decrypt is passed for good; a next_cursor
      // beyond the envelopes the answer carried is not taken, however far.
      {200, R"({"messages":[{"id":9,"kind":"msg","content":"garbage"}],"next_cursor":12})",
       "/v1/sync?after_id=7", 9},
      {200, R"({"messages":[],"next_cursor":12})", "/v1/sync?after_id=9", 9},
      {200, R"({"messages":[{"id":10,"kind":"typing"}],"next_cursor":9223372036854775807})",
       "/v1/sync?after_id=9", 10},
      // Elements without an id of 1 or more are no envelopes.
      {200, R"({"messages":[{},{"id":0},{"id":-4},null],"next_cursor":40})", "/v1/sync?after_id=10", 10},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    answerSync(s.status, s.body);
    e->tick();
    EXPECT_EQ(lastTarget(), s.expectTarget);
    EXPECT_EQ(e->currentCursor(), s.cursor);
    EXPECT_EQ(storedCursor(*store), s.cursor);
  }
  EXPECT_EQ(updates.calls, 0);

  // A new engine starts where the vault says; the vault's cursor is never lowered.
  auto next = engine();
  EXPECT_EQ(next->currentCursor(), 10);
  ASSERT_TRUE(store->Do([](Vault& v) {
    v.SyncCursor = 50;
    return Status{};
  }));
  answerSync(200, R"({"messages":[{"id":13,"kind":"typing"}],"next_cursor":13})");
  next->tick();
  EXPECT_EQ(next->currentCursor(), 13);
  EXPECT_EQ(storedCursor(*store), 50);
}

TEST_F(SyncCursorTest, StartPollsAtOnceAndStopWakesTheWait) {
  answerSync(200, R"({"messages":[],"next_cursor":0})");
  auto e = std::make_shared<SyncEngine>(api, messenger, store, SyncEngine::OnUpdate{}, std::chrono::hours(1));
  e->Start();
  ASSERT_TRUE(eventually([&] { return scripted.requests().size() == 1; }));
  e->Stop();  // would hang for an hour if the wait were not woken
  e->Stop();
  EXPECT_EQ(scripted.requests().size(), 1u);

  // A short interval keeps polling until stopped, with the same cursor after failures.
  answerSync(500, "");
  auto fast = std::make_shared<SyncEngine>(api, messenger, store, SyncEngine::OnUpdate{}, 5ms);
  fast->Start();
  ASSERT_TRUE(eventually([&] { return scripted.requests().size() >= 4; }));
  fast->Stop();
  auto count = scripted.requests().size();
  for (const auto& r : scripted.requests()) EXPECT_EQ(r.target, "/v1/sync?after_id=0");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(scripted.requests().size(), count);
}

// Closing the program must not wait out a stalled server's 45-s time-out: Stop
// aborts the poll's request, and nothing is asked of the server afterwards.
// Pages follow one another at once while the cursor moves; an answer that
// does not move it (the same envelope again, a far next_cursor) waits the
// interval, so no server can make the engine poll without pause.
TEST_F(SyncCursorTest, CatchUpFollowsTheCursorAndNeverSpins) {
  scripted.setHandler([](const testing::RecordedRequest& r) {
    const std::int64_t after = std::stoll(r.target.substr(r.target.find('=') + 1));
    if (after >= 5) return ScriptedReply{200, R"({"messages":[],"next_cursor":5})"};
    return ScriptedReply{200, R"({"messages":[{"id":)" + std::to_string(after + 1) + R"(,"kind":"typing"}]})"};
  });
  auto e = std::make_shared<SyncEngine>(api, messenger, store, SyncEngine::OnUpdate{}, std::chrono::hours(1));
  e->Start();
  // With an hour between polls, only catching up explains the pages after the first.
  ASSERT_TRUE(eventually([&] { return scripted.requests().size() >= 6; }));
  std::this_thread::sleep_for(300ms);
  e->Stop();
  std::vector<std::string> targets;
  for (const auto& r : scripted.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/sync?after_id=0", "/v1/sync?after_id=1", "/v1/sync?after_id=2",
                                               "/v1/sync?after_id=3", "/v1/sync?after_id=4", "/v1/sync?after_id=5"}));

  for (const char* stuck : {R"({"messages":[{"id":5,"kind":"typing"}],"next_cursor":5})",
                            R"({"messages":[{"id":3,"kind":"typing"}],"next_cursor":9223372036854775807})"}) {
    SCOPED_TRACE(stuck);
    ScriptedServer server;
    server.setReply("GET", "/v1/sync", ScriptedReply{200, stuck});
    auto spinning = std::make_shared<SyncEngine>(std::make_shared<API>(server.url()), messenger, store,
                                                 SyncEngine::OnUpdate{}, 100ms);
    spinning->Start();
    std::this_thread::sleep_for(500ms);
    spinning->Stop();
    // One poll at once and one per 100 ms: about six, never hundreds.
    EXPECT_LE(server.requests().size(), 8u);
    EXPECT_EQ(spinning->currentCursor(), 5);
  }
}

TEST_F(SyncCursorTest, StopAbortsAPollStuckOnASilentServer) {
  RawServer silent("", RawServer::After::Hold);
  auto stalled = std::make_shared<API>(silent.url());
  auto e = std::make_shared<SyncEngine>(stalled, messenger, store, SyncEngine::OnUpdate{}, 10ms);
  e->Start();
  ASSERT_TRUE(eventually([&] { return silent.connections() == 1; }));

  auto stopping = std::async(std::launch::async, [&] { e->Stop(); });
  EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready) << "Stop waited for the request";
  stopping.get();
  e->tick();
  EXPECT_EQ(silent.connections(), 1);
  EXPECT_FALSE(stalled->cancelled());  // the client itself goes on serving others
}

// The window learns of reachability changes only, never of every poll; an
// error answer is still the server answering, and a cancelled poll says nothing.
TEST_F(SyncCursorTest, ReachabilityIsToldOnChangeOnly) {
  std::string gone;
  {
    ScriptedServer closed;
    gone = closed.url();
  }
  auto e = engine();
  std::vector<bool> told;
  e->setOnReach([&](bool reached) { told.push_back(reached); });
  const struct {
    std::string base;
    int status;
    const char* body;
    std::vector<bool> told;
  } polls[] = {
      {scripted.url(), 200, R"({"messages":[],"next_cursor":0})", {true}},
      {scripted.url(), 500, "", {true}},
      {gone, 200, "", {true, false}},
      {gone, 200, "", {true, false}},
      {scripted.url(), 200, "not json", {true, false}},  // a body not the server's is no answer
      {scripted.url(), 401, R"({"error":"unauthorized"})", {true, false, true}},
  };
  for (const auto& p : polls) {
    SCOPED_TRACE(p.base + " " + std::to_string(p.status) + " " + p.body);
    api->setBase(p.base);
    answerSync(p.status, p.body);
    e->tick();
    EXPECT_EQ(told, p.told);
  }
  // A client cancelled on sign-out fails its requests without asking anyone.
  api->cancel();
  e->tick();
  EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
}

TEST_F(SyncCursorTest, PeerLoginLookupAndCache) {
  auto e = engine();
  EXPECT_EQ(e->peerLogin(""), "");
  EXPECT_TRUE(scripted.requests().empty());

  scripted.setReply("GET", "/v1/me", ScriptedReply{200, R"({"login":"bob"})"});
  EXPECT_EQ(e->peerLogin("u b/1"), "bob");
  EXPECT_EQ(lastTarget(), "/v1/me?uid=u+b%2F1");
  EXPECT_EQ(e->peerLogin("u b/1"), "bob");
  EXPECT_EQ(scripted.requests().size(), 1u);

  // An empty or failed answer falls back to the conversation list; the last match wins.
  scripted.setReply("GET", "/v1/me", ScriptedReply{200, R"({"login":""})"});
  scripted.setReply("GET", "/v1/conversations", ScriptedReply{200, R"({"conversations":[
        {"id":"c1","peers":[{"uid":"u2","login":"first"},{"uid":"u3","login":"x"}]},
        {"id":"c2","peers":[{"uid":"u2","login":"second"}]}]})"});
  EXPECT_EQ(e->peerLogin("u2"), "second");
  scripted.setReply("GET", "/v1/me", ScriptedReply{404, ""});
  scripted.setReply("GET", "/v1/conversations", ScriptedReply{500, ""});
  EXPECT_EQ(e->peerLogin("u9"), "");
  auto count = scripted.requests().size();
  EXPECT_EQ(e->peerLogin("u9"), "");  // an empty login is cached too
  EXPECT_EQ(scripted.requests().size(), count);
}

TEST_F(SyncTest, OnlyTheAuthorEditsAMessage) {
  // Bob's phone is another device of his account; what it sends reaches his
  // desktop through sync as someone else's message, but its author is Bob.
  TestAccount& phone = accounts.addDevice(*bob, 3);
  auto engine = engineFor(*bob);
  ASSERT_TRUE(engine->handleEnvelope(record(phone, *bob, payloadText("с телефона", 0, 0, 0), 10)));
  ASSERT_TRUE(engine->handleEnvelope(record(*alice, *bob, payloadText("от Алисы", 0, 0, 0), 11)));
  ASSERT_TRUE(bob->store->Do([&](Vault& v) {
    // A peer's message kept before senders were recorded.
    v.Chats[conv].Messages.push_back(Message{.Seq = 12, .Kind = "text", .Body = "старое"});
    return Status{};
  }));
  auto chat = chatIn(*bob, conv);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->Messages.size(), 3u);
  EXPECT_EQ(chat->Messages[0].Sender, bob->uid);
  EXPECT_EQ(chat->Messages[1].Sender, alice->uid);

  struct Case {
    const char* name;
    TestAccount* editor;
    std::int64_t seq;
    bool applied;
  };
  const Case cases[] = {
      {"the peer, the account's message from another device", alice, 10, false},
      {"the account's other device, its own message", &phone, 10, true},
      {"the account, the peer's message", &phone, 11, false},
      {"the peer, its own message", alice, 11, true},
      {"the account, an old message of the peer", &phone, 12, false},
      {"the peer, its old message", alice, 12, true},
  };
  std::int64_t seq = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t at = static_cast<std::size_t>(c.seq - 10);
    std::string before = chatIn(*bob, conv)->Messages[at].Body;
    std::string body = "правка " + std::to_string(seq);
    auto edit = bytesOf(nlohmann::json{{"ty", "edit"}, {"seq", c.seq}, {"body", body}}.dump());
    EXPECT_TRUE(engine->handleEnvelope(record(*c.editor, *bob, edit, ++seq)));
    EXPECT_EQ(chatIn(*bob, conv)->Messages[at].Body, c.applied ? body : before);
  }
}

// An answer far beyond the client's answer limit, made of envelopes too
// large to keep, still yields every envelope's id: each leaves a notice, the
// cursor moves past them all, and the server counts as reached.
TEST_F(SyncCursorTest, OversizedEnvelopesAreSteppedOverWithANotice) {
  constexpr int kBig = 22;  // 22 texts of 3 MiB: past the 64 MiB an answer may take
  std::string body = R"({"messages":[)";
  for (int id = 1; id <= kBig; ++id) {
    body += R"({"id":)" + std::to_string(id) + R"(,"conv":"c-big","seq":)" + std::to_string(id) +
            R"(,"sender":"u-peer","kind":"msg","content":")" + std::string(3u << 20, 'x') + R"("},)";
  }
  body += R"({"id":23,"conv":"c-big","seq":23,"sender":"u-peer","kind":"typing","content":"x"}],"next_cursor":23})";
  ASSERT_GT(body.size(), API::kBodyLimit);
  answerSync(200, body);
  scripted.setReply("GET", "/v1/me", ScriptedReply{200, R"({"uid":"u-peer","login":"bob"})"});
  std::vector<bool> reach;
  Counter updates;
  auto e = engine(updates.callback());
  e->setOnReach([&](bool reached) { reach.push_back(reached); });
  EXPECT_TRUE(e->tick());
  EXPECT_EQ(e->currentCursor(), 23);
  EXPECT_EQ(reach, std::vector<bool>{true});
  std::optional<Chat> chat;
  store->View([&](const Vault& v) {
    if (auto it = v.Chats.find("c-big"); it != v.Chats.end()) chat = it->second;
  });
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->PeerUID, "u-peer");
  EXPECT_EQ(chat->PeerLogin, "bob");
  ASSERT_EQ(chat->Messages.size(), static_cast<std::size_t>(kBig));
  for (const Message& m : chat->Messages) {
    EXPECT_EQ(m.Kind, "notice");
    EXPECT_EQ(m.Body, "сообщение от @bob слишком большое, оно не сохранено");
  }
  EXPECT_EQ(updates.named(), ChangedChats{"c-big"});
}

// 16 MB of empty records, as a list in the answer or as the answer itself,
// is read without building a tree of it: the process's peak memory grows by
// far less than such a tree would take (well over a gigabyte).
TEST_F(SyncCursorTest, AnAnswerOfEmptyRecordsCostsLittleMemory) {
  auto peakKB = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  std::string records;
  records.reserve(16u << 20);
  while (records.size() < (16u << 20)) records += "{},";
  records += "{}";
  auto e = engine();
  for (const std::string& body : {R"({"messages":[)" + records + "]}", "[" + records + "]"}) {
    answerSync(200, body);
    const long before = peakKB();
    e->tick();
    EXPECT_LT(peakKB() - before, 400L * 1024) << "kB more at the peak";
    EXPECT_EQ(e->currentCursor(), 0);
  }
}

// Expiry does not wait for a poll: with the server silent and a poll stuck
// on it, a message whose time ran out still leaves the vault within seconds.
TEST_F(SyncCursorTest, ExpiryRunsWhileAPollHangs) {
  RawServer silent("", RawServer::After::Hold);
  const std::int64_t soon = nowMs() + 300;
  ASSERT_TRUE(store->Do([&](Vault& v) {
    Chat& chat = v.Chats["c-1"];
    chat.Conv = "c-1";
    chat.Messages.push_back(Message{.Seq = 1, .Kind = "text", .Body = "исчезнет", .ExpiresAt = soon});
    chat.Messages.push_back(Message{.Seq = 2, .Kind = "text", .Body = "остаётся"});
    return Status{};
  }));
  Counter updates;
  auto e = std::make_shared<SyncEngine>(std::make_shared<API>(silent.url()), messenger, store,
                                        updates.callback(), 10ms);
  e->Start();
  ASSERT_TRUE(eventually([&] { return silent.connections() == 1; }));
  ASSERT_TRUE(eventually([&] { return updates.calls > 0; }));
  EXPECT_EQ(silent.connections(), 1) << "the poll is still waiting on the server";
  auto reopened = OpenVault(store->path(), "pw");
  ASSERT_TRUE(reopened);
  (*reopened)->View([](const Vault& v) {
    ASSERT_EQ(v.Chats.at("c-1").Messages.size(), 1u);
    EXPECT_EQ(v.Chats.at("c-1").Messages[0].Body, "остаётся");
  });
  EXPECT_EQ(updates.named(), ChangedChats{"c-1"});
  e->Stop();
}

// Held envelopes are bounded in age and number; what falls out of the bound
// is told in its chat, the oldest first.
TEST_F(SyncCursorTest, HeldEnvelopesAreBoundedWithANotice) {
  answerSync(200, R"({"messages":[],"next_cursor":0})");
  scripted.setReply("GET", "/v1/me", ScriptedReply{200, R"({"login":"bob"})"});
  const std::int64_t now = nowMs();
  ASSERT_TRUE(store->Do([&](Vault& v) {
    v.Held.push_back(HeldEnvelope{.ID = 5, .Conv = "c-old", .Seq = 3, .Sender = "u-peer", .Kind = "msg",
                                  .Content = "{}", .HeldAt = now - SyncEngine::kHoldFor - 1000});
    for (std::int64_t id = 100; id < 100 + static_cast<std::int64_t>(SyncEngine::kMostHeld) + 1; ++id) {
      v.Held.push_back(HeldEnvelope{.ID = id, .Conv = "c-many", .Seq = id, .Sender = "u-peer", .Kind = "msg",
                                    .Content = "{}", .HeldAt = now});
    }
    return Status{};
  }));
  Counter updates;
  engine(updates.callback())->tick();
  auto reopened = OpenVault(store->path(), "pw");
  ASSERT_TRUE(reopened);
  (*reopened)->View([&](const Vault& v) {
    ASSERT_EQ(v.Held.size(), SyncEngine::kMostHeld);
    EXPECT_EQ(v.Held.front().ID, 101);
    for (const char* conv : {"c-old", "c-many"}) {
      SCOPED_TRACE(conv);
      ASSERT_TRUE(v.Chats.contains(conv));
      const Chat& chat = v.Chats.at(conv);
      ASSERT_EQ(chat.Messages.size(), 1u);
      EXPECT_EQ(chat.Messages[0].Kind, "notice");
      EXPECT_EQ(chat.Messages[0].Body, "не удалось расшифровать сообщение от @bob");
      EXPECT_EQ(chat.Unread, 1);
    }
    EXPECT_EQ(v.Chats.at("c-old").Messages[0].Seq, 3);
    EXPECT_EQ(v.Chats.at("c-many").Messages[0].Seq, 100);
  });
  EXPECT_EQ(updates.named(), (ChangedChats{"c-many", "c-old"}));
}

}  // namespace
}  // namespace zivra

namespace zivra {
namespace {

// What the vault file is on disk: a save writes a new file and renames it
// over the old one, so any save changes the inode or the modification time.
struct FileStamp {
  ino_t inode = 0;
  timespec modified{};
  std::string text;
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && text == o.text;
  }
};

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw Failure("no vault file at " + path);
  return FileStamp{st.st_ino, st.st_mtim, fileText(path) + fileText(vaultJournalPath(path))};
}

TEST_F(SyncTest, PollsThatBringNothingWriteNothing) {
  auto engine = engineFor(*alice);
  postText(*bob, *alice, "одно");
  engine->tick();
  ASSERT_EQ(chatIn(*alice, conv)->Messages.size(), 1u);
  const FileStamp before = stampOf(alice->store->path());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(engine->tick());
  EXPECT_TRUE(stampOf(alice->store->path()) == before) << "an idle poll rewrote the vault";

  // Then one message: one poll applies it and saves.
  postText(*bob, *alice, "второе");
  EXPECT_TRUE(engine->tick());
  EXPECT_FALSE(stampOf(alice->store->path()) == before);
  EXPECT_EQ(chatIn(*alice, conv)->Messages.size(), 2u);
}

TEST_F(SyncTest, HistoryFetchSavesOnceAndNotAtAllWhenNothingIsNew) {
  auto engine = engineFor(*alice);
  for (int i = 0; i < 3; ++i) postText(*bob, *alice, "история " + std::to_string(i));
  const Connection refs{.store = alice->store, .api = alice->api, .msg = alice->messenger, .sync = engine};
  ASSERT_TRUE(fetchLatest(refs, conv));
  ASSERT_EQ(chatIn(*alice, conv)->Messages.size(), 3u);
  // The file holds the three: a new vault opened from it sees them.
  auto reopened = OpenVault(alice->store->path(), "vault-password");
  ASSERT_TRUE(reopened) << reopened.error().text;
  std::size_t kept = 0;
  (*reopened)->View([&](const Vault& v) { kept = v.Chats.at(conv).Messages.size(); });
  EXPECT_EQ(kept, 3u);

  const FileStamp before = stampOf(alice->store->path());
  ASSERT_TRUE(fetchLatest(refs, conv));  // the same envelopes: nothing opens again
  EXPECT_TRUE(stampOf(alice->store->path()) == before);
}

// Every message Bob queued is in Alice's vault once, however often a
// catching-up program of hers was killed: a poll's changes and its cursor
// reach the file together or not at all.
TEST_F(SyncTest, CatchUpKilledAtRandomMomentsLosesNoMessage) {
  constexpr int kRounds = 20;
  constexpr int kPerRound = 30;
  const std::string path = alice->store->path();
  const std::string token = [&] {
    std::string t;
    alice->store->View([&](const Vault& v) { t = v.Token; });
    return t;
  }();
  std::mt19937 rng(20261217);
  int killed = 0;
  int next = 0;
  // Each round queues more messages, then starts a program that opens the
  // vault and catches up, and kills it a random moment after it is ready.
  auto catchUp = [&](bool kill) {
    int ready[2];
    if (pipe(ready) != 0) throw Failure("pipe");
    pid_t child = fork();
    if (child < 0) throw Failure("fork");
    if (child == 0) {
      close(ready[0]);
      auto store = OpenVault(path, "vault-password");
      if (!store) _exit(2);
      auto api = std::make_shared<API>(url());
      api->setToken(token);
      auto engine = std::make_shared<SyncEngine>(api, std::make_shared<Messenger>(api, *store), *store, SyncEngine::OnUpdate{});
      if (write(ready[1], "r", 1) != 1) _exit(3);
      while (engine->tick()) {
      }
      _exit(0);
    }
    close(ready[1]);
    char got = 0;
    const bool childReady = read(ready[0], &got, 1) == 1;
    close(ready[0]);
    if (kill && childReady) {
      usleep(rng() % 12000);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++killed;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failure("the catching-up child failed");
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) postText(*bob, *alice, "m" + std::to_string(next++));
    catchUp(/*kill=*/true);
  }
  catchUp(/*kill=*/false);
  EXPECT_GT(killed, kRounds / 2) << "too few kills landed while catching up";

  auto opened = OpenVault(path, "vault-password");
  ASSERT_TRUE(opened) << opened.error().text;
  std::map<std::string, int> seen;
  (*opened)->View([&](const Vault& v) {
    for (const Message& m : v.Chats.at(conv).Messages) ++seen[m.Body];
  });
  for (int i = 0; i < next; ++i) {
    EXPECT_EQ(seen["m" + std::to_string(i)], 1) << "message m" << i;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(next));
}

}  // namespace
}  // namespace zivra
