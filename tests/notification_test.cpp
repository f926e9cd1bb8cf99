// Desktop notifications of new messages: which chats a poll brought news to,
// and, against a recording notification service on a private session bus,
// that a message arriving while the window is not focused shows one
// notification naming the peer and not the text, and none while focused,
// and that a click on it asks the window forward and the page to open that
// chat.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "eventually.h"
#include "platform/platform.h"
#include "rpc_json.h"
#include "session_bus.h"
#include "shared_devserver.h"
#include "vault/store.h"
#include "temp_dir.h"

namespace zivra {
namespace {

using nlohmann::json;
using testing::dataOf;
using testing::errorOf;
using testing::eventually;
using testing::fileText;
using testing::SessionBus;
using testing::TempDir;

// ---- Which chats a poll brought news to ----

Message received(std::int64_t seq, std::string sender) {
  Message m;
  m.Seq = seq;
  m.Sender = std::move(sender);
  return m;
}

Message sent(std::int64_t seq) {
  Message m;
  m.Seq = seq;
  m.Mine = true;
  return m;
}

TEST(NewMessages, OneEntryPerChatForWhatCameFromThePeerAndIsUnread) {
  Vault v;
  v.UID = "me";
  v.Chats["a"] = Chat{.Conv = "a", .PeerLogin = "anna", .Messages = {received(1, "ua")}, .Unread = 1};
  v.Chats["b"] = Chat{.Conv = "b", .PeerLogin = "boris", .Messages = {received(4, "ub")}, .Unread = 1};
  ReceivedWatch watch(v);
  EXPECT_TRUE(watch.look(v).empty());

  // Two from anna in one poll, one from a newcomer, one from boris that is
  // read already (a history fetch brought it), and our own words in between.
  v.Chats["a"].Messages.push_back(received(2, "ua"));
  v.Chats["a"].Messages.push_back(sent(3));
  v.Chats["a"].Messages.push_back(received(4, "ua"));
  v.Chats["a"].Unread = 3;
  v.Chats["c"] = Chat{.Conv = "c", .Messages = {received(1, "uc")}, .Unread = 1};
  v.Chats["b"].Messages.push_back(received(5, "ub"));
  v.Chats["b"].Unread = 0;
  // Sent from another device of ours: nothing to tell.
  v.Chats["d"] = Chat{.Conv = "d", .PeerLogin = "dana", .Messages = {received(1, "me")}, .Unread = 0};
  EXPECT_EQ(watch.look(v), (std::vector<NewMessages>{{"a", "anna"}, {"c", ""}}));
  EXPECT_TRUE(watch.look(v).empty());

  // Expiry takes messages away; that is no news.
  v.Chats["a"].Messages.erase(v.Chats["a"].Messages.begin());
  EXPECT_TRUE(watch.look(v).empty());
  // Unless something new came in the same poll; a chat that went is
  // forgotten, and coming back it is news again.
  v.Chats["a"].Messages.erase(v.Chats["a"].Messages.begin());
  v.Chats["a"].Messages.push_back(received(9, "ua"));
  v.Chats.erase("c");
  EXPECT_EQ(watch.look(v), (std::vector<NewMessages>{{"a", "anna"}}));
  v.Chats["c"] = Chat{.Conv = "c", .Messages = {received(1, "uc")}, .Unread = 1};
  EXPECT_EQ(watch.look(v), (std::vector<NewMessages>{{"c", ""}}));
}

// ---- Through a notification service ----

// A build without libsecret and GIO has no desktop module to notify through.
#ifdef ZIVRA_HAVE_DESKTOP

// The process's own bus with a recording notification service on it; the
// program's notifier connects to the bus on its first notification and keeps
// that connection, so there is one bus for the whole process.
class NotificationBus : public ::testing::Environment {
 public:
  static inline SessionBus* bus = nullptr;
  static inline std::string record;

  void SetUp() override {
    owned_ = std::make_unique<SessionBus>();
    bus = owned_.get();
    record = bus->dir().file("notifications.jsonl");
    auto started = platform::startProgram(
        "/usr/bin/python3", {std::string(ZIVRA_SOURCE_DIR) + "/tests/support/fake_notifications.py", record},
        platform::ChildStreams::Inherit);
    ASSERT_TRUE(started) << started.error().text;
    service_ = std::make_unique<platform::Process>(std::move(*started));
    ASSERT_TRUE(eventually([] { return bus->hasOwner("org.freedesktop.Notifications"); }));
  }
  void TearDown() override {
    if (service_) {
      service_->terminate();
      (void)service_->wait();
    }
    bus = nullptr;
    owned_.reset();
  }

 private:
  std::unique_ptr<SessionBus> owned_;
  std::unique_ptr<platform::Process> service_;
};

const auto* const kBus = ::testing::AddGlobalTestEnvironment(new NotificationBus);

json recorded() {
  json out = json::array();
  const std::string text = fileText(NotificationBus::record);
  std::size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    out.push_back(json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// The page's window as far as events go: it keeps what it was sent.
class RecordingWindow : public WebView {
 public:
  void Dispatch(std::function<void()> f) override { f(); }
  void Eval(const std::string& script) override {
    std::lock_guard lock(mu_);
    scripts_.push_back(script);
  }
  void Emit(const std::string& name, const std::string& payload) override {
    std::lock_guard lock(mu_);
    if (name == "sync") syncs_.push_back(payload);
    if (name == "openChat") opened_.push_back(json::parse(payload));
  }
  std::vector<json> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> scripts() {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  bool syncShowed(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const std::string& payload : syncs_) {
      if (payload.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> syncs_;
  std::vector<std::string> scripts_;
  std::vector<json> opened_;
};

struct User {
  TempDir dir{"zivra-notify"};
  std::string login;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();

  std::string call(const std::string& method, const std::vector<std::string>& args = {}) {
    return bridge->call(method, args);
  }
  std::string say(const User& to, const std::string& text) {
    const std::string conv = dataOf(call("startChat", {to.login}))["conv"];
    return call("send", {conv, text});
  }
};

class NotificationTest : public testing::SharedDevServerTest {
 protected:
  // A vault made with a password (no key file, so no keyring), signed up.
  static std::unique_ptr<User> signUp(const std::string& name) {
    static int counter = 0;
    auto user = std::make_unique<User>();
    user->login = name + std::to_string(++counter);
    user->bridge = std::make_unique<Bridge>(user->dir.file("state.bin"), url());
    user->bridge->setWindow(user->window);
    auto store = NewVault(user->bridge->path(), "vault password", 1000);
    if (!store) throw Failure(store.error().text);
    user->bridge->setStore(*store);
    dataOf(user->call("register", {url(), user->login, "correct horse", ""}));
    return user;
  }
};

TEST_F(NotificationTest, UnfocusedWindowGetsOneNotificationNamingOnlyThePeer) {
  auto reader = signUp("reader");
  auto anna = signUp("anna");
  auto boris = signUp("boris");
  EXPECT_EQ(errorOf(reader->call("windowFocus", {"maybe"})), "windowFocus: нужно true или false");

  dataOf(reader->call("windowFocus", {"false"}));
  dataOf(anna->say(*reader, "тайна первая"));
  ASSERT_TRUE(eventually([] { return !recorded().empty(); }));
  EXPECT_EQ(recorded(), json::parse(R"([{"summary":")" + anna->login + R"(","body":"Новое сообщение"}])"));
  // The service's fake user clicks it: the window is asked forward and the
  // page to open anna's chat.
  ASSERT_TRUE(eventually([&] { return !reader->window->opened().empty(); }));
  EXPECT_EQ(reader->window->scripts(), std::vector<std::string>{"window.focus()"});
  const std::string annaConv = dataOf(reader->call("startChat", {anna->login}))["conv"];
  EXPECT_EQ(reader->window->opened(),
            std::vector<json>{json({{"conv", annaConv}, {"login", anna->login}})});

  // In front: the message comes in (its poll has finished with the event)
  // and nothing is shown.
  dataOf(reader->call("windowFocus", {"true"}));
  dataOf(anna->say(*reader, "тайна вторая"));
  ASSERT_TRUE(eventually([&] { return reader->window->syncShowed("тайна вторая"); }));

  // Notifications go out in order, so boris's arriving second proves that
  // neither anna's message had one more.
  dataOf(reader->call("windowFocus", {"false"}));
  dataOf(boris->say(*reader, "тайна третья"));
  ASSERT_TRUE(eventually([] { return recorded().size() >= 2; }));
  EXPECT_EQ(recorded(), json::parse(R"([{"summary":")" + anna->login + R"(","body":"Новое сообщение"},)" +
                                    R"({"summary":")" + boris->login + R"(","body":"Новое сообщение"}])"));
  EXPECT_EQ(fileText(NotificationBus::record).find("тайна"), std::string::npos);
}

#endif  // ZIVRA_HAVE_DESKTOP

}  // namespace
}  // namespace zivra
