// Quick sign-in through the dispatcher against the dev server: its own vault
// with key and marker files, the mode rules, a foreign vault replaced, a lost
// key file, signing in again from the key file, signing out and in again as
// the same device, another account or server, and the error wording.
#include "bridge/quicklogin.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accounts.h"
#include "bridge/bridge.h"
#include "eventually.h"
#include "protocol/payload.h"
#include "devserver_process.h"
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
using testing::fileText;
using testing::TempDir;

constexpr const char* kPassword = "correct horse";
constexpr const char* kUnreachable = "http://127.0.0.1:1";

TEST(FriendlyError, FirstMatchingRuleDecides) {
  constexpr ErrorKind kOwn = ErrorKind::Network;  // worded by the program
  constexpr ErrorKind kTheirs = ErrorKind::Foreign;
  const struct {
    const char* text;
    ErrorKind kind;
    const char* want;
  } cases[] = {
      {"ошибка сети", kOwn, "ошибка сети"},
      {"ОШИБКА 401", kOwn, "ОШИБКА 401"},  // the program's own words are left alone
      {"Unauthorized", kOwn, "Unauthorized"},
      {"invite code required", kTheirs, "для регистрации нужен код приглашения"},  // the client's table first
      {"Invite expired", kTheirs, "код приглашения неверный или уже использован — возьмите новый у администратора"},
      {"invite already used", kTheirs, "код приглашения неверный или уже использован — возьмите новый у администратора"},
      {"user already exists", kTheirs, "такой логин уже занят, выберите другой"},
      {"409 Conflict", kTheirs, "такой логин уже занят, выберите другой"},
      {"password not found", kTheirs, "пароль аккаунта — минимум 10 символов"},
      {"Bad Credentials", kTheirs, "неверный логин или пароль"},
      {"Unauthorized", kTheirs, "неверный логин или пароль"},
      {"status 401", kTheirs, "неверный логин или пароль"},
      {"slow down, too fast", kTheirs, "слишком много попыток — подождите минуту"},
      {"HTTP 429", kTheirs, "слишком много попыток — подождите минуту"},
      {"lookup example.org: no such host", kTheirs, "логин не найден"},
      {"Not Found", kTheirs, "логин не найден"},
      {"connection refused", kTheirs, "connection refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friendlyError(Error{c.text, 7, c.kind}).text, c.want) << c.text;
  }
  const Error mapped = friendlyError(Error{"Unauthorized", 401, kTheirs});
  EXPECT_EQ(mapped.status, 401);
  EXPECT_EQ(mapped.kind, ErrorKind::Auth);
  EXPECT_EQ(friendlyError(Error{"409 Conflict", 409, kTheirs}).kind, ErrorKind::Conflict);
}

class QuickLoginTest : public testing::SharedDevServerTest {
 protected:
  static std::string newLogin() {
    static int counter = 0;
    return "quick" + std::to_string(++counter);
  }
  static std::string loginOk(const std::string& login) {
    return R"({"data":{"login":")" + login + R"("},"ok":true})";
  }

  TempDir dir{"zivra-quick"};
  const std::string vault = dir.file("state.bin");
};

TEST_F(QuickLoginTest, RegistersThenSignsInAgainFromTheKeyFile) {
  const std::string login = newLogin();
  std::string key;
  {
    Bridge bridge(vault, url());
    EXPECT_EQ(bridge.call("quickLogin", {login, kPassword, "", "register"}), loginOk(login));
    EXPECT_NE(bridge.syncEngine(), nullptr);

    key = fileText(keyFileOf(vault));
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    struct stat st{};
    ASSERT_EQ(::stat(keyFileOf(vault).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fileText(markerFileOf(vault)), "2");

    // After a sign-out the open vault is used as it is.
    EXPECT_TRUE(json::parse(bridge.call("logout", {}))["ok"]);
    EXPECT_EQ(bridge.call("quickLogin", {login, kPassword, "", "server=" + url()}), loginOk(login));
  }
  EXPECT_EQ(fileText(keyFileOf(vault)), key);  // written once, never again

  // A new start: the default server is unreachable, the mode names the real one.
  Bridge again(vault, kUnreachable);
  EXPECT_EQ(again.call("quickLogin", {login, kPassword, "", "  server=" + url() + " "}),
            loginOk(login));
  EXPECT_EQ(json::parse(again.call("me", {}))["data"]["login"], login);
  EXPECT_NE(again.syncEngine(), nullptr);
}

// In a folder others can write to, the names beside a vault are predictable:
// links planted there are replaced, and what they point at is never created
// or written.
TEST_F(QuickLoginTest, LinksPlantedBesideTheVaultAreReplacedNotFollowed) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  const std::vector<std::string> names = {vault, keyFileOf(vault), markerFileOf(vault), vault + ".tmp"};
  for (const std::string& name : names) fs::create_symlink(elsewhere / fs::path(name).filename(), name);

  Bridge bridge(vault, url());
  const std::string login = newLogin();
  EXPECT_EQ(bridge.call("quickLogin", {login, kPassword, "", "register"}), loginOk(login));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  for (const std::string& name : {vault, keyFileOf(vault), markerFileOf(vault)}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name))) << name;
    EXPECT_EQ(fs::status(name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_TRUE(OpenVault(vault, fileText(keyFileOf(vault))));
}

TEST_F(QuickLoginTest, OnlyTheExactRegisterModeRegisters) {
  Bridge bridge(vault, url());
  const std::string login = newLogin();
  for (const std::string& mode :
       std::vector<std::string>{" register ", "login", "", "Register", "server=" + url()}) {
    EXPECT_EQ(errorOf(bridge.call("quickLogin", {login, kPassword, "", mode})),
              "неверный логин или пароль")
        << '"' << mode << '"';
  }
  // The failed sign-ins left the vault, its key and its marker on disk, open
  // and not connected.
  EXPECT_TRUE(fs::exists(vault));
  EXPECT_TRUE(fs::exists(keyFileOf(vault)));
  EXPECT_TRUE(fs::exists(markerFileOf(vault)));
  EXPECT_NE(bridge.store(), nullptr);
  EXPECT_EQ(bridge.api(), nullptr);
  EXPECT_EQ(errorOf(bridge.call("quickLogin", {login, "short", "", "register"})),
            "пароль аккаунта — минимум 10 символов");

  const std::string key = fileText(keyFileOf(vault));
  EXPECT_EQ(bridge.call("quickLogin", {login, kPassword, "", "register"}), loginOk(login));
  EXPECT_EQ(fileText(keyFileOf(vault)), key);
}

TEST_F(QuickLoginTest, AVaultWithoutMarkerIsMovedAsideAndMadeAnew) {
  ASSERT_TRUE(NewVault(vault, "someone else's password", 1000));
  const std::string theirs = fileText(vault);
  // Its latest changes and a file waiting to go out travel with it.
  std::ofstream(vaultJournalPath(vault)) << "journal";
  std::ofstream(vault + ".outbox-0a1b") << "waiting";
  std::ofstream(vault + ".old") << "taken";  // the first free name is used
  Bridge bridge(vault, url());
  const std::string login = newLogin();
  EXPECT_EQ(bridge.call("quickLogin", {login, kPassword, "", "register"}), loginOk(login));
  EXPECT_EQ(fileText(markerFileOf(vault)), "2");
  // The key file holds the password as it is, and it opens the new vault.
  auto reopened = OpenVault(vault, fileText(keyFileOf(vault)));
  ASSERT_TRUE(reopened) << reopened.error().text;
  EXPECT_EQ(fileText(vault + ".old"), "taken");
  EXPECT_EQ(fileText(vault + ".old.1"), theirs);
  EXPECT_EQ(fileText(vaultJournalPath(vault + ".old.1")), "journal");
  EXPECT_EQ(fileText(vault + ".old.1.outbox-0a1b"), "waiting");
  EXPECT_FALSE(fs::exists(vault + ".outbox-0a1b"));
}

TEST_F(QuickLoginTest, AMarkerThatCannotBeWrittenFailsTheSignIn) {
  fs::create_directory(markerFileOf(vault));  // no file can be written there
  Bridge bridge(vault, url());
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(json::parse(bridge.call("quickLogin", {newLogin(), kPassword, "", "register"}))["ok"])
        << attempt;
    EXPECT_EQ(bridge.store(), nullptr);
  }
  // Neither attempt deleted a vault: the first one's was moved aside.
  EXPECT_TRUE(fs::exists(vault));
  EXPECT_TRUE(fs::exists(vault + ".old"));
}

TEST_F(QuickLoginTest, KeyFileProblems) {
  ASSERT_TRUE(NewVault(vault, "whatever", 1000));
  std::ofstream(markerFileOf(vault)) << "2";
  const std::string before = fileText(vault);
  Bridge bridge(vault, url());

  std::ofstream(keyFileOf(vault)) << "not the password";
  EXPECT_EQ(errorOf(bridge.call("quickLogin", {newLogin(), kPassword, "", "register"})),
            "неверный пароль");
  EXPECT_EQ(bridge.store(), nullptr);
  std::ofstream(keyFileOf(vault)) << "whatever";
  EXPECT_EQ(errorOf(bridge.call("quickLogin", {newLogin(), kPassword, "", "login"})),
            "неверный логин или пароль");
  EXPECT_NE(bridge.store(), nullptr);
  EXPECT_EQ(fileText(vault), before);
}

// A key file gone with no password copy to stand in: the vault cannot open
// again, and is moved aside whole, but only for a login the server lets in
// (a typing error hides nothing).
TEST_F(QuickLoginTest, ALostKeyMovesTheVaultAsideOnlyForASignInTheServerTakes) {
  ASSERT_TRUE(NewVault(vault, "whatever", 1000));
  std::ofstream(markerFileOf(vault)) << "2";
  const std::string before = fileText(vault);
  Bridge bridge(vault, url());
  EXPECT_EQ(errorOf(bridge.call("quickLogin", {newLogin(), kPassword, "", "login"})),
            "неверный логин или пароль");
  EXPECT_EQ(fileText(vault), before);
  EXPECT_FALSE(fs::exists(vault + ".old"));

  const std::string login = newLogin();
  EXPECT_EQ(bridge.call("quickLogin", {login, kPassword, "", "register"}), loginOk(login));
  EXPECT_EQ(fileText(vault + ".old"), before);
  EXPECT_EQ(fileText(markerFileOf(vault + ".old")), "2");
  EXPECT_TRUE(fs::exists(keyFileOf(vault)));
}

// Signing out keeps the device: what a peer sends meanwhile is sealed for
// its keys, and the next sign-in of the same account opens it. Until then the
// vault opens only for the account's password.
TEST_F(QuickLoginTest, SignOutKeepsTheDeviceForTheNextSignIn) {
  const std::string login = newLogin();
  Vault before;
  {
    Bridge first(vault, url());
    ASSERT_EQ(first.call("quickLogin", {login, kPassword, "", "register"}), loginOk(login));
    first.store()->View([&](const Vault& v) { before = v; });
    EXPECT_EQ(first.call("signOut", {}), R"({"data":{"ok":true},"ok":true})");
    EXPECT_EQ(first.store(), nullptr);
    EXPECT_EQ(first.syncEngine(), nullptr);
  }
  EXPECT_FALSE(fs::exists(keyFileOf(vault)));
  for (const auto& file : {vault, markerFileOf(vault), passwordKeyFileOf(vault)}) {
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  {
    Bridge nextStart(vault, url());
    EXPECT_FALSE(resumeSignIn(nextStart));
  }

  testing::TestAccounts peers(url());
  auto& peer = peers.create("awaypeer");
  auto conv = peer.api->openDirect(before.UID);
  ASSERT_TRUE(conv);
  auto envelopes = peer.messenger->encryptFor(before.UID, payloadText("while away", 0, nowMs(), 0));
  ASSERT_TRUE(envelopes) << envelopes.error().text;
  ASSERT_TRUE(peer.api->send(*conv, "msg", *envelopes, 0));

  Bridge again(vault, url());
  EXPECT_EQ(errorOf(again.call("quickLogin", {login, "wrong password", "", ""})),
            "неверный логин или пароль");
  EXPECT_FALSE(fs::exists(vault + ".old"));
  ASSERT_EQ(again.call("quickLogin", {login, kPassword, "", ""}), loginOk(login));
  Vault after;
  again.store()->View([&](const Vault& v) { after = v; });
  EXPECT_EQ(after.Device, before.Device);
  EXPECT_EQ(after.Keys, before.Keys);
  EXPECT_TRUE(fs::exists(keyFileOf(vault)));
  EXPECT_FALSE(fs::exists(vault + ".old"));
  EXPECT_TRUE(testing::eventually([&] {
    return again.call("phoneChats", {}).find("while away") != std::string::npos;
  }));
}

// Another account at the same computer, or the same one at another server,
// gets a vault of its own; the old one is moved aside with its chats.
TEST_F(QuickLoginTest, AnotherAccountOrServerStartsOverBesideTheOldVault) {
  DevServerProcess other({"--pbkdf2-iterations", "1000"});
  const std::string login = newLogin();
  Bridge bridge(vault, url());
  ASSERT_EQ(bridge.call("quickLogin", {login, kPassword, "", "register"}), loginOk(login));
  const std::string uid = dataOf(bridge.call("me", {}))["uid"];
  testing::TestAccounts peers(url());
  auto& peer = peers.create("oldpeer");
  auto conv = peer.api->openDirect(uid);
  ASSERT_TRUE(conv);
  auto envelopes = peer.messenger->encryptFor(uid, payloadText("old news", 0, nowMs(), 0));
  ASSERT_TRUE(envelopes) << envelopes.error().text;
  ASSERT_TRUE(peer.api->send(*conv, "msg", *envelopes, 0));
  ASSERT_TRUE(testing::eventually([&] {
    std::int64_t cursor = 0;
    bridge.store()->View([&](const Vault& v) { cursor = v.SyncCursor; });
    return cursor > 0;
  }));
  ASSERT_TRUE(json::parse(bridge.call("logout", {}))["ok"]);

  // The same login at another server, over the vault the sign-out left open.
  ASSERT_TRUE(API(other.url()).registerAccount(login, kPassword, ""));
  ASSERT_EQ(bridge.call("quickLogin", {login, kPassword, "", "server=" + other.url()}), loginOk(login));
  Vault now;
  bridge.store()->View([&](const Vault& v) { now = v; });
  EXPECT_EQ(now.Server, other.url());
  EXPECT_EQ(now.SyncCursor, 0);
  EXPECT_TRUE(now.Chats.empty());
  EXPECT_TRUE(now.Sessions.empty());
  auto aside = OpenVault(vault + ".old", fileText(keyFileOf(vault + ".old")));
  ASSERT_TRUE(aside) << aside.error().text;
  (*aside)->View([&](const Vault& v) {
    EXPECT_EQ(v.Server, url());
    EXPECT_TRUE(v.Chats.contains(*conv));
  });
}

TEST_F(QuickLoginTest, ForgetLoginEndsEverything) {
  Bridge bridge(vault, url());
  const std::string login = newLogin();
  EXPECT_EQ(bridge.call("quickLogin", {login, kPassword, "", "register"}), loginOk(login));
  EXPECT_TRUE(fs::exists(passwordKeyFileOf(vault)));
  EXPECT_EQ(bridge.call("forgetLogin", {}), R"({"data":{"ok":true},"ok":true})");
  for (const auto& file : {vault, keyFileOf(vault), markerFileOf(vault), passwordKeyFileOf(vault)}) {
    EXPECT_FALSE(fs::exists(file)) << file;
  }
  EXPECT_EQ(bridge.store(), nullptr);
  EXPECT_EQ(bridge.syncEngine(), nullptr);
  EXPECT_EQ(bridge.call("hasVault", {}), R"({"data":{"exists":false},"ok":true})");
  EXPECT_EQ(errorOf(bridge.call("me", {})), "нет соединения — войдите в аккаунт заново");
  // Signing in once more makes a new vault; the account is still on the server.
  EXPECT_EQ(bridge.call("quickLogin", {login, kPassword, "", ""}), loginOk(login));
  EXPECT_TRUE(fs::exists(keyFileOf(vault)));
}

}  // namespace
}  // namespace zivra
