// The account and vault operations through the dispatcher, against the dev
// server: creating and unlocking the vault, signing in and registering, the
// same device kept and another account started over, one-time keys topped
// up, the error texts, signing out, the "sync" event that reaches the window,
// and how many attachment downloads run at once.
#include "bridge/bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "bridge/account.h"
#include "bridge/chats.h"
#include "crypto/crypto_prims.h"
#include "devserver_process.h"
#include "eventually.h"
#include "protocol/payload.h"
#include "raw_server.h"
#include "rpc_json.h"
#include "scripted_server.h"
#include "shared_devserver.h"
#include "small_disk.h"
#include "temp_dir.h"

namespace zivra {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::dataOf;
using testing::errorOf;
using testing::eventually;
using testing::fileText;
using testing::TempDir;

// A window that runs dispatched routines at once and keeps every event.
class RecordingWindow : public WebView {
 public:
  struct Emitted {
    std::string name;
    std::string payload;
  };
  void Dispatch(std::function<void()> f) override { f(); }
  void Eval(const std::string&) override {}
  void Emit(const std::string& name, const std::string& payloadJSON) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, payloadJSON});
  }
  std::vector<Emitted> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Emitted> events_;
};

constexpr const char* kPassword = "correct horse";
constexpr const char* kUnreachable = "http://127.0.0.1:1";

class BridgeTest : public testing::SharedDevServerTest {
 protected:
  static std::string newLogin(const std::string& name) {
    static int counter = 0;
    return name + std::to_string(++counter);
  }

  // A bridge whose vault was created and whose account was registered.
  std::unique_ptr<Bridge> created(const std::string& login) {
    auto bridge = std::make_unique<Bridge>(vault);
    dataOf(bridge->call("createVault", {"vaultpw", url(), login, kPassword, ""}));
    return bridge;
  }

  static Vault vaultOf(const Bridge& bridge) {
    Vault out;
    bridge.store()->View([&](const Vault& v) { out = v; });
    return out;
  }

  // Sends a text from the peer to the account with `uid`; the conversation.
  static std::string sendTo(testing::TestAccount& peer, const std::string& uid, const std::string& text) {
    auto conv = peer.api->openDirect(uid);
    if (!conv) throw Failure(conv.error().text);
    auto envelopes = peer.messenger->encryptFor(uid, payloadText(text, 0, nowMs(), 0));
    if (!envelopes) throw Failure(envelopes.error().text);
    if (auto sent = peer.api->send(*conv, "msg", *envelopes, 0); !sent) throw Failure(sent.error().text);
    return *conv;
  }

  TempDir dir{"zivra-bridge"};
  const std::string vault = dir.file("state.bin");
};

TEST_F(BridgeTest, CreateVaultRegistersWithoutStartingSync) {
  const std::string login = newLogin("create");
  auto bridge = created(login);
  EXPECT_EQ(bridge->syncEngine(), nullptr);
  EXPECT_TRUE(fs::exists(vault));

  const Vault v = vaultOf(*bridge);
  EXPECT_EQ(dataOf(bridge->call("me", {})),
            json({{"login", login}, {"server", url()}, {"uid", v.UID}}));
  EXPECT_EQ(v.Device, 2);
  EXPECT_FALSE(v.Token.empty());
  ASSERT_TRUE(v.Keys.has_value());
  ASSERT_FALSE(v.OTKs.empty());
  EXPECT_LE(v.OTKs.size(), 50u);

  // What a peer is handed is exactly what the vault keeps.
  testing::TestAccounts peers(url());
  auto& peer = peers.create("peer");
  auto bundles = peer.api->fetchBundles(v.UID);
  ASSERT_TRUE(bundles) << bundles.error().text;
  ASSERT_EQ(bundles->size(), 1u);
  const PreKeyBundle& b = bundles->front();
  EXPECT_EQ(b.DeviceID, 2);
  EXPECT_EQ(b.IdentityKey, v.Keys->IdentityPub);
  ASSERT_TRUE(b.OneTimeKey.has_value());
  ASSERT_TRUE(v.OTKs.contains(b.OneTimeKeyID));
  EXPECT_EQ(*b.OneTimeKey, publicFromPrivate(v.OTKs.at(b.OneTimeKeyID)));

  EXPECT_EQ(errorOf(bridge->call("createVault", {"vaultpw", url(), newLogin("x"), kPassword, ""})),
            "хранилище уже создано");
}

TEST_F(BridgeTest, ErrorTextsOfTheAccountOperations) {
  Bridge bridge(vault);
  // Without a vault.
  EXPECT_EQ(errorOf(bridge.call("createVault", {"12345", url(), "abc", kPassword})),
            "пароль хранилища — минимум 6 символов");
  EXPECT_FALSE(fs::exists(vault));
  for (const char* method : {"login", "register"}) {
    EXPECT_EQ(errorOf(bridge.call(method, {url(), "abc", kPassword})), "хранилище не открыто");
  }
  EXPECT_EQ(errorOf(bridge.call("logout", {})), "хранилище не открыто");

  // A refused login leaves the new vault open and on disk.
  EXPECT_EQ(errorOf(bridge.call("createVault", {"vaultpw", url(), "ab", kPassword})),
            "логин: от 3 до 32 символов");
  EXPECT_TRUE(fs::exists(vault));

  const std::string tooLong(33, 'a');
  const struct {
    std::string method, server, login, password, want;
  } cases[] = {
      {"register", url(), "ab", kPassword, "логин: от 3 до 32 символов"},
      {"register", url(), tooLong, kPassword, "логин: от 3 до 32 символов"},
      {"register", url(), "Alice", kPassword, "логин: только латиница в нижнем регистре, цифры и _"},
      {"login", url(), "bad-name", kPassword, "логин: только латиница в нижнем регистре, цифры и _"},
      // Checked before any request: the server is not even reachable.
      {"register", kUnreachable, "short_pw", "123456789", "пароль аккаунта — минимум 10 символов"},
      // No minimum at sign-in: the server answers.
      {"login", url(), newLogin("nobody"), "123456789", "неверный логин или пароль"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(bridge.call(c.method, {c.server, c.login, c.password, ""})), c.want)
        << c.method << " " << c.login;
  }
  EXPECT_EQ(bridge.api(), nullptr);

  // 32 characters is still a login.
  std::string longest = newLogin("l");
  longest += std::string(32 - longest.size(), '_');
  EXPECT_EQ(dataOf(bridge.call("register", {url(), longest, kPassword, ""})),
            json({{"login", longest}}));
  EXPECT_NE(bridge.syncEngine(), nullptr);
}

TEST_F(BridgeTest, FailedSignInLeavesTheVaultAsItWas) {
  const std::string login = newLogin("keep");
  auto bridge = created(login);
  const std::string before = fileText(vault);
  EXPECT_EQ(errorOf(bridge->call("login", {url(), login, "wrong password"})),
            "неверный логин или пароль");
  EXPECT_EQ(fileText(vault), before);
  EXPECT_EQ(dataOf(bridge->call("me", {}))["login"], login);
}

// A sign-in aimed at another server goes there with a client of its own: the
// running connection's token never travels, and a sign-in that fails at any
// step leaves the running connection, its engine, server and token as they were.
TEST_F(BridgeTest, SignInElsewhereSendsNoTokenAndChangesNothingUntilItSucceeds) {
  const std::string login = newLogin("stay");
  auto bridge = created(login);
  dataOf(bridge->call("login", {url(), login, kPassword}));
  const auto engine = bridge->syncEngine();
  const auto client = bridge->api();
  const std::string token = vaultOf(*bridge).Token;

  testing::ScriptedServer stranger;
  // It lets the account in, then fails the key upload: the last step before
  // the vault is written.
  stranger.setReply("POST", "/v1/auth/login",
                    {200, R"({"uid":"u_stranger","login":"x","token":"t_stranger","device_id":2})"});
  stranger.setReply("POST", "/v1/auth/register",
                    {200, R"({"uid":"u_stranger","login":"x","token":"t_stranger","device_id":2})"});
  stranger.setReply("PUT", "/v1/keys", {500, R"({"error":"disk full"})"});
  for (const char* method : {"login", "register"}) {
    EXPECT_FALSE(json::parse(bridge->call(method, {stranger.url(), login, kPassword}))["ok"]) << method;
    EXPECT_EQ(bridge->syncEngine(), engine) << method;
    EXPECT_EQ(bridge->api(), client) << method;
  }
  ASSERT_FALSE(stranger.requests().empty());
  for (const auto& request : stranger.requests()) {
    EXPECT_NE(request.header("authorization"), "Bearer " + token) << request.target;
    if (request.path != "/v1/keys") EXPECT_FALSE(request.hasHeader("authorization")) << request.target;
  }
  EXPECT_EQ(dataOf(bridge->call("me", {}))["server"], url());
  EXPECT_EQ(vaultOf(*bridge).Token, token);
  EXPECT_EQ(client->base(), url());

  // The running connection still sends and receives.
  testing::TestAccounts peers(url());
  auto& peer = peers.create("peer");
  const std::string conv = dataOf(bridge->call("startChat", {peer.login}))["conv"];
  dataOf(bridge->call("send", {conv, "still here"}));
  auto envelopes = peer.messenger->encryptFor(vaultOf(*bridge).UID, payloadText("back", 0, nowMs(), 0));
  ASSERT_TRUE(envelopes) << envelopes.error().text;
  ASSERT_TRUE(peer.api->send(conv, "msg", *envelopes, 0));
  EXPECT_TRUE(eventually([&] {
    return dataOf(bridge->call("chats", {})).dump().find("back") != std::string::npos;
  }));
}

TEST_F(BridgeTest, LogoutKeepsTheVaultAndUnlockNeedsANewSignIn) {
  const std::string login = newLogin("out");
  {
    auto bridge = created(login);
    dataOf(bridge->call("login", {url() + "/", login, kPassword}));
    EXPECT_NE(bridge->syncEngine(), nullptr);
    // The server is kept exactly as given, trailing "/" included.
    EXPECT_EQ(dataOf(bridge->call("me", {}))["server"], url() + "/");

    EXPECT_EQ(bridge->call("logout", {}), R"({"data":{"ok":true},"ok":true})");
    EXPECT_EQ(bridge->syncEngine(), nullptr);
    EXPECT_EQ(bridge->curConv(), "");
    EXPECT_EQ(errorOf(bridge->call("me", {})), "нет соединения — войдите в аккаунт заново");
    const Vault v = vaultOf(*bridge);
    EXPECT_TRUE(v.Token.empty());
    EXPECT_TRUE(v.Keys.has_value());
    EXPECT_FALSE(v.OTKs.empty());
  }

  Bridge again(vault);
  EXPECT_EQ(errorOf(again.call("unlockVault", {"wrong"})), "неверный пароль");
  EXPECT_EQ(again.store(), nullptr);
  EXPECT_EQ(errorOf(again.call("unlockVault", {"vaultpw"})),
            "в хранилище нет сессии — войдите заново");
  EXPECT_NE(again.store(), nullptr);
  EXPECT_EQ(again.api(), nullptr);
  // The vault stayed open: signing in needs no second unlock.
  EXPECT_EQ(dataOf(again.call("login", {url(), login, kPassword})), json({{"login", login}}));
  EXPECT_NE(again.syncEngine(), nullptr);

  Bridge third(vault);
  EXPECT_EQ(dataOf(third.call("unlockVault", {"vaultpw"})), json({{"server", url()}}));
  EXPECT_NE(third.syncEngine(), nullptr);
  EXPECT_EQ(third.api()->device(), 2);
  EXPECT_EQ(dataOf(third.call("me", {}))["login"], login);
}

// Over a vault the user unlocked, the same account signs in again as the
// same device; another account or server starts from cursor 0 with no chats
// and no sessions, in the same file.
TEST_F(BridgeTest, SignInKeepsTheDeviceForTheSameAccountAndStartsOverForAnother) {
  const std::string login = newLogin("same");
  auto bridge = created(login);
  const Vault first = vaultOf(*bridge);
  dataOf(bridge->call("login", {url() + "/", login, kPassword}));
  EXPECT_EQ(vaultOf(*bridge).Keys, first.Keys);
  EXPECT_EQ(vaultOf(*bridge).OTKs, first.OTKs) << "the server still had ours: nothing published";

  testing::TestAccounts peers(url());
  auto& peer = peers.create("before");
  const std::string conv = sendTo(peer, first.UID, "old account");
  ASSERT_TRUE(eventually([&] {
    const Vault v = vaultOf(*bridge);
    return v.Chats.contains(conv) && v.SyncCursor > 0;
  }));

  DevServerProcess other({"--pbkdf2-iterations", "1000"});
  dataOf(bridge->call("register", {other.url(), login, kPassword, ""}));
  const Vault now = vaultOf(*bridge);
  EXPECT_EQ(now.Server, other.url());
  EXPECT_NE(now.Keys, first.Keys);
  EXPECT_EQ(now.SyncCursor, 0);
  EXPECT_TRUE(now.Chats.empty());
  EXPECT_TRUE(now.Sessions.empty());
  EXPECT_TRUE(now.ByPeer.empty());
  EXPECT_FALSE(fs::exists(vault + ".old"));
  EXPECT_EQ(bridge->syncEngine()->currentCursor(), 0);
}

// The vault's one-time keys are topped up before they run out, and a
// resumed sign-in publishes a batch when the server has none of ours left.
TEST_F(BridgeTest, OneTimeKeysAreReplenished) {
  const std::string login = newLogin("otk");
  auto bridge = created(login);
  const Vault v = vaultOf(*bridge);
  testing::TestAccounts peers(url());
  auto& peer = peers.create("asker");
  auto handedOut = [&]() -> std::optional<std::int64_t> {
    auto bundles = peer.api->fetchBundles(v.UID);
    if (!bundles || bundles->empty() || !bundles->front().OneTimeKey) return std::nullopt;
    return bundles->front().OneTimeKeyID;
  };

  ASSERT_TRUE(stockOneTimeKeys(*bridge->api(), *bridge->store()));
  EXPECT_EQ(vaultOf(*bridge).OTKs, v.OTKs) << "enough left: nothing to do";

  std::map<std::int64_t, Bytes> few(v.OTKs.begin(), std::next(v.OTKs.begin(), 5));
  ASSERT_TRUE(bridge->store()->Do([&](Vault& w) -> Status {
    w.OTKs = few;
    return {};
  }));
  ASSERT_TRUE(stockOneTimeKeys(*bridge->api(), *bridge->store()));
  const Vault stocked = vaultOf(*bridge);
  EXPECT_EQ(stocked.Keys, v.Keys);
  EXPECT_GT(stocked.OTKs.size(), 50u);
  for (const auto& [id, key] : few) EXPECT_TRUE(stocked.OTKs.contains(id)) << "an old key was dropped";
  const auto id = handedOut();
  ASSERT_TRUE(id);
  EXPECT_TRUE(stocked.OTKs.contains(*id));
  EXPECT_FALSE(few.contains(*id)) << "the server's set was not replaced";

  // Every key the server held handed out: the next start publishes more.
  while (handedOut()) {
  }
  bridge.reset();
  Bridge again(vault);
  dataOf(again.call("unlockVault", {"vaultpw"}));
  EXPECT_TRUE(eventually([&] { return handedOut().has_value(); }));
}

// What a peer sends reaches the page as one "sync" event naming the chat it
// changed, beside the chat list.
TEST_F(BridgeTest, SyncEventNamesTheChangedChat) {
  // Before there is a window, emit goes nowhere and does no harm.
  Bridge idle("");
  idle.emit("sync", "[]");

  const std::string login = newLogin("events");
  auto bridge = created(login);
  auto window = std::make_shared<RecordingWindow>();
  bridge->setWindow(window);
  dataOf(bridge->call("login", {url(), login, kPassword}));
  const std::string uid = dataOf(bridge->call("me", {}))["uid"];

  testing::TestAccounts peers(url());
  auto& peer = peers.create("sender");
  const std::string conv = sendTo(peer, uid, "hi");

  std::string payloadText;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : window->events()) {
      if (e.name == "sync" && e.payload.find("\"hi\"") != std::string::npos) payloadText = e.payload;
    }
    return !payloadText.empty();
  }));
  const json payload = json::parse(payloadText);
  EXPECT_EQ(payload["changed"], json::array({conv}));
  ASSERT_EQ(payload["chats"].size(), 1u);
  EXPECT_EQ(payload["chats"][0]["conv"], conv);
  EXPECT_EQ(payload["chats"][0]["last"], "hi");
}

// A token the server no longer takes is said, whichever request met it (a
// page call, the engine's poll), until the page signs out; a wrong password
// at sign-in is no expired session.
TEST_F(BridgeTest, ARefusedTokenIsSaidAsAnExpiredSessionUntilSignOut) {
  const std::string login = newLogin("expired");
  auto bridge = created(login);
  auto window = std::make_shared<RecordingWindow>();
  bridge->setWindow(window);
  EXPECT_FALSE(errorOf(bridge->call("login", {url(), login, "wrong password"})).empty());
  dataOf(bridge->call("login", {url(), login, kPassword}));
  auto expired = [&] {
    std::size_t n = 0;
    for (const auto& e : window->events()) n += e.name == "sessionExpired";
    return n;
  };
  EXPECT_EQ(expired(), 0u);

  // Another client with the same token signs it out on the server.
  API elsewhere(url());
  elsewhere.setToken(bridge->api()->token());
  elsewhere.setDevice(bridge->api()->device());
  elsewhere.logout();

  EXPECT_EQ(errorOf(bridge->call("startChat", {"anyone"})), "сессия истекла — войдите заново");
  ASSERT_GE(expired(), 1u);
  // The engine's polls meet it too, and say it again for a page that missed it.
  ASSERT_TRUE(eventually([&] { return expired() >= 2; }));
  for (const auto& e : window->events()) {
    if (e.name == "sessionExpired") EXPECT_EQ(e.payload, "{}");
  }
  dataOf(bridge->call("logout", {}));
  const std::size_t afterSignOut = expired();
  std::this_thread::sleep_for(3s);  // longer than a poll
  EXPECT_EQ(expired(), afterSignOut);

  // Signed in again, nothing is refused.
  dataOf(bridge->call("login", {url(), login, kPassword}));
  EXPECT_FALSE(dataOf(bridge->call("phoneChats", {})).is_null());
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(expired(), afterSignOut);
}

// After the event the page reads its conversation again: from the vault,
// which the engine has filled. Only a chat's first opening in a connection
// asks the server (for what the engine may not have brought).
TEST_F(BridgeTest, PhoneHistoryAsksTheServerOnlyAtTheFirstOpening) {
  const std::string login = newLogin("road");
  auto bridge = created(login);
  dataOf(bridge->call("login", {url(), login, kPassword}));
  const std::string uid = dataOf(bridge->call("me", {}))["uid"];
  testing::TestAccounts peers(url());
  auto& first = peers.create("first");
  auto& second = peers.create("second");
  auto bodies = [&](const std::string& method, const std::string& conv) {
    std::vector<std::string> out;
    for (const json& m : dataOf(bridge->call(method, {conv}))) out.push_back(m["body"]);
    return out;
  };

  const std::string conv = sendTo(first, uid, "one");
  ASSERT_TRUE(eventually([&] { return vaultOf(*bridge).Chats.contains(conv); }));
  EXPECT_EQ(bodies("phoneHistory", conv), std::vector<std::string>{"one"});

  // With the engine stopped, nothing files what arrives but a fetch.
  bridge->syncEngine()->Stop();
  sendTo(first, uid, "two");
  EXPECT_EQ(bodies("phoneHistory", conv), std::vector<std::string>{"one"}) << "asked the server again";
  const std::string other = sendTo(second, uid, "hello");
  EXPECT_EQ(bodies("phoneHistory", other), std::vector<std::string>{"hello"}) << "the first opening did not ask";
  EXPECT_EQ(bodies("phoneHistory", other), std::vector<std::string>{"hello"});
  // The older method asks every time.
  EXPECT_EQ(bodies("history", conv), (std::vector<std::string>{"one", "two"}));
}

// The page's header says when the server cannot be reached: the engine's
// polls tell the window once when they stop reaching it and once when they
// reach it again.
TEST(BridgeConnection, ReachabilityEventsReachTheWindow) {
  TempDir dir{"zivra-bridge-reach"};
  auto store = NewVault(dir.file("state.bin"), "vaultpw", 1000);
  ASSERT_TRUE(store) << store.error().text;
  std::string gone;
  {
    testing::ScriptedServer closed;
    gone = closed.url();
  }
  testing::ScriptedServer server;
  server.setReply("GET", "/v1/sync", {200, R"({"messages":[],"next_cursor":0})"});
  auto api = std::make_shared<API>(gone);
  Bridge bridge(dir.file("state.bin"));
  auto window = std::make_shared<RecordingWindow>();
  bridge.setWindow(window);
  bridge.setStore(*store);
  bridge.setConnection(api, std::make_shared<Messenger>(api, *store));
  bridge.startSync([](const ChangedChats&) {});
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : window->events()) out.push_back(e.name + " " + e.payload);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !names().empty(); }));
  api->setBase(server.url());
  ASSERT_TRUE(eventually([&] { return names().size() == 2; }));
  bridge.dropConnection(/*clearStore=*/false);
  EXPECT_EQ(names(), (std::vector<std::string>{"offline {}", "online {}"}));
}

// Each download holds a whole file twice over (sealed, then plain): however
// many the page asks for at once, at most two are at the server at a time.
TEST(AttachmentLoads, ConcurrentLoadsKeepAtMostTwoInFlight) {
  const Bytes key = random(32);
  const Bytes iv = random(12);
  auto sealed = aesSeal(key, bytesOf("picture"), iv);
  ASSERT_TRUE(sealed);
  std::mutex mu;
  int inFlight = 0;
  int most = 0;
  testing::ScriptedServer server;
  server.setHandler([&](const testing::RecordedRequest&) {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++inFlight);
    }
    std::this_thread::sleep_for(300ms);
    {
      std::lock_guard lock(mu);
      --inFlight;
    }
    return testing::ScriptedReply{200, std::string(sealed->begin(), sealed->end()), "application/octet-stream"};
  });
  API api(server.url());
  Message m;
  m.AttachID = "a_1";
  m.AttachKey = key;
  m.AttachIV = iv;
  std::vector<std::future<Result<Bytes>>> loads;
  for (int i = 0; i < 3; ++i) {
    loads.push_back(std::async(std::launch::async, [&] { return openAttachment(&api, m); }));
  }
  for (auto& load : loads) {
    auto plain = load.get();
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(*plain, bytesOf("picture"));
  }
  EXPECT_EQ(most, 2);
  EXPECT_EQ(server.requests().size(), 3u);
}

// With no sync engine running, a save that failed on a full disk is told to
// the page once, tried again by the Bridge by itself, and the banner is
// lifted when space returns.
TEST(BridgeConnection, AFailingSaveReachesThePageAndIsRetriedUntilItWorks) {
  testing::SmallDisk disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  auto store = NewVault(disk.file("state.bin"), "vaultpw", 1000);
  ASSERT_TRUE(store) << store.error().text;
  Bridge bridge(disk.file("state.bin"), kUnreachable);
  auto window = std::make_shared<RecordingWindow>();
  bridge.setWindow(window);
  bridge.setStore(*store);
  auto saveStates = [&] {
    std::vector<json> out;
    for (const auto& e : window->events()) {
      if (e.name == "saveState") out.push_back(json::parse(e.payload));
    }
    return out;
  };

  disk.fill();
  for (int n = 1; n <= 2; ++n) {
    // Large enough that even its journal record needs room the disk lacks.
    EXPECT_FALSE((*store)->Do([n](Vault& v) {
      v.Login = std::string(64 * 1024, 'a');
      v.SyncCursor = n;
      return Status{};
    }));
  }
  auto told = saveStates();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["ok"], false);
  EXPECT_EQ(told[0]["error"], "нет места на диске") << told[0];

  disk.drain();
  ASSERT_TRUE(eventually([&] { return saveStates().size() == 2; }));
  EXPECT_EQ(saveStates()[1], (json{{"ok", true}, {"error", ""}}));
  EXPECT_FALSE((*store)->unsaved());
}

// Closing the window drops the connection; a server that stalls in the middle
// of the engine's poll must not keep the program alive for the poll's time-out.
TEST(BridgeConnection, DroppingItAbortsWhatTheStalledServerHolds) {
  TempDir dir{"zivra-bridge-drop"};
  auto store = NewVault(dir.file("state.bin"), "vaultpw", 1000);
  ASSERT_TRUE(store) << store.error().text;
  testing::RawServer silent("", testing::RawServer::After::Hold);
  auto api = std::make_shared<API>(silent.url());
  Bridge bridge(dir.file("state.bin"));
  bridge.setStore(*store);
  bridge.setConnection(api, std::make_shared<Messenger>(api, *store));
  bridge.startSync([](const ChangedChats&) {});
  ASSERT_TRUE(eventually([&] { return silent.connections() == 1; }));

  auto dropping = std::async(std::launch::async, [&] { bridge.dropConnection(/*clearStore=*/false); });
  EXPECT_EQ(dropping.wait_for(10s), std::future_status::ready) << "the drop waited for the request";
  dropping.get();
  EXPECT_TRUE(api->cancelled());
  EXPECT_FALSE(api->get("/v1/sync").has_value());
  EXPECT_EQ(silent.connections(), 1);
}

// The same for a sign-in under way: its client is not the Bridge's yet, but
// closing the program must not wait out a server that stalls on it.
TEST(BridgeConnection, DroppingItAbortsASignInUnderWay) {
  TempDir dir{"zivra-bridge-signin"};
  auto store = NewVault(dir.file("state.bin"), "vaultpw", 1000);
  ASSERT_TRUE(store) << store.error().text;
  testing::RawServer silent("", testing::RawServer::After::Hold);
  Bridge bridge(dir.file("state.bin"));
  bridge.setStore(*store);
  auto signingIn = std::async(std::launch::async, [&] {
    return bridge.call("login", {silent.url(), "stalled", "correct horse"});
  });
  ASSERT_TRUE(eventually([&] { return silent.connections() == 1; }));
  bridge.dropConnection(/*clearStore=*/false);
  ASSERT_EQ(signingIn.wait_for(10s), std::future_status::ready) << "the sign-in waited for the server";
  EXPECT_FALSE(json::parse(signingIn.get())["ok"]);
  EXPECT_EQ(bridge.api(), nullptr);
}

}  // namespace
}  // namespace zivra
