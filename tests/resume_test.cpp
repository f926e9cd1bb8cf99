// Picking up a kept quick sign-in at the next start, against the dev server:
// the new Bridge is signed in with its engine receiving, a signed-out vault
// stays signed out, and a vault that does not open is left exactly as it was.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "accounts.h"
#include "bridge/bridge.h"
#include "eventually.h"
#include "protocol/payload.h"
#include "bridge/quicklogin.h"
#include "rpc_json.h"
#include "shared_devserver.h"
#include "vault/store.h"
#include "temp_dir.h"

namespace zivra {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using testing::dataOf;
using testing::errorOf;
using testing::eventually;
using testing::fileText;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kPassword = "correct horse";
// A new start must use the server the vault names, not the build's default.
constexpr const char* kUnreachable = "http://127.0.0.1:1";
constexpr const char* kSignedOut = "нет соединения — войдите в аккаунт заново";

class ResumeTest : public testing::SharedDevServerTest {
 protected:
  // Registers a new account by quick sign-in and ends that run of the program.
  std::string signedInBefore() {
    static int counter = 0;
    const std::string login = "resume" + std::to_string(++counter);
    Bridge first(vault, url());
    EXPECT_TRUE(json::parse(first.call("quickLogin", {login, kPassword, "", "register"}))["ok"]);
    return login;
  }

  // The Bridge is as it was before any sign-in: no vault open, the page's
  // first question answered with the sign-in screen's error.
  static void expectSignInScreen(Bridge& b) {
    EXPECT_EQ(b.store(), nullptr);
    EXPECT_EQ(b.syncEngine(), nullptr);
    EXPECT_EQ(errorOf(b.call("me", {})), kSignedOut);
  }

  TempDir dir{"zivra-resume"};
  const std::string vault = dir.file("state.bin");
};

TEST_F(ResumeTest, ANewStartIsSignedInAndReceives) {
  const std::string login = signedInBefore();

  Bridge again(vault, kUnreachable);
  ASSERT_TRUE(resumeSignIn(again));
  EXPECT_NE(again.syncEngine(), nullptr);
  const json me = dataOf(again.call("me", {}));
  EXPECT_EQ(me["login"], login);
  EXPECT_EQ(me["server"], url());

  testing::TestAccounts peers(url());
  auto& peer = peers.create("resumepeer");
  const std::string uid = me["uid"];
  auto conv = peer.api->openDirect(uid);
  ASSERT_TRUE(conv);
  auto envelopes = peer.messenger->encryptFor(uid, payloadText("after restart", 0, nowMs(), 0));
  ASSERT_TRUE(envelopes) << envelopes.error().text;
  ASSERT_TRUE(peer.api->send(*conv, "msg", *envelopes, 0));
  EXPECT_TRUE(eventually([&] {
    return again.call("phoneChats", {}).find("after restart") != std::string::npos;
  }));

  // Once a vault is open there is nothing to pick up; the connection stays.
  const auto engine = again.syncEngine();
  EXPECT_FALSE(resumeSignIn(again));
  EXPECT_EQ(again.syncEngine(), engine);
}

TEST_F(ResumeTest, ASignOutHoldsAcrossStartsUntilTheNextSignIn) {
  const std::string login = signedInBefore();
  {
    Bridge b(vault, url());
    ASSERT_TRUE(resumeSignIn(b));
    EXPECT_TRUE(json::parse(b.call("logout", {}))["ok"]);
  }
  const std::string before = fileText(vault);
  {
    Bridge b(vault, url());
    EXPECT_FALSE(resumeSignIn(b));
    expectSignInScreen(b);
    EXPECT_EQ(fileText(vault), before);
    // The sign-in form works over the same vault.
    EXPECT_TRUE(json::parse(b.call("quickLogin", {login, kPassword, "", ""}))["ok"]);
  }
  Bridge b(vault, url());
  ASSERT_TRUE(resumeSignIn(b));
  EXPECT_EQ(dataOf(b.call("me", {}))["login"], login);
}

TEST_F(ResumeTest, AVaultThatDoesNotOpenIsLeftAsItIs) {
  signedInBefore();
  const std::string key = fileText(keyFileOf(vault));
  const std::string marker = fileText(markerFileOf(vault));
  std::string damaged = fileText(vault);
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';

  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"no key file", [&] { fs::remove(keyFileOf(vault)); }},
      {"a wrong key", [&] { writeFile(keyFileOf(vault), std::string(64, 'a')); }},
      // A vault the user keeps under a password of their own has no marker.
      {"no marker", [&] { fs::remove(markerFileOf(vault)); }},
      {"a damaged vault", [&] { writeFile(vault, damaged); }},
  };
  const std::string good = fileText(vault);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(vault, good);
    writeFile(keyFileOf(vault), key);
    writeFile(markerFileOf(vault), marker);
    c.spoil();
    const std::string spoiled = fileText(vault);

    Bridge b(vault, url());
    const Status resumed = resumeSignIn(b);
    ASSERT_FALSE(resumed);
    EXPECT_FALSE(resumed.error().text.empty());
    EXPECT_EQ(resumed.error().text.find(key), std::string::npos);
    expectSignInScreen(b);
    EXPECT_EQ(fileText(vault), spoiled);
    EXPECT_FALSE(fs::exists(vault + ".old"));
  }
}

}  // namespace
}  // namespace zivra
