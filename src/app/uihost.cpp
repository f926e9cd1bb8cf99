// The window host: mode choice, the embedded window with its own loopback
// server, browser mode, and the fallbacks between them.
#include "app/uihost.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <httplib.h>

#include "bridge/bridge.h"
#include "crypto/crypto_prims.h"
#include "platform/log.h"
#include "app/startup_files.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "bridge/quicklogin.h"
#include "bridge/rpc.h"
#include "core/text.h"
#include "ui/browser_window.h"
#include "ui/window.h"
#include "platform/window_module.h"
#include "app/startup_checks.h"

namespace zivra {

namespace {

constexpr const char* kCaption = "Zivra";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// Runs the routine when the scope ends; startUI's tear-down, newest first.
class Defer {
 public:
  explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
  ~Defer() {
    if (f_) f_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> f_;
};

void showBox(std::string_view text, int style) {
  messageBox(std::string(text), kCaption, style);
}

// An embedded window needs both the runtime and the window module that
// drives it; a Windows build without the WebView2 SDK ships no module.
bool runtimeFound() { return windowModuleInstalled() && !webRuntimeVersion().empty(); }

// Claims the vault for this process, by its absolute path, for the rest of the
// process's life. Two copies of the program may run at once (browser mode
// takes no guard): if both picked up the same sign-in, two sync engines would
// take the same envelopes and each save the vault over the other's sessions.
// A claim that cannot be made at all lets the program go on, as the
// single-instance guard does.
bool claimVault(const std::string& vault) {
  std::error_code ignored;  // an unknown current folder leaves the path as given
  const std::string absolute = platform::textOfPath(std::filesystem::absolute(platform::pathOf(vault), ignored).lexically_normal());
  const Bytes digest = hmacSHA256(bytesOf("zivra vault claim"), bytesOf(absolute));
  auto runtime = platform::userRuntimeDir();
  const std::string dir = runtime ? *runtime : appDataDir();
  const auto claim = platform::claimNamedMutex("ZivraVault-" + hexOf(digest).substr(0, 16), dir);
  return claim != platform::MutexClaim::AlreadyClaimed;
}

// Before any page is served: a quick sign-in kept from the last run is picked
// up, so the page's first question ("me") finds the program signed in and the
// chat list opens without asking for the password.
void resumeBeforePage(Bridge& bridge) {
  if (!claimVault(bridge.path().empty() ? defaultStatePath() : bridge.path())) {
    logLine("хранилище открыто другой копией Zivra — вход не восстановлен");
    return;
  }
  if (auto resumed = resumeSignIn(bridge); !resumed) {
    logLine("вход не восстановлен: ", resumed.error().text);
    return;
  }
  logLine("вход восстановлен");
}

}  // namespace

std::string callFromPage(Bridge& bridge, const std::string& argsJSON) {
  auto call = readRpcArray(argsJSON);
  return call ? bridge.call(call->method, call->args) : rpcResult(call.error());
}

LoopbackOptions uiHandler(Bridge& bridge, const std::vector<PageFile>& files) {
  // Nothing but the window itself, on this machine, has reason to call here,
  // and only the window has been given the launch key.
  const RouteRules pageRules{.loopbackPeer = true};
  const RouteRules rules{.loopbackPeer = true, .keyed = true};
  LoopbackOptions ui;
  ui.routes.push_back({"/pickfile", true, rules,
                       [](const httplib::Request&, httplib::Response& res) {
                         res.set_content(pickFileHook(), kTextType);
                       }});
  ui.routes.push_back({"/savefile", true, rules,
                       [](const httplib::Request& req, httplib::Response& res) {
                         res.set_content(saveFileHook(req.get_param_value("name")), kTextType);
                       }});
  ui.routes.push_back(attachRoute(bridge, rules));
  ui.pageFiles = files;
  ui.pageRules = pageRules;
  return ui;
}

std::string browserProfileDir(const std::string& statePath) {
  namespace fs = std::filesystem;
  const fs::path dataDir = platform::pathOf(appDataDir());
  auto absolute = [](const std::string& path) {
    std::error_code ignored;  // an unknown current folder leaves the path as given
    return fs::absolute(platform::pathOf(path), ignored).lexically_normal();
  };
  const fs::path vault = absolute(statePath);
  if (statePath.empty() || vault == absolute(defaultStatePath())) return platform::textOfPath(dataDir / "browser");
  // A fixed label keys the hash: the name only has to be stable per vault.
  const Bytes digest = hmacSHA256(bytesOf("zivra browser profile"), bytesOf(platform::textOfPath(vault)));
  return platform::textOfPath(dataDir / ("browser-" + hexOf(digest).substr(0, 16)));
}

namespace {

// Runs the browser on the launch page until it ends; false when it never
// showed a window. A browser that ends at once has most likely handed the
// address to a copy of itself already running on the same profile, or failed
// to start: say so instead of ending in silence. One that failed at once
// (an exit code, not a signal) without a display failed for want of one,
// which the caller reports.
bool runBrowser(const std::string& browser, const std::string& profile, platform::Process& process) {
  const auto started = std::chrono::steady_clock::now();
  // The application window lives exactly as long as its process.
  const Result<int> status = process.wait();
  if (std::chrono::steady_clock::now() - started >= kBrowserQuickExit) return true;
  logLine("браузер закрылся сразу после запуска: ", browser, " (профиль ", profile, ")");
  const bool failed = status && *status > 0 && *status < 128;
  if (failed && !platform::displayAvailable()) return false;
  showBox(kBrowserEndedText, platform::kBoxError);
  return true;
}

// No display and no browser window: nothing can be shown, not even a box, so
// the user reads it on standard error, with where the log really is.
int reportNoDisplay() {
  logLine("нет дисплея (DISPLAY и WAYLAND_DISPLAY не заданы) — окно открыть негде");
  const std::string text = std::string(kNoDisplayText) + "Журнал: " +
                           platform::textOfPath(platform::pathOf(appDataDir()) / "startup.log") + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return kExitNoDisplay;
}

}  // namespace

bool tryBrowserMode(Bridge& bridge) {
  const std::string browser = findBrowser();
  if (browser.empty()) {
    logLine("браузер не найден — окно открыть негде");
    return false;
  }
  logLine("браузер: ", browser);
  const std::string profile = browserProfileDir(bridge.path());
  BrowserUI ui = serveBrowserUI(bridge);
  if (!ui.ok) return false;
  Defer stopServer([&] { ui.stop(); });
  // The key reaches the browser through an owner-only file, never through its
  // command line, which every local user can read.
  auto page = LaunchPage::write(appDataDir(), ui.launchAddress);
  if (!page) {
    logLine("не удалось записать страницу запуска: ", page.error().text);
    return false;
  }
  auto process = openAppWindow(browser, page->address(), profile);
  if (!process) {
    logLine("браузер не запустился");
    return false;
  }
  const bool shown = runBrowser(browser, profile, *process);
  // The window is gone: what the connection still has in flight is abandoned
  // now, so neither a hanging server nor a long transfer holds the server's
  // stop and the program's end.
  bridge.dropConnection(/*clearStore=*/false);
  return shown;
}

namespace {

// The embedded window from its server to its close. Returns when the window
// has closed, or at once when it could not be made.
void runEmbeddedWindow(Bridge& bridge, const Options& options) {
  InstanceGuard guard = singleInstance();
  if (guard.alreadyRunning) {
    showBox(kAlreadyRunningText, platform::kBoxInformation);
    return;
  }

  const std::vector<PageFile>& files = pageFiles();
  auto server = LoopbackServer::start([&](int) { return uiHandler(bridge, files); });
  if (!server) {
    logLine("не удалось занять порт: ", server.error().text);
    return;
  }
  Defer closeServer([&] { (*server)->stop(); });

  std::shared_ptr<wvWindow> window = newWebView();
  if (!window) {
    logLine("окно WebView2 создать не удалось");
    if (!tryBrowserMode(bridge) && !options.console) {
      showBox(kWindowFailedText, platform::kBoxError);
    }
    return;
  }
  Defer destroyWindow([&] { window->Destroy(); });
  bridge.setWindow(window);
  // A failed binding leaves the page to find out by itself that it has no
  // way in; there is nobody else to tell.
  (void)window->Bind("zivraRpc",
                     [&bridge](const std::string& args) { return callFromPage(bridge, args); });
  // The one navigation the window makes by itself: the window takes this
  // address's origin as its own, and the key in it buys the session cookie.
  window->Navigate((*server)->launchAddress());
  window->Run();
  // As in browser mode: nothing in flight may hold the window's tear-down.
  bridge.dropConnection(/*clearStore=*/false);
}

}  // namespace

int startUI(Bridge& bridge, const Options& options) {
  setupLog();
  logLine("сеть: ", tcpProbe());

  std::string mode = options.window;
  if (mode == "auto") mode = runtimeFound() ? "webview2" : "browser";
  logLine("режим окна: ", mode);
  resumeBeforePage(bridge);

  if (mode == "browser") {
    if (tryBrowserMode(bridge)) return 0;
    if (!platform::displayAvailable()) return reportNoDisplay();
    if (!runtimeFound()) {
      showBox(kNoWindowText, platform::kBoxError);
      return 0;
    }
    logLine("переключаюсь на встроенное окно");
  }

  // Without a display no embedded window can open, and the runtime notice
  // would only mislead.
  if (!platform::displayAvailable()) return reportNoDisplay();
  if (!ensureWebView2(!options.console)) return 0;
  runEmbeddedWindow(bridge, options);
  return 0;
}

}  // namespace zivra
