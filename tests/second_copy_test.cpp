// Two starts of the built program on one vault: the second hands over to the
// first, which opens a new window to its own page and keeps working, and ends
// quietly; with nobody answering for the vault it says why and ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/uihost.h"
#include "bridge/bridge.h"
#include "devserver_process.h"
#include "platform/platform.h"
#include "program_window.h"
#include "temp_dir.h"
#include "vault/store.h"

namespace zivra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::awaitBrowser;
using testing::BrowserRun;
using testing::fileText;
using testing::Launch;
using testing::launchOf;
using testing::Program;
using testing::Session;

json call(const Launch& launch, const std::string& body) {
  httplib::Client c("127.0.0.1", launch.port);
  c.set_default_headers(launch.headers());
  auto answer = c.Post("/rpc", body, "application/json");
  return answer ? json::parse(answer->body) : json();
}

// A vault signed in through quick sign-in, as a run before this one left it.
void keepASignIn(const Session& s, const std::string& server) {
  const std::string vault = s.dir.file("cfg/Zivra/state.bin");
  const std::string key = "the kept vault key";
  fs::create_directories(s.dir.file("cfg/Zivra"));
  auto store = NewVault(vault, key, 1000);
  ASSERT_TRUE(store) << store.error().text;
  Bridge earlier(vault, server);
  earlier.setStore(*store);
  auto signedIn = json::parse(earlier.call("quickLogin", {"kept_user", "correct horse", "", "register"}));
  ASSERT_TRUE(signedIn["ok"]) << signedIn.dump();
  testing::writeFile(vault + ".key", key);
  testing::writeFile(vault + ".ver", "2");
}

TEST(SecondCopy, ASecondStartBringsTheFirstCopysWindowAndEnds) {
  DevServerProcess server;
  Session s;
  keepASignIn(s, server.url());
  if (HasFatalFailure()) return;
  const std::string out = s.dir.file("out.txt");
  const std::string firstArgs = s.dir.file("a.args");
  Program a({"-window=browser"}, s.env(true, firstArgs), out);
  BrowserRun firstWindow = awaitBrowser(firstArgs);
  const Launch first = launchOf(firstWindow);
  EXPECT_EQ(call(first, R"({"method":"me"})")["data"]["login"], "kept_user");

  fs::remove(firstArgs);  // the first copy's next window records itself here again
  Program b({"-window=browser"}, s.env(true, s.dir.file("b.args")), out);
  EXPECT_EQ(b.wait(), 0);
  EXPECT_FALSE(fs::exists(s.dir.file("b.args")));  // the second copy opened nothing
  EXPECT_EQ(fileText(out).find(std::string(kVaultHeldText)), std::string::npos) << fileText(out);

  // The first copy opened a new window to its own page, still signed in.
  BrowserRun secondWindow = awaitBrowser(firstArgs);
  EXPECT_NE(secondWindow.pid, firstWindow.pid);
  const Launch again = launchOf(secondWindow);
  EXPECT_EQ(again.port, first.port);
  // A launch key of its own, trading for the same session; the first one
  // stays spent.
  EXPECT_NE(again.launchKey, first.launchKey);
  EXPECT_EQ(again.key, first.key);
  EXPECT_EQ(testing::tradeLaunchKey(first.port, first.launchKey), "");
  EXPECT_EQ(call(again, R"({"method":"me"})")["data"]["login"], "kept_user");
  const json chats = call(first, R"({"method":"chats"})");
  EXPECT_EQ(chats["ok"], true) << chats.dump();

  ::kill(secondWindow.pid, SIGTERM);
  ::kill(firstWindow.pid, SIGTERM);
  EXPECT_EQ(a.wait(), 0);
  const std::string log = s.log();
  EXPECT_NE(log.find("другая копия просит показать окно"), std::string::npos) << log;
  EXPECT_NE(log.find("хранилище открыто другой копией Zivra — окно показано там"), std::string::npos) << log;
}

// A process that holds the vault but does not answer (another program, or a
// copy that cannot listen): the user is told, and nothing is opened.
TEST(SecondCopy, AHolderThatDoesNotAnswerIsToldAboutAndNothingOpens) {
  Session s;
  fs::create_directories(s.dir.file("cfg/Zivra"));
  const std::string vault = s.dir.file("cfg/Zivra/state.bin");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    auto lock = platform::lockFile(vaultLockPath(vault));
    if (!lock || ::write(ready[1], "l", 1) != 1) _exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  const bool locked = ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);

  const std::string out = s.dir.file("out.txt");
  int code = -2;
  if (locked) {
    Program p({"-window=browser"}, s.env(true, s.dir.file("args")), out);
    code = p.wait();
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(locked);
  EXPECT_EQ(code, kExitVaultHeld);
  EXPECT_NE(fileText(out).find(std::string(kVaultHeldText)), std::string::npos) << fileText(out);
  EXPECT_FALSE(fs::exists(s.dir.file("args")));
  EXPECT_FALSE(fs::exists(vault));
}

}  // namespace
}  // namespace zivra
