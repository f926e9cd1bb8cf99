// Trust between signed-in bridges on the dev server: a key list that changes
// under a chat (a device slipped in, an identity key swapped, a real new
// device) leaves a notice in its history, pauses a verified chat until the
// number is marked again, and changes the safety number on both sides alike.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "crypto/base64.h"
#include "event_log.h"
#include "eventually.h"
#include "fault_proxy.h"
#include "protocol/x3dh.h"
#include "server/api.h"
#include "rpc_json.h"
#include "shared_devserver.h"
#include "temp_dir.h"

namespace zivra {
namespace {

using nlohmann::json;
using testing::dataOf;
using testing::errorOf;
using testing::EventLog;
using testing::eventually;
using testing::FaultAction;
using testing::FaultProxy;
using testing::TempDir;

constexpr const char* kPassword = "correct horse";

// One user of the page: a bridge over its own vault, and the events it sent.
struct User {
  TempDir dir{"zivra-trust"};
  std::string login;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();

  std::string call(const std::string& method, const std::vector<std::string>& args = {}) {
    return bridge->call(method, args);
  }
  std::string uid() const {
    std::string out;
    bridge->store()->View([&](const Vault& v) { out = v.UID; });
    return out;
  }
  // The chat's item of the page's chat list.
  json listed(const std::string& conv) {
    for (const json& item : dataOf(call("phoneChats"))) {
      if (item["conv"] == conv) return item;
    }
    return json();
  }
  std::vector<json> securityRows(const std::string& conv) {
    std::vector<json> out;
    for (const json& row : dataOf(call("phoneHistory", {conv}))) {
      if (row["kind"] == "security") out.push_back(row);
    }
    return out;
  }
};

class TrustTest : public testing::SharedDevServerTest {
 protected:
  // Registers `login` through quick sign-in, as the page does.
  static std::unique_ptr<User> signUp(const std::string& login, const std::string& serverURL) {
    auto user = std::make_unique<User>();
    user->login = login;
    user->bridge = std::make_unique<Bridge>(user->dir.file("state.bin"), serverURL);
    user->bridge->setWindow(user->events);
    dataOf(user->call("quickLogin", {login, kPassword, "", "register"}));
    return user;
  }
  static std::string freshLogin(const std::string& name) {
    static int counter = 0;
    return name + "t" + std::to_string(++counter);
  }
};

std::string pausedText(const std::string& login) {
  return "Код безопасности с " + login + " изменился. Сверьте его, прежде чем писать.";
}

// The server's list of a user's devices, altered as a dishonest server would.
std::string withExtraDevice(const std::string& body) {
  json j = json::parse(body);
  json added = j["devices"].at(0);
  added["device_id"] = 99;
  j["devices"].push_back(added);
  return j.dump();
}

std::string withSwappedIdentity(const std::string& body) {
  json j = json::parse(body);
  static const std::string swapped = toB64(generateDeviceKeys(1, 1).IdentityPub);  // one key for every answer
  j["devices"].at(0)["bundle"]["identity_key"] = swapped;
  return j.dump();
}

TEST_F(TrustTest, AKeyListTheServerChangesLeavesANoticeAndPausesAVerifiedChat) {
  const struct {
    const char* name;
    std::string (*alter)(const std::string&);
  } cases[] = {{"a device added", withExtraDevice}, {"an identity key swapped", withSwappedIdentity}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultProxy proxy(server->port());
    auto alice = signUp(freshLogin("alice"), proxy.url());
    auto bob = signUp(freshLogin("bob"), server->url());
    const std::string conv = dataOf(alice->call("startChat", {bob->login}))["conv"];
    const std::int64_t firstSeq = dataOf(alice->call("send", {conv, "привет"}))["seq"];
    EXPECT_TRUE(alice->securityRows(conv).empty());  // the first look only records
    EXPECT_TRUE(json::parse(alice->call("setVerified", {conv, "true"}))["ok"]);
    EXPECT_EQ(alice->listed(conv)["verified"], true);

    const std::string bobKeys = "/v1/keys/" + bob->uid();
    std::atomic<int> keyAnswers{0};
    proxy.setRule([&](const testing::ProxiedRequest& r) {
      if (r.method != "GET" || r.path != bobKeys) return FaultAction::forward();
      ++keyAnswers;
      return FaultAction::rewritten(c.alter);
    });
    EXPECT_EQ(errorOf(alice->call("send", {conv, "второе"})), pausedText(bob->login));
    const std::vector<json> notices = alice->securityRows(conv);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["seq"], firstSeq);
    EXPECT_EQ(notices[0]["mine"], false);
    EXPECT_EQ(notices[0]["body"], "Код безопасности с " + bob->login + " изменился");
    EXPECT_EQ(notices[0]["deleted"], false);
    json item = alice->listed(conv);
    EXPECT_EQ(item["last"], "привет");
    EXPECT_EQ(item["unread"], 0);
    EXPECT_FALSE(item.contains("verified"));
    EXPECT_EQ(item["key_changed"], true);
    EXPECT_EQ(item["send_paused"], true);

    // Refused before any request: the server is not even asked for keys.
    const int asked = keyAnswers;
    const std::string file = alice->dir.file("note.txt");
    testing::writeFile(file, "текст");
    EXPECT_EQ(errorOf(alice->call("send", {conv, "третье"})), pausedText(bob->login));
    EXPECT_EQ(errorOf(alice->call("sendFile", {conv, file})), pausedText(bob->login));
    EXPECT_EQ(errorOf(alice->call("resend", {conv, "0123456789abcdef"})), pausedText(bob->login));
    EXPECT_EQ(keyAnswers, asked);

    // Looking at the number is seeing the change; only a new mark sends again.
    const json number = dataOf(alice->call("safetyNumber", {conv}));
    EXPECT_EQ(number["verified"], false);
    EXPECT_GT(number["changed_at"].get<std::int64_t>(), 0);
    item = alice->listed(conv);
    EXPECT_FALSE(item.contains("key_changed"));
    EXPECT_EQ(item["send_paused"], true);
    EXPECT_EQ(errorOf(alice->call("send", {conv, "четвёртое"})), pausedText(bob->login));
    // Either mark ends the pause; the honest list back is one more change,
    // said but not paused on an unmarked chat.
    EXPECT_TRUE(json::parse(alice->call("setVerified", {conv, "false"}))["ok"]);
    EXPECT_FALSE(alice->listed(conv).contains("send_paused"));
    proxy.setRule({});
    EXPECT_GT(dataOf(alice->call("send", {conv, "пятое"}))["seq"].get<std::int64_t>(), firstSeq);
    EXPECT_EQ(alice->securityRows(conv).size(), 2u);
    EXPECT_FALSE(alice->listed(conv).contains("send_paused"));
  }
}

TEST_F(TrustTest, ANewDeviceOfEitherSideChangesTheNumberAlikeAndIsAnnounced) {
  auto alice = signUp(freshLogin("alice"), server->url());
  auto bob = signUp(freshLogin("bob"), server->url());
  const std::string conv = dataOf(alice->call("startChat", {bob->login}))["conv"];
  dataOf(alice->call("send", {conv, "привет"}));
  ASSERT_TRUE(eventually([&] { return dataOf(bob->call("phoneHistory", {conv})).size() == 1; }));
  const json before = dataOf(alice->call("safetyNumber", {conv}));
  EXPECT_EQ(dataOf(bob->call("safetyNumber", {conv}))["digits"], before["digits"]);
  EXPECT_EQ(before["own_device_at"], 0);

  // Bob signs in on another device of his, as another client would.
  API phone(server->url());
  phone.setDevice(7);
  auto signedIn = phone.login(bob->login, kPassword);
  ASSERT_TRUE(signedIn) << signedIn.error().text;
  phone.setToken(signedIn->token);
  ASSERT_TRUE(phone.putKeys(generateDeviceKeys(7, 1), {}));
  const json alices = dataOf(alice->call("safetyNumber", {conv}));
  const json bobs = dataOf(bob->call("safetyNumber", {conv}));
  EXPECT_NE(alices["digits"], before["digits"]);
  EXPECT_EQ(bobs["digits"], alices["digits"]);
  EXPECT_EQ(alices["devices"], 2);
  EXPECT_EQ(alices["own_device_at"], 0);
  EXPECT_GT(bobs["own_device_at"].get<std::int64_t>(), 0);
  EXPECT_EQ(alice->securityRows(conv).size(), 1u);
  EXPECT_EQ(bob->securityRows(conv).size(), 1u);

  // Bob's page hears of his new device once, with its time.
  ASSERT_TRUE(eventually([&] { return !bob->events->named("newDevice").empty(); }));
  EXPECT_EQ(bob->events->named("newDevice"), std::vector<json>{json({{"at", bobs["own_device_at"]}})});
  EXPECT_TRUE(alice->events->named("newDevice").empty());
  // Its page is told which chat got the notice, as with any change.
  EXPECT_TRUE(eventually([&] {
    for (const json& e : bob->events->named("sync")) {
      if (e["changed"] == json::array({conv})) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace zivra
