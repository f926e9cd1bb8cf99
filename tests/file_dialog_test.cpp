// The file hooks with the desktop's choosers, driven as a user drives them:
// on a virtual display (Xvfb), xdotool finds the chooser by its title, types
// a path and presses Return, and the hook must hand back that path. Browser
// mode (no window: the module's own chooser thread) and the embedded window
// (the chooser modal to it, closed with it) are both covered, as is a
// session without a display. Skipped where WebKitGTK, Xvfb or xdotool is
// missing.
#include <gtest/gtest.h>

#ifdef ZIVRA_HAVE_WEBKIT

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "env.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "rpc_json.h"
#include "temp_dir.h"
#include "ui/window.h"
#include "platform/window_module.h"
#include "app/startup_checks.h"
#include "toolkit_leaks.h"
#include "virtual_display.h"

extern char** environ;

namespace zivra {
namespace {

using testing::dataOf;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPickTitle = "^Выберите файл$";
constexpr const char* kSaveTitle = "^Сохранить файл$";

using Xvfb = testing::VirtualDisplay;

// Once GTK's file chooser has run in a process, LeakSanitizer's exit check
// crashes while it stops the process's threads; the choosers are left to the
// build without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif

#define NEED_DESKTOP()                                                                   \
  if (kLeakChecked) GTEST_SKIP() << "the file chooser and the leak checker do not mix";  \
  if (!Xvfb::shared()) GTEST_SKIP() << "Xvfb is not available";                          \
  if (platform::findOnPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not available"; \
  static_cast<void>(0)

// Runs a tool for at most a minute and gives back what it wrote.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("timeout 60 " + command).c_str(), "r"),
                                             ::pclose);
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The id of the visible window so titled, waiting for it to show.
std::string windowTitled(const std::string& title) {
  const std::string ids = run("xdotool search --sync --onlyvisible --name '" + title + "'");
  return ids.substr(0, ids.find('\n'));
}

// A hook's answer, asked for on a thread of its own as the page's calls are.
// The thread is joined once it has answered; one that never answers is let
// go, so a chooser that never closes fails the test instead of hanging it.
class Asked {
 public:
  explicit Asked(std::function<std::string()> hook) {
    auto promise = std::make_shared<std::promise<std::string>>();
    answer_ = promise->get_future().share();
    thread_ = std::thread([promise, hook = std::move(hook)] { promise->set_value(hook()); });
  }
  ~Asked() {
    if (!thread_.joinable()) return;
    if (answeredWithin(0s)) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  Asked(Asked&&) = default;
  Asked& operator=(Asked&&) = delete;
  bool answeredWithin(std::chrono::seconds wait) {
    return answer_.wait_for(wait) == std::future_status::ready;
  }
  // Waits for the answer; a chooser left open is cancelled, as a user would.
  std::string get(const std::string& title) {
    for (int i = 0; i < 5 && !answeredWithin(i == 0 ? 30s : 3s); ++i) {
      run("xdotool search --onlyvisible --name '" + title + "' windowfocus --sync %1 key Escape");
    }
    return answeredWithin(1s) ? answer_.get() : "(no answer)";
  }

 private:
  std::shared_future<std::string> answer_;
  std::thread thread_;
};

// As a user would: focus the chooser, open its location field, type the path
// (replacing any name suggested), Return; then the hook's answer. Ctrl+L
// hides the field again where it already had the focus, and keys may be lost
// while the chooser still reads its first folder: so it tries again while
// the chooser stays open.
std::string typePath(Asked& asked, const std::string& title, const std::string& path) {
  for (int attempt = 0; attempt < 4 && !asked.answeredWithin(0s); ++attempt) {
    const std::string id = windowTitled(title);
    if (id.empty()) break;
    run("xdotool windowfocus --sync " + id + " sleep 0.5 key ctrl+l ctrl+a");
    run("xdotool type --delay 15 '" + path + "'");
    run("xdotool key Return");
    if (asked.answeredWithin(10s)) break;
  }
  return asked.get(title);
}

// Return on the chooser as it opened, again while it stays open (a key sent
// before the chooser is ready may be lost); then the hook's answer.
std::string acceptAsOffered(Asked& asked, const std::string& title) {
  for (int attempt = 0; attempt < 4 && !asked.answeredWithin(0s); ++attempt) {
    const std::string id = windowTitled(title);
    if (id.empty()) break;
    run("xdotool windowfocus --sync " + id + " sleep 0.5 key Return");
    if (asked.answeredWithin(10s)) break;
  }
  return asked.get(title);
}

// With `pressReturn`, Return on `chooser` (again while it may have been
// lost); then a window of this process other than the chooser: what the
// chooser asks in, or empty.
std::string otherWindow(const std::string& chooser, Asked& asked, bool pressReturn) {
  for (int i = 0; i < 60 && !asked.answeredWithin(0s); ++i) {
    if (pressReturn && i % 20 == 0) {
      run("xdotool windowfocus --sync " + chooser + " sleep 0.5 key Return");
    }
    std::istringstream ids(run("xdotool search --onlyvisible --pid " + std::to_string(::getpid())));
    for (std::string id; std::getline(ids, id);) {
      if (!id.empty() && id != chooser) return id;
    }
    std::this_thread::sleep_for(500ms);
  }
  return "";
}

class FileDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    setPickFileHook({});
    setSaveFileHook({});
  }
  void TearDown() override { SetUp(); }
};

TEST_F(FileDialogs, WithoutADisplayTheHooksAnswerNothing) {
  ScopedEnv noX("DISPLAY", std::nullopt);
  ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
  installFileDialogs();
  EXPECT_EQ(pickFileHook(), "");
  EXPECT_EQ(saveFileHook("a.txt"), "");
  // Asked anyway, the module says it could show nothing instead of hanging.
  EXPECT_FALSE(pickFileDialog());
}

// The page's own way in: the dispatcher's method, on a thread of its own.
Asked rpcCall(const std::string& state, std::string method, std::vector<std::string> args) {
  auto bridge = std::make_shared<Bridge>(state);
  return Asked([bridge, method, args] {
    const nlohmann::json data = dataOf(bridge->call(method, args));
    return data.is_string() ? data.get<std::string>() : "(not a text) " + data.dump();
  });
}

TEST_F(FileDialogs, BrowserModePickReturnsTheTypedPath) {
  NEED_DESKTOP();
  TempDir dir{"zivra-dialog"};
  // Only ASCII is typed: xdotool's way with other characters is not reliable.
  const std::string chosen = dir.file("photo 1.jpg");
  std::ofstream(chosen) << "jpeg";
  installFileDialogs();

  Asked picked = rpcCall(dir.file("state.bin"), "pickFile", {});
  EXPECT_EQ(typePath(picked, kPickTitle, chosen), chosen);

  // Cancelled: nothing chosen.
  Asked cancelled(pickFileHook);
  const std::string id = windowTitled(kPickTitle);
  ASSERT_FALSE(id.empty());
  run("xdotool windowfocus --sync " + id + " key Escape");
  EXPECT_EQ(cancelled.get(kPickTitle), "");
}

TEST_F(FileDialogs, SaveOffersTheNameInDownloadsAndAsksBeforeReplacing) {
  NEED_DESKTOP();
  TempDir dir{"zivra-dialog"};
  const fs::path downloads = fs::path(dir.file("")) / "Downloads";
  fs::create_directories(downloads);
  ScopedEnv home("HOME", dir.file(""));
  // The chooser notes the saved file in the recent-files list of the data
  // folder, written after the test when GTK gets to it; a folder that outlives
  // the test keeps that late write from failing into the exit status.
  ScopedEnv dataHome("XDG_DATA_HOME", (fs::path(ZIVRA_PROGRAM).parent_path() / "test-data-home").string());
  installFileDialogs();

  // Accepted as offered: the suggested name in the Downloads folder; a name
  // that tries to leave the folder stays in it.
  Asked offered = rpcCall(dir.file("state.bin"), "saveDialog", {"../отчёт.pdf"});
  EXPECT_EQ(acceptAsOffered(offered, kSaveTitle), (downloads / ".._отчёт.pdf").string());

  // A typed name of a file that does not exist yet.
  const std::string typed = (downloads / "new.txt").string();
  Asked named([] { return saveFileHook("report.pdf"); });
  EXPECT_EQ(typePath(named, kSaveTitle, typed), typed);

  // An existing file: the first Return only asks; the second replaces.
  const std::string taken = (downloads / "taken.txt").string();
  std::ofstream(taken) << "old";
  Asked replaced([] { return saveFileHook("taken.txt"); });
  const std::string chooser = windowTitled(kSaveTitle);
  std::string question;
  // Tried again: what shows first may be a passing popup of the chooser's.
  for (int attempt = 0; attempt < 3 && !replaced.answeredWithin(0s); ++attempt) {
    question = otherWindow(chooser, replaced, attempt == 0);
    if (question.empty()) break;
    run("xdotool windowfocus --sync " + question + " sleep 0.5 key Return");
    (void)replaced.answeredWithin(10s);
  }
  EXPECT_FALSE(question.empty()) << "replaced without asking";
  EXPECT_EQ(replaced.get(kSaveTitle), taken);
}

TEST_F(FileDialogs, EmbeddedWindowChooserIsModalToItAndClosesWithIt) {
  NEED_DESKTOP();
  if (platform::findOnPath("xprop").empty()) GTEST_SKIP() << "xprop is not available";
  TempDir dir{"zivra-dialog"};
  const std::string chosen = dir.file("a.txt");
  std::ofstream(chosen) << "a";
  installFileDialogs();

  std::shared_ptr<wvWindow> win = newWebView(dir.file("window"));
  ASSERT_TRUE(win);
  win->Navigate("about:blank");
  std::string transientFor, zivraWindow, picked, leftOpen = "not answered";
  // The user's side, off the window's thread as the page's calls are, and
  // once the window's loop runs, as the page's calls come.
  std::thread user;
  auto userSide = [&] {
    Asked answer(pickFileHook);
    const std::string chooser = windowTitled(kPickTitle);
    zivraWindow = windowTitled("^Zivra$");
    if (!chooser.empty()) transientFor = run("xprop -id " + chooser + " WM_TRANSIENT_FOR");
    picked = typePath(answer, kPickTitle, chosen);

    // The window closes while a chooser is open: the caller gets nothing
    // instead of waiting for a chooser that has no window any more.
    Asked open(pickFileHook);
    windowTitled(kPickTitle);
    win->Dispatch([&] { win->Destroy(); });
    leftOpen = open.answeredWithin(30s) ? open.get(kPickTitle) : "(still open)";
  };
  win->Dispatch([&] { user = std::thread(userSide); });
  win->Run();
  if (user.joinable()) user.join();
  win->Destroy();

  EXPECT_EQ(picked, chosen);
  ASSERT_FALSE(zivraWindow.empty());
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(zivraWindow));
  EXPECT_NE(transientFor.find(hex), std::string::npos) << transientFor << " (window " << hex << ")";
  EXPECT_EQ(leftOpen, "");
  // And with the window gone, none opens for it.
  EXPECT_FALSE(pickFileDialog());
}

}  // namespace
}  // namespace zivra

#else

TEST(FileDialogs, NeedsWebKit) { GTEST_SKIP() << "built without WebKitGTK"; }

#endif
