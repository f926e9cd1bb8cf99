// The window host: the embedded window's loopback routes over real HTTP, the
// page's bound call, and the built program's mode choice and fallbacks with a
// stand-in browser first on the search path and no display.
#include "app/uihost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "accounts.h"
#include "bridge/bridge.h"
#include "env.h"
#include "devserver_process.h"
#include "platform/platform_common.h"
#include "vault/store.h"
#include "temp_dir.h"
#include "ui/browser_window.h"
#include "program_window.h"
#include "small_disk.h"

namespace zivra {
namespace {

using testing::awaitBrowser;
using testing::BrowserRun;
using testing::fileText;
using testing::Launch;
using testing::launchOf;
using testing::Program;
using testing::Session;
using testing::TempDir;

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;


// ---------------------------------------------------------------- the embedded window's server

const std::vector<PageFile> kPage = {{"index.html", "<p>окно</p>"}};

// Sends the request as it is from the given local address; returns the answer.
std::string rawExchange(int port, const std::string& request, const char* from) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{30, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(sock, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
    ::close(sock);
    throw Failure("connect failed");
  }
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(sock, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(sock);
  return out;
}

TEST(UiHandler, ServesFileHooksAttachmentsAndPageBehindTheLoopbackChecks) {
  TempDir dir{"zivra-ui"};
  Bridge bridge(dir.file("state.bin"));
  setPickFileHook([] { return std::string("/home/u/кот.png"); });
  setSaveFileHook([](const std::string& name) { return "/home/u/" + name; });
  auto server = LoopbackServer::start([&](int) { return uiHandler(bridge, kPage); });
  ASSERT_TRUE(server);
  const int port = (*server)->port();
  httplib::Client c("127.0.0.1", port);

  // The file hooks and attachments need the session key; the page does not.
  for (const char* path : {"/pickfile", "/savefile?name=a", "/attach?conv=c1&seq=1"}) {
    auto refused = c.Get(path);
    ASSERT_TRUE(refused) << path;
    EXPECT_EQ(refused->status, 403) << path;
    EXPECT_EQ(refused->body, "forbidden\n");
  }
  const std::string launch = (*server)->newLaunchAddress();
  const std::string key = testing::tradeLaunchKey(port, launch.substr(launch.find("#k=") + 3));
  ASSERT_FALSE(key.empty());
  c.set_default_headers({{"X-Zivra-Key", key}});

  auto pick = c.Get("/pickfile");
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->status, 200);
  EXPECT_EQ(pick->body, "/home/u/кот.png");
  auto save = c.Get("/savefile?name=%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf");
  ASSERT_TRUE(save);
  EXPECT_EQ(save->body, "/home/u/отчёт.pdf");
  auto unnamed = c.Post("/savefile-anything", "", "text/plain");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->body, "/home/u/");

  auto attach = c.Get("/attach?conv=c1&seq=1");
  ASSERT_TRUE(attach);
  EXPECT_EQ(attach->status, 404);
  EXPECT_EQ(attach->body, "нет файла\n");

  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, kPage[0].content);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");

  // The peer test covers every path here, and so do the origin checks.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& request : {
           "GET /pickfile HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n",
           "GET /savefile HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\nConnection: close\r\n\r\n",
           "GET /attach HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\r\nConnection: close\r\n\r\n",
       }) {
    const bool foreignPeer = request.starts_with("GET /pickfile");
    const std::string answer = rawExchange(port, request, foreignPeer ? "127.0.0.2" : "127.0.0.1");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << request << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nforbidden\n")) << answer;
  }
  setPickFileHook(nullptr);
  setSaveFileHook(nullptr);
}

TEST(UiHandler, PageCallsReachTheDispatcher) {
  TempDir dir{"zivra-ui"};
  Bridge bridge(dir.file("state.bin"));
  struct Case {
    std::string args;
    bool ok;
  };
  for (const Case& k : {Case{R"(["appInfo",[]])", true}, Case{R"(["appInfo"])", true},
                        Case{R"(["appInfo",null])", true}, Case{R"([5,[]])", false},
                        Case{R"(["appInfo",[1]])", false}, Case{"not json", false}}) {
    json answer = json::parse(callFromPage(bridge, k.args));
    EXPECT_EQ(answer["ok"], k.ok) << k.args << " -> " << answer.dump();
    if (k.ok) {
      EXPECT_EQ(answer["data"]["state"], dir.file("state.bin"));
    }
  }
}

// ---------------------------------------------------------------- the program


TEST(ProgramWindow, BrowserModeTakesNoGuardAndEndsWithItsBrowser) {
  Session s;
  // Launch pages of earlier runs: one a killed run left long ago goes at the
  // start, one just written (another copy's, not yet loaded) stays.
  fs::create_directories(s.dir.file("cfg/Zivra"));
  const std::string stale = s.dir.file("cfg/Zivra/open-0000000000000001.html");
  const std::string fresh = s.dir.file("cfg/Zivra/open-0000000000000002.html");
  testing::writeFile(stale, "old");
  testing::writeFile(fresh, "new");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - kStaleLaunchPageAge - 1s);
  const std::string out = s.dir.file("out.txt");
  // One copy asks for the browser, the other, on another vault, finds no
  // embedded runtime (no display) and goes there by itself: both run at once.
  Program a({"-window=browser"}, s.env(true, s.dir.file("a.args")), out);
  Program b({"-state=" + s.dir.file("b.bin")}, s.env(true, s.dir.file("b.args")), out);
  BrowserRun browserA = awaitBrowser(s.dir.file("a.args"));
  BrowserRun browserB = awaitBrowser(s.dir.file("b.args"));

  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  const std::string profile = s.dir.file("cfg/Zivra/browser");
  EXPECT_EQ(browserA.args, appWindowArgs(browserA.address, profile));
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);

  // The browser gets an owner-only launch page; the key is on no command
  // line, and the page is gone once its key is traded.
  EXPECT_TRUE(browserA.address.starts_with("file://" + s.dir.file("cfg/Zivra/open-"))) << browserA.address;
  const Launch pageA = testing::readLaunch(browserA);
  EXPECT_EQ(fs::status(pageA.pageFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_GE(pageA.launchKey.size(), 32u);
  for (const std::string& arg : browserA.args) EXPECT_EQ(arg.find(pageA.launchKey), std::string::npos) << arg;
  const Launch launchA = launchOf(browserA);
  EXPECT_FALSE(fs::exists(launchA.pageFile));
  const Launch launchB = launchOf(browserB);
  EXPECT_NE(launchA.key, launchB.key);
  EXPECT_NE(launchA.launchKey, launchB.launchKey);

  httplib::Client ca("127.0.0.1", launchA.port);
  auto page = ca.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto refused = ca.Post("/rpc", R"({"method":"appInfo"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  ca.set_default_headers(launchA.headers());
  auto info = ca.Post("/rpc", R"({"method":"appInfo"})", "application/json");
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->body)["data"]["state"], s.dir.file("cfg/Zivra/state.bin"));

  ::kill(browserA.pid, SIGTERM);  // the user closes the first window
  EXPECT_EQ(a.wait(), 0);
  EXPECT_FALSE(ca.Get("/"));
  httplib::Client cb("127.0.0.1", launchB.port);
  EXPECT_TRUE(cb.Get("/"));  // the second copy is untouched
  ::kill(browserB.pid, SIGTERM);
  EXPECT_EQ(b.wait(), 0);

  const std::string log = s.log();
  EXPECT_NE(log.find("режим окна: browser"), std::string::npos) << log;
  EXPECT_NE(log.find("браузер: " + s.dir.file("bin/msedge")), std::string::npos) << log;
  EXPECT_NE(log.find("интерфейс: http://127.0.0.1:" + std::to_string(launchA.port) + "/\n"),
            std::string::npos) << log;
  EXPECT_EQ(log.find(launchA.key), std::string::npos) << log;
  EXPECT_EQ(log.find(launchA.launchKey), std::string::npos) << log;
}

// A server that stops answering mid-poll must not keep the program alive
// once its browser has ended.
TEST(ProgramWindow, EndsWithItsBrowserWhileTheServerHangs) {
  DevServerProcess server;
  Session s;
  Program program({"-window=browser"}, s.env(true, s.dir.file("a.args")), s.dir.file("out.txt"));
  BrowserRun browser = awaitBrowser(s.dir.file("a.args"));
  const Launch launch = launchOf(browser);
  httplib::Client c("127.0.0.1", launch.port);
  c.set_default_headers(launch.headers());
  // A sign-in derives keys on both sides: under the sanitizers on a busy
  // machine it can outlast the client's default five seconds.
  c.set_read_timeout(60, 0);
  testing::TestAccounts accounts(server.url());
  const testing::TestAccount& account = accounts.create("hang");
  const json body = {{"method", "quickLogin"},
                     {"args", {account.login, account.password, "", "server=" + server.url()}}};
  auto signedIn = c.Post("/rpc", body.dump(), "application/json");
  ASSERT_TRUE(signedIn);
  ASSERT_TRUE(json::parse(signedIn->body)["ok"]) << signedIn->body;

  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  // A page call stuck on the server, and the engine's next poll stuck too.
  std::thread pageCall([&] {
    httplib::Client stuck("127.0.0.1", launch.port);
    stuck.set_default_headers(launch.headers());
    stuck.set_read_timeout(60, 0);
    (void)stuck.Post("/rpc", R"({"method":"history","args":["c_any"]})", "application/json");
  });
  std::this_thread::sleep_for(2500ms);
  const auto closed = std::chrono::steady_clock::now();
  ::kill(browser.pid, SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
  ::kill(server.pid(), SIGCONT);
  pageCall.join();
}

// A sign-in kept by quick sign-in is picked up before the page is served, so
// the page's first "me" finds it.
TEST(ProgramWindow, AKeptSignInIsPickedUpBeforeThePageIsServed) {
  DevServerProcess server;
  Session s;
  const std::string vault = s.dir.file("cfg/Zivra/state.bin");
  const std::string key = "the kept vault key";
  {
    fs::create_directories(s.dir.file("cfg/Zivra"));
    auto store = NewVault(vault, key, 1000);
    ASSERT_TRUE(store) << store.error().text;
    Bridge earlier(vault, server.url());
    earlier.setStore(*store);
    auto signedIn = json::parse(earlier.call("quickLogin", {"kept_user", "correct horse", "", "register"}));
    ASSERT_TRUE(signedIn["ok"]) << signedIn.dump();
    // The key as it is: the reading side takes that form on any machine.
    testing::writeFile(vault + ".key", key);
    testing::writeFile(vault + ".ver", "2");
  }
  auto me = [](const Launch& launch) {
    httplib::Client c("127.0.0.1", launch.port);
    c.set_default_headers(launch.headers());
    auto answer = c.Post("/rpc", R"({"method":"me"})", "application/json");
    return answer ? json::parse(answer->body) : json();
  };

  const std::string out = s.dir.file("out.txt");
  Program a({"-window=browser"}, s.env(true, s.dir.file("a.args")), out);
  BrowserRun browserA = awaitBrowser(s.dir.file("a.args"));
  EXPECT_EQ(me(launchOf(browserA))["data"]["login"], "kept_user");

  ::kill(browserA.pid, SIGTERM);
  EXPECT_EQ(a.wait(), 0);
  const std::string log = s.log();
  EXPECT_NE(log.find("вход восстановлен\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
}

// A change the vault could not take (a full disk) is tried again at the end,
// and when that fails too the user is told before the program goes.
TEST(ProgramWindow, AtExitAChangeTheDiskCannotTakeIsTriedAgainAndTold) {
  testing::SmallDisk disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  DevServerProcess server;
  Session s;
  const std::string vault = disk.file("state.bin");
  {
    auto store = NewVault(vault, "the kept vault key", 1000);
    ASSERT_TRUE(store) << store.error().text;
    Bridge earlier(vault, server.url());
    earlier.setStore(*store);
    auto signedIn = json::parse(earlier.call("quickLogin", {"exit_user", "correct horse", "", "register"}));
    ASSERT_TRUE(signedIn["ok"]) << signedIn.dump();
    ASSERT_TRUE((*store)->Do([](Vault& v) {
      v.Chats["c1"] = Chat{.Conv = "c1", .PeerUID = "u_peer"};
      return Status{};
    }));
    testing::writeFile(vault + ".key", "the kept vault key");
    testing::writeFile(vault + ".ver", "2");
  }
  const std::string out = s.dir.file("out.txt");
  Program p({"-window=browser", "-state=" + vault}, s.env(true, s.dir.file("args")), out);
  BrowserRun browser = awaitBrowser(s.dir.file("args"));
  const Launch launch = launchOf(browser);
  httplib::Client c("127.0.0.1", launch.port);
  c.set_default_headers(launch.headers());

  disk.fill();
  // A small record could still land in the slack of the journal's last
  // block; with the journal moved aside the change needs the whole file
  // rewritten, which the full disk refuses.
  std::filesystem::rename(vaultJournalPath(vault), vaultJournalPath(vault) + ".aside");
  auto answer = c.Post("/rpc", R"({"method":"setTTL","args":["c1","3600"]})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find("нет места на диске"), std::string::npos) << answer->body;

  ::kill(browser.pid, SIGTERM);
  EXPECT_EQ(p.wait(), kExitUnsaved);
  const std::string shown = fileText(out);
  EXPECT_NE(shown.find(std::string(kUnsavedAtExitText)), std::string::npos) << shown;
  EXPECT_NE(shown.find("нет места на диске"), std::string::npos) << shown;
  EXPECT_NE(s.log().find("при выходе не сохранены изменения: "), std::string::npos) << s.log();
}

// A display that names no X server: a runtime is reported, but the window
// cannot be made.
constexpr const char* kDeadDisplay = ":4321";

TEST(ProgramWindow, ABrowserThatEndsAtOnceIsReported) {
  Session s;
  // A browser that hands its address to one already running ends at once.
  std::ofstream(s.dir.file("bin/msedge"), std::ios::trunc) << "#!/bin/sh\nexit 0\n";
  const std::string out = s.dir.file("out.txt");
  Program p({"-window=browser"}, s.env(true, s.dir.file("args"), kDeadDisplay), out);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(fileText(out).find(std::string(kBrowserEndedText) + s.dir.file("cfg/Zivra/startup.log")), std::string::npos)
      << fileText(out);
  EXPECT_NE(s.log().find("браузер закрылся сразу после запуска"), std::string::npos) << s.log();
}

TEST(ProgramWindow, EachVaultHasItsOwnBrowserProfile) {
  Session s;
  testing::ScopedEnv config("XDG_CONFIG_HOME", s.dir.file("cfg"));
  const std::string data = s.dir.file("cfg/Zivra");
  EXPECT_EQ(browserProfileDir(""), data + "/browser");
  EXPECT_EQ(browserProfileDir(data + "/state.bin"), data + "/browser");
  const std::string other = browserProfileDir(s.dir.file("b/state.bin"));
  EXPECT_TRUE(other.starts_with(data + "/browser-")) << other;
  EXPECT_EQ(other.size(), data.size() + std::string("/browser-").size() + 16);
  EXPECT_EQ(browserProfileDir(s.dir.file("b/../b/state.bin")), other);
  EXPECT_NE(browserProfileDir(s.dir.file("c/state.bin")), other);
}

// Without a display, and with no browser window standing in, the program
// says so in a line of its own and fails; it names the log where it is, not
// where it would be on Windows.
TEST(ProgramWindow, WithoutADisplayOrABrowserWindowItSaysSoAndFails) {
  struct Case {
    std::vector<std::string> args;
    bool browserEndsAtOnce;  // else none is installed
  };
  for (const Case& k : {Case{{"-window=browser"}, false}, Case{{}, false}, Case{{"-window=webview2"}, false},
                        Case{{}, true}}) {
    Session s;
    if (k.browserEndsAtOnce) std::ofstream(s.dir.file("bin/msedge"), std::ios::trunc) << "#!/bin/sh\nexit 1\n";
    const std::string out = s.dir.file("out.txt");
    Program p(k.args, s.env(k.browserEndsAtOnce, s.dir.file("args")), out);
    EXPECT_EQ(p.wait(), kExitNoDisplay) << ::testing::PrintToString(k.args);
    const std::string shown = fileText(out);
    EXPECT_NE(shown.find(std::string(kNoDisplayText) + "Журнал: " + s.dir.file("cfg/Zivra/startup.log") + "\n"),
              std::string::npos) << shown;
    EXPECT_EQ(shown.find("APPDATA"), std::string::npos) << shown;
    EXPECT_NE(s.log().find("нет дисплея"), std::string::npos) << s.log();
  }
}

// Only a program with an embedded window reports a runtime at all.
#ifdef ZIVRA_HAVE_WEBKIT
#define NEED_RUNTIME() static_cast<void>(0)
#else
#define NEED_RUNTIME() GTEST_SKIP() << "built without an embedded window"
#endif

// Browser mode on a desktop keeps the toolkit out of the program, though the
// runtime's version still reaches the log.
TEST(ProgramWindow, BrowserModeNeverMapsTheToolkit) {
  Session s;
  Program p({"-window=browser"}, s.env(true, s.dir.file("args"), kDeadDisplay), s.dir.file("out.txt"));
  BrowserRun browser = awaitBrowser(s.dir.file("args"));
  const std::string maps = fileText("/proc/" + std::to_string(p.pid()) + "/maps");
  for (const char* library : {"libgtk-3", "libwebkit2gtk", "zivra-window"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
  ::kill(browser.pid, SIGTERM);
  EXPECT_EQ(p.wait(), 0);
#ifdef ZIVRA_HAVE_WEBKIT
  const std::string log = s.log();
  const auto runtime = log.find("WebKitGTK: ");
  ASSERT_NE(runtime, std::string::npos) << log;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(log[runtime + std::string("WebKitGTK: ").size()]))) << log;
#endif
}

// A program whose window module is not beside it runs as one built without
// WebKitGTK, display or not; a module in its current folder or on the
// library path does not count. Asked for the embedded window, or left to
// choose, it says once that it has none and goes to the browser; with no
// browser either, the user is sent to a browser, not to a runtime.
TEST(ProgramWindow, WithoutItsModuleTheProgramIsBrowserOnly) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-window=webview2"}}) {
    Session s;
    fs::create_directories(s.dir.file("alone"));
    fs::copy_file(ZIVRA_PROGRAM, s.dir.file("alone/zivra"));
    const std::string buildDir = fs::path(ZIVRA_PROGRAM).parent_path().string();
    auto env = s.env(false, s.dir.file("args"), kDeadDisplay);
    env["LD_LIBRARY_PATH"] = buildDir;
    const std::string out = s.dir.file("out.txt");
    const auto here = fs::current_path();
    fs::current_path(buildDir);  // the program starts where a module lies
    Program p(args, env, out, s.dir.file("alone/zivra"));
    fs::current_path(here);
    EXPECT_EQ(p.wait(), 0);
    const std::string log = s.log();
    const std::string shown = fileText(out);
    EXPECT_NE(log.find("WebKitGTK: не найден\n"), std::string::npos) << log;
    const auto said = log.find(std::string(kNoEmbeddedWindowLine) + "\n");
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(kNoEmbeddedWindowLine), said + 1), std::string::npos) << log;
    EXPECT_NE(log.find("режим окна: browser"), std::string::npos) << log;
    EXPECT_NE(shown.find(std::string(kNoBrowserText) + s.dir.file("cfg/Zivra/startup.log")), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("WebView2"), std::string::npos) << shown;
  }
}

TEST(ProgramWindow, FailedWindowFallsBackToTheBrowserUnderTheGuard) {
  NEED_RUNTIME();
  Session s;
  const std::string out = s.dir.file("out.txt");
  Program first({"-window=webview2"}, s.env(true, s.dir.file("first.args"), kDeadDisplay), out);
  BrowserRun browser = awaitBrowser(s.dir.file("first.args"));
  EXPECT_TRUE(httplib::Client("127.0.0.1", testing::readLaunch(browser).port).Get("/"));

  // The guard was taken on the way to the embedded window and still holds,
  // for a copy on another vault too.
  const std::string secondOut = s.dir.file("second.txt");
  Program second({"-state=" + s.dir.file("other.bin")}, s.env(true, s.dir.file("second.args"), kDeadDisplay),
                 secondOut);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_NE(fileText(secondOut).find(std::string(kAlreadyRunningText)), std::string::npos)
      << fileText(secondOut);
  EXPECT_FALSE(fs::exists(s.dir.file("second.args")));

  ::kill(browser.pid, SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  const std::string log = s.log();
  EXPECT_NE(log.find("режим окна: webview2"), std::string::npos) << log;
  EXPECT_NE(log.find("окно WebKitGTK создать не удалось"), std::string::npos) << log;
}

TEST(ProgramWindow, FailedWindowWithoutABrowserTellsTheUserUnlessInConsoleMode) {
  NEED_RUNTIME();
  for (bool console : {false, true}) {
    Session s;
    const std::string out = s.dir.file("out.txt");
    std::vector<std::string> args{"-window=webview2"};
    if (console) args.push_back("-console");
    Program p(args, s.env(false, s.dir.file("args"), kDeadDisplay), out);
    EXPECT_EQ(p.wait(), 0);
    const std::string shown = fileText(out);
    const std::string told = "Не удалось создать окно WebKitGTK.\n" + std::string(kWindowFailedText) +
                             s.dir.file("cfg/Zivra/startup.log");
    EXPECT_EQ(shown.find(told) != std::string::npos, !console) << shown;
    EXPECT_NE(s.log().find("браузер не найден — окно открыть негде"), std::string::npos) << s.log();
  }
}

}  // namespace
}  // namespace zivra
