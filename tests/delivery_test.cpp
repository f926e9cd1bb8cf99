// Delivery on a bad day, between two signed-in bridges on the dev server with
// a fault-injecting proxy between them and it: the first post of a new
// session lost, an answer lost after the server stored the message, a peer
// that reinstalls with envelopes still queued, and an envelope that reaches
// the peer before the one that starts its session. The tests drive the
// bridges through the page's own calls (only the out-of-order envelopes are
// sealed and posted by hand) and then check that every message shows at its
// receiver once and readable, and at its sender once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/quicklogin.h"
#include "eventually.h"
#include "fault_proxy.h"
#include "protocol/payload.h"
#include "rpc_json.h"
#include "server/api.h"
#include "shared_devserver.h"
#include "small_disk.h"
#include "temp_dir.h"

namespace zivra {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::dataOf;
using testing::eventually;
using testing::FaultAction;
using testing::FaultProxy;
using testing::ProxiedRequest;
using testing::TempDir;

constexpr const char* kPassword = "correct horse";

// One install of the program: a bridge over a vault folder of its own.
struct User {
  std::string login;
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>("zivra-delivery");
  std::unique_ptr<Bridge> bridge;

  std::string call(const std::string& method, const std::vector<std::string>& args = {}) {
    return bridge->call(method, args);
  }
  std::string vaultPath() const { return dir->file("state.bin"); }

  // How many times a text with this body shows in the chat.
  int shown(const std::string& conv, const std::string& body) const {
    int n = 0;
    bridge->store()->View([&](const Vault& v) {
      if (auto it = v.Chats.find(conv); it != v.Chats.end()) {
        for (const Message& m : it->second.Messages) n += m.Kind == "text" && m.Body == body;
      }
    });
    return n;
  }
  // The notices of every chat: envelopes the program could not read.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    bridge->store()->View([&](const Vault& v) {
      for (const auto& [conv, chat] : v.Chats) {
        for (const Message& m : chat.Messages) {
          if (m.Kind == "notice") out.push_back(m.Body);
        }
      }
    });
    return out;
  }
  std::int64_t cursor() const {
    std::int64_t c = 0;
    bridge->store()->View([&](const Vault& v) { c = v.SyncCursor; });
    return c;
  }
  // The sender's own history as the page reads it (from the vault).
  json history(const std::string& conv) { return dataOf(call("phoneHistory", {conv})); }
};

// The history entries with this body.
std::vector<json> entries(const json& history, const std::string& body) {
  std::vector<json> out;
  for (const json& m : history) {
    if (m.value("body", "") == body) out.push_back(m);
  }
  return out;
}

class DeliveryTest : public testing::SharedDevServerTest {
 protected:
  void SetUp() override { proxy = std::make_unique<FaultProxy>(server->port()); }

  // Registers through quick sign-in behind the proxy (the shared one unless
  // told), as the page does.
  std::unique_ptr<User> signUp(const std::string& name, const FaultProxy* via = nullptr) {
    static int counter = 0;
    auto user = std::make_unique<User>();
    user->login = "dl" + name + std::to_string(++counter);
    user->bridge = std::make_unique<Bridge>(user->vaultPath(), (via ? via : proxy.get())->url());
    dataOf(user->call("quickLogin", {user->login, kPassword, "", "register"}));
    return user;
  }

  // The same account on a fresh install: a new vault, new keys.
  std::unique_ptr<User> reinstall(const std::string& login) {
    auto user = std::make_unique<User>();
    user->login = login;
    user->bridge = std::make_unique<Bridge>(user->vaultPath(), proxy->url());
    dataOf(user->call("quickLogin", {login, kPassword, "", ""}));
    return user;
  }

  // The program started again over the same vault, as at the next start.
  static void restart(User& user) {
    user.bridge.reset();
    user.bridge = std::make_unique<Bridge>(user.vaultPath());
    ASSERT_TRUE(resumeSignIn(*user.bridge));
  }

  // Sends a last text and waits until the peer shows it: the peer's engine
  // handles envelopes in order, so everything sent before has been handled.
  static void settle(User& from, User& to, const std::string& conv) {
    static int marker = 0;
    const std::string id = "settled-" + std::to_string(++marker);
    const std::string body = "settled " + id;
    dataOf(from.call("send", {conv, body, id}));
    ASSERT_TRUE(eventually([&] { return to.shown(conv, body) == 1; })) << body;
  }

  // A message the sender's history keeps as sent but unconfirmed is sent
  // again with its id, and one that failed outright is sent anew with the
  // same id, as the page's "Повторить" does.
  static void retryUnsent(User& user, const std::string& conv, const std::string& body,
                          const std::string& cid) {
    const auto kept = entries(user.history(conv), body);
    if (kept.empty()) {
      dataOf(user.call("send", {conv, body, cid}));
    } else if (kept[0].value("unconfirmed", false)) {
      dataOf(user.call("resend", {conv, cid}));
    }
  }

  static void expectShownOnce(User& sender, User& receiver, const std::string& conv,
                              const std::vector<std::string>& bodies) {
    const json history = sender.history(conv);
    for (const std::string& body : bodies) {
      EXPECT_EQ(receiver.shown(conv, body), 1) << body;
      const auto kept = entries(history, body);
      ASSERT_EQ(kept.size(), 1u) << body;
      EXPECT_FALSE(kept[0].value("unconfirmed", false)) << body;
    }
  }

  std::unique_ptr<FaultProxy> proxy;  // outlives the users, who talk through it
};

TEST_F(DeliveryTest, LostFirstPostOfANewSessionLeavesTheNextOnesReadable) {
  for (const FaultAction lost : {FaultAction::refuse(), FaultAction::status503()}) {
    SCOPED_TRACE(lost.kind == FaultAction::Kind::Refuse ? "refused" : "503");
    proxy = std::make_unique<FaultProxy>(server->port(), testing::firstMessagePost(lost));
    auto alice = signUp("alice");
    auto bob = signUp("bob");
    const std::string conv = dataOf(alice->call("startChat", {bob->login}))["conv"];

    (void)alice->call("send", {conv, "first", "cid-first"});  // never reaches the server
    EXPECT_EQ(proxy->counts().refused + proxy->counts().unavailable, 1u);
    dataOf(alice->call("send", {conv, "second", "cid-second"}));
    dataOf(alice->call("send", {conv, "third", "cid-third"}));
    ASSERT_TRUE(eventually([&] { return bob->shown(conv, "second") == 1 && bob->shown(conv, "third") == 1; }));

    retryUnsent(*alice, conv, "first", "cid-first");
    settle(*alice, *bob, conv);
    expectShownOnce(*alice, *bob, conv, {"first", "second", "third"});
    EXPECT_EQ(bob->notices(), std::vector<std::string>{});
  }
}

TEST_F(DeliveryTest, ALostAnswerThenResendShowsTheMessageOnceOnBothSides) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const std::string conv = dataOf(alice->call("startChat", {bob->login}))["conv"];
  proxy->setRule(testing::nthRequest("POST", "/v1/conversations/*/messages", 2, FaultAction::loseAnswer()));

  dataOf(alice->call("send", {conv, "one", "cid-one"}));
  (void)alice->call("send", {conv, "two", "cid-two"});  // stored by the server, answer lost
  ASSERT_EQ(proxy->counts().lostAnswers, 1u);
  ASSERT_TRUE(eventually([&] { return bob->shown(conv, "two") == 1; }));

  // The page must not call it failed: it waits in the outbox, which may have
  // sent it again by now (after an answered poll), and the page's resend
  // comes on top.
  const auto kept = entries(alice->history(conv), "two");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].value("cid", ""), "cid-two");
  dataOf(alice->call("resend", {conv, "cid-two"}));

  settle(*alice, *bob, conv);
  expectShownOnce(*alice, *bob, conv, {"one", "two"});
  EXPECT_EQ(bob->notices(), std::vector<std::string>{});
}

// The sender's vault on a small disk that fills up: a send whose state
// cannot be saved first is refused and nothing of it leaves; nothing told
// sent is lost across a restart, and the peer reads everything told sent,
// the messages after the full disk included (no message key spent twice).
TEST_F(DeliveryTest, AFullDiskRefusesSendsAndLosesNothingToldSent) {
  testing::SmallDisk disk(4u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  auto bob = signUp("bob");
  User alice;
  alice.login = bob->login + "full";
  alice.bridge = std::make_unique<Bridge>(disk.file("state.bin"), proxy->url());
  dataOf(alice.call("quickLogin", {alice.login, kPassword, "", "register"}));
  const std::string conv = dataOf(alice.call("startChat", {bob->login}))["conv"];
  dataOf(alice.call("send", {conv, "before", "cid-before"}));

  disk.fill();
  for (const char* body : {"refused 1", "refused 2"}) {
    const std::string refused = testing::errorOf(alice.call("send", {conv, body}));
    EXPECT_TRUE(refused.starts_with("не удалось сохранить данные: ")) << refused;
    EXPECT_NE(refused.find("нет места на диске"), std::string::npos) << refused;
  }
  disk.drain();
  dataOf(alice.call("send", {conv, "after", "cid-after"}));

  alice.bridge.reset();
  alice.bridge = std::make_unique<Bridge>(disk.file("state.bin"));
  ASSERT_TRUE(resumeSignIn(*alice.bridge));
  settle(alice, *bob, conv);
  expectShownOnce(alice, *bob, conv, {"before", "after"});
  for (const char* body : {"refused 1", "refused 2"}) {
    EXPECT_EQ(bob->shown(conv, body), 0) << body;
    EXPECT_EQ(alice.shown(conv, body), 0) << body;
  }
  EXPECT_EQ(bob->notices(), std::vector<std::string>{});
}

TEST_F(DeliveryTest, APeerThatReinstallsLosesNothingInFlight) {
  // Alice talks through a proxy of her own, so her polls alone can be held back.
  std::atomic<bool> blind{false};
  FaultProxy aliceProxy(server->port(), [&](const ProxiedRequest& r) {
    return blind && r.method == "GET" && r.path == "/v1/sync" ? FaultAction::refuse() : FaultAction::forward();
  });
  auto alice = signUp("alice", &aliceProxy);
  auto bob = signUp("bob");
  const std::string conv = dataOf(alice->call("startChat", {bob->login}))["conv"];
  dataOf(alice->call("send", {conv, "hello bob"}));
  ASSERT_TRUE(eventually([&] { return bob->shown(conv, "hello bob") == 1; }));
  dataOf(bob->call("send", {conv, "hello alice"}));
  ASSERT_TRUE(eventually([&] { return alice->shown(conv, "hello alice") == 1; }));

  // Alice's program is closed while Bob's old install writes to her, and
  // stays blind to them (no sync gets through) until she has written to the
  // new install: the old session's envelopes are still on the server then.
  blind = true;
  alice->bridge.reset();
  dataOf(bob->call("send", {conv, "from the old install 1"}));
  dataOf(bob->call("send", {conv, "from the old install 2"}));
  const std::string bobLogin = bob->login;
  bob.reset();
  auto newBob = reinstall(bobLogin);

  restart(*alice);
  dataOf(alice->call("send", {conv, "to the new install"}));
  ASSERT_TRUE(eventually([&] { return newBob->shown(conv, "to the new install") == 1; }));
  blind = false;
  ASSERT_TRUE(eventually([&] { return alice->shown(conv, "from the old install 2") == 1; }));
  dataOf(newBob->call("send", {conv, "from the new install"}));
  ASSERT_TRUE(eventually([&] { return alice->shown(conv, "from the new install") == 1; }));

  for (const char* body : {"hello alice", "from the old install 1", "from the old install 2"}) {
    EXPECT_EQ(alice->shown(conv, body), 1) << body;
  }
  EXPECT_EQ(alice->notices(), std::vector<std::string>{});
  settle(*alice, *newBob, conv);
  EXPECT_EQ(newBob->shown(conv, "to the new install"), 1);
}

// As sealed, the early envelope repeats the session's key agreement; as an
// ordinary message (what a sender sends once it stops repeating it) it can
// only wait for the first, and must wait across a restart of the receiver.
TEST_F(DeliveryTest, AnEnvelopePostedBeforeItsSessionsFirstShowsOnceTheFirstArrives) {
  for (const bool ordinary : {false, true}) {
    SCOPED_TRACE(ordinary ? "ordinary message" : "as sealed");
    auto alice = signUp("alice");
    auto bob = signUp("bob");
    const std::string conv = dataOf(alice->call("startChat", {bob->login}))["conv"];
    std::string bobUID;
    alice->bridge->store()->View([&](const Vault& v) { bobUID = v.Chats.at(conv).PeerUID; });

    // Two texts sealed in order on a new session, posted the other way round,
    // with Bob's engine given time to meet the second alone.
    const Connection c = alice->bridge->connection();
    const auto sealed = [&](const std::string& body) {
      auto envelopes = c.msg->encryptFor(bobUID, payloadText(body, 0, nowMs(), 0));
      EXPECT_TRUE(envelopes);
      return envelopes ? *envelopes : std::map<std::string, std::string>{};
    };
    const auto first = sealed("sealed first");
    auto second = sealed("sealed second");
    if (ordinary) {
      for (auto& [device, text] : second) {
        auto envelope = nlohmann::ordered_json::parse(text);
        envelope["t"] = "msg";
        text = envelope.dump();
      }
    }
    const std::int64_t before = bob->cursor();
    ASSERT_TRUE(c.api->send(conv, "msg", second, 0));
    for (int i = 0; i < 100 && bob->cursor() == before; ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(500ms);
    if (ordinary) restart(*bob);
    ASSERT_TRUE(c.api->send(conv, "msg", first, 0));

    ASSERT_TRUE(eventually([&] {
      return bob->shown(conv, "sealed first") == 1 && bob->shown(conv, "sealed second") == 1;
    }));
    settle(*alice, *bob, conv);
    EXPECT_EQ(bob->shown(conv, "sealed first"), 1);
    EXPECT_EQ(bob->shown(conv, "sealed second"), 1);
    EXPECT_EQ(bob->notices(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zivra
