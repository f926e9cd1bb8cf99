// The window host: mode choice, the embedded window with its own loopback
// server, browser mode, and the fallbacks between them.
#include "app/uihost.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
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
#include "vault/store.h"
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

// Set once the system has asked the program to end (a signal, the console
// closed): what is ending now was not the user's closing of a window, and
// nothing new may open.
std::atomic<bool> endAsked{false};

// While a window runs, a request to end closes it; the program then ends
// the way a closed window ends it, the vault flushed on the way out.
class EndClosesWindow {
 public:
  explicit EndClosesWindow(std::function<void()> close) {
    platform::onEndRequest([close = std::move(close)] {
      logLine("программу просят завершиться");
      endAsked = true;
      close();
    });
  }
  ~EndClosesWindow() { platform::onEndRequest(nullptr); }
  EndClosesWindow(const EndClosesWindow&) = delete;
  EndClosesWindow& operator=(const EndClosesWindow&) = delete;
};

// What brings the window forward when another start of the program asks:
// set by the window that runs now, empty while none does.
std::mutex showMu;
std::function<void()> showWindow;  // guarded by showMu

void setShowWindow(std::function<void()> show) {
  std::lock_guard lock(showMu);
  showWindow = std::move(show);
}

void showAgain() {
  std::lock_guard lock(showMu);
  if (showWindow) showWindow();
}

void onRequest(const std::string& word) {
  if (word != "show") return;
  logLine("другая копия просит показать окно");
  showAgain();
}

// The session's single-instance guard, claimed once in the process (a second
// claim would find the name taken by ourselves): by startUI for the default
// vault, else by the embedded window.
InstanceGuard sessionGuard() {
  static const InstanceGuard guard = singleInstance();
  return guard;
}

// The lock files tell whether two spellings name one vault, even one not
// made yet.
bool isDefaultVault(const std::string& vault, const platform::FileLock* lock) {
  const std::string defaultVault = defaultStatePath();
  if (!lock) return vault == defaultVault;
  auto identity = platform::fileIdentity(vaultLockPath(defaultVault));
  return identity && *identity == lock->identity();
}

// The default vault's copy holds the session's named mutex in every window
// mode: it is the name other programs, the installer among them, look for to
// see Zivra running. Which copy owns a vault the vault's own lock decides.
void claimSessionName(const std::string& vault, const platform::FileLock* lock) {
  if (!isDefaultVault(vault, lock)) return;
  if (sessionGuard().alreadyRunning) logLine("знак единственной копии уже занят другой копией Zivra");
}

// The icon in the notification area, where the system has one: a click on
// it, or on a balloon about a new message, opens the page again.
std::unique_ptr<platform::NotificationIcon> showProgramIcon() {
  auto icon = platform::showNotificationIcon("Zivra", [] {
    logLine("щелчок по значку Zivra");
    showAgain();
  });
  if (icon) return std::move(*icon);
  if (icon.error().kind != ErrorKind::NotFound) logLine("значка в области уведомлений не будет: ", icon.error().text);
  return nullptr;
}

// The name a vault's running copy listens on: from the lock file's identity,
// so every spelling of the vault's path meets the same copy.
std::string showRequestName(const std::string& identity) { return "show-" + identity; }

// This process's claim on its vault, from start-up to the end: a second start
// for the same vault finds it held and hands over to us. Every Store of the
// vault opened later in this process shares the lock.
struct VaultClaim {
  std::shared_ptr<platform::FileLock> lock;  // null when no lock could be made
  std::unique_ptr<platform::RequestListener> listener;
  bool heldElsewhere = false;
};

VaultClaim claimVault(const std::string& vault) {
  VaultClaim claim;
  auto lock = platform::lockFile(vaultLockPath(vault));
  if (!lock) {
    claim.heldElsewhere = lock.error().kind == ErrorKind::Conflict;
    // A lock that cannot be made at all lets the program go on, as the
    // single-instance guard does.
    if (!claim.heldElsewhere) logLine("хранилище без блокировки: ", lock.error().text);
    return claim;
  }
  claim.lock = std::move(*lock);
  auto listener = platform::listenForRequests(showRequestName(claim.lock->identity()), onRequest);
  if (listener) {
    claim.listener = std::move(*listener);
  } else {
    logLine("другая копия не сможет позвать это окно: ", listener.error().text);
  }
  return claim;
}

// Another copy holds the vault: ask it to show its window and leave quietly;
// when it does not answer, tell the user why this copy will not open.
int handOverToRunningCopy(const std::string& vault) {
  auto identity = platform::fileIdentity(vaultLockPath(vault));
  Status asked = identity ? platform::sendRequest(showRequestName(*identity), "show", kShowRequestTimeout)
                          : Status(std::unexpected(identity.error()));
  if (asked) {
    logLine("хранилище открыто другой копией Zivra — окно показано там");
    return 0;
  }
  logLine("хранилище открыто другой копией Zivra, она не ответила: ", asked.error().text);
  showBox(kVaultHeldText, platform::kBoxError);
  return kExitVaultHeld;
}

// Before any page is served: a quick sign-in kept from the last run is picked
// up, so the page's first question ("me") finds the program signed in and the
// chat list opens without asking for the password.
void resumeBeforePage(Bridge& bridge) {
  if (auto resumed = resumeSignIn(bridge); !resumed) {
    logLine("вход не восстановлен: ", resumed.error().text);
    return;
  }
  logLine("вход восстановлен");
}

// At the end, what the vault still lacks is written once more; a failure is
// waited out once, then told, since whatever is not on disk now is lost.
// False when the changes were lost.
bool saveBeforeExit(Bridge& bridge) {
  std::shared_ptr<Store> store = bridge.store();
  if (!store || !store->unsaved()) return true;
  Status saved = store->Flush();
  if (!saved) {
    std::this_thread::sleep_for(kExitSaveRetryDelay);
    saved = store->Flush();
  }
  if (saved) return true;
  logLine("при выходе не сохранены изменения: ", saved.error().text);
  showBox(std::string(kUnsavedAtExitText) + saved.error().text, platform::kBoxError);
  return false;
}

}  // namespace

std::string callFromPage(Bridge& bridge, const std::string& argsJSON) {
  auto call = readRpcArray(argsJSON);
  return call ? bridge.call(call->method, call->args) : rpcResult(call.error());
}

LoopbackOptions uiHandler(Bridge& bridge, const std::vector<PageFile>& files) {
  // Nothing but the window itself, on this machine, has reason to call here,
  // and only the window has been given a launch key.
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
  auto absolute = [](const std::string& path) {
    std::error_code ignored;  // an unknown current folder leaves the path as given
    return fs::absolute(platform::pathOf(path), ignored).lexically_normal();
  };
  const fs::path vault = absolute(statePath);
  std::string name = "browser";
  if (!statePath.empty() && vault != absolute(defaultStatePath())) {
    // A fixed label keys the hash: the name only has to be stable per vault.
    const Bytes digest = hmacSHA256(bytesOf("zivra browser profile"), bytesOf(platform::textOfPath(vault)));
    name += "-" + hexOf(digest).substr(0, 16);
  }
  // A browser profile is caches and page storage, nothing a roaming profile
  // should carry; older versions kept it beside the vault.
  return relocatedFolder(platform::textOfPath(platform::pathOf(appDataDir()) / name),
                         platform::textOfPath(platform::pathOf(localDataDir()) / name));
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
  if (endAsked || std::chrono::steady_clock::now() - started >= kBrowserQuickExit) return true;
  logLine("браузер закрылся сразу после запуска: ", browser, " (профиль ", profile, ")");
  const bool failed = status && *status > 0 && *status < 128;
  if (failed && !platform::displayAvailable()) return false;
  showBox(std::string(kBrowserEndedText) + startupLogPath(), platform::kBoxError);
  return true;
}

// No display and no browser window: nothing can be shown, not even a box, so
// the user reads it on standard error, with where the log really is.
int reportNoDisplay() {
  logLine("нет дисплея (DISPLAY и WAYLAND_DISPLAY не заданы) — окно открыть негде");
  const std::string text = std::string(kNoDisplayText) + "Журнал: " + startupLogPath() + "\n";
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
  auto page = LaunchPage::write(appDataDir(), *ui.server);
  if (!page) {
    logLine("не удалось записать страницу запуска: ", page.error().text);
    return false;
  }
  auto process = openAppWindow(browser, page->address(), profile);
  if (!process) {
    logLine("браузер не запустился");
    return false;
  }
  // Another start of the program gets a new window to this page, as the
  // first one came: through a launch page and launch key of its own.
  // Requests are handled one at a time (under showMu).
  std::list<LaunchPage> reopened;
  setShowWindow([&] {
    auto again = LaunchPage::write(appDataDir(), *ui.server);
    if (!again) {
      logLine("не удалось записать страницу запуска: ", again.error().text);
      return;
    }
    if (!openAppWindow(browser, again->address(), profile)) return;
    reopened.push_back(std::move(*again));
  });
  Defer noMoreShowing([] { setShowWindow(nullptr); });
  bool shown = false;
  {
    // The browser's whole process group goes, helpers included.
    EndClosesWindow endCloses([&process] { process->terminate(); });
    shown = runBrowser(browser, profile, *process);
  }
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
  if (sessionGuard().alreadyRunning) {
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

  std::shared_ptr<wvWindow> window = newWebView(platform::textOfPath(platform::pathOf(appDataDir()) / "window"));
  if (!window) {
    logLine("окно ", platform::webViewRuntimeName(), " создать не удалось");
    if (!tryBrowserMode(bridge) && !options.console) {
      showBox("Не удалось создать окно " + std::string(platform::webViewRuntimeName()) + ".\n" +
                  std::string(kWindowFailedText) + startupLogPath(),
              platform::kBoxError);
    }
    return;
  }
  Defer destroyWindow([&] { window->Destroy(); });
  std::weak_ptr<wvWindow> shown = window;
  setShowWindow([shown] {
    if (auto w = shown.lock()) w->Dispatch([w] { w->Present(); });
  });
  Defer noMoreShowing([] { setShowWindow(nullptr); });
  EndClosesWindow endCloses([shown] {
    if (auto w = shown.lock()) w->Dispatch([w] { w->Destroy(); });
  });
  bridge.setWindow(window);
  // A failed binding leaves the page to find out by itself that it has no
  // way in; there is nobody else to tell.
  (void)window->Bind("zivraRpc",
                     [&bridge](const std::string& args) { return callFromPage(bridge, args); });
  // The one navigation the window makes by itself: the window takes this
  // address's origin as its own, and the page trades the launch key in its
  // fragment for the session key its picture loads need.
  std::string launchAddress;
  try {
    launchAddress = (*server)->newLaunchAddress();
  } catch (const Failure& e) {
    logLine("ключ запуска не создан: ", e.what());
    launchAddress = (*server)->address();  // the page works, without its pictures
  }
  window->Navigate(launchAddress);
  window->Run();
  // As in browser mode: nothing in flight may hold the window's tear-down.
  bridge.dropConnection(/*clearStore=*/false);
}

}  // namespace

namespace {

int runUI(Bridge& bridge, const Options& options) {
  std::string mode = options.window;
  // Without the module there is no embedded window to ask for, whatever the
  // switch says or the system has installed: asking the user to install a
  // runtime would open nothing.
  const bool embeddable = windowModuleInstalled();
  if (!embeddable && mode != "browser") {
    logLine(kNoEmbeddedWindowLine);
    mode = "browser";
  }
  if (mode == "auto") mode = runtimeFound() ? "webview2" : "browser";
  logLine("режим окна: ", mode);
  resumeBeforePage(bridge);

  if (mode == "browser") {
    if (tryBrowserMode(bridge) || endAsked) return 0;
    if (!platform::displayAvailable()) return reportNoDisplay();
    if (!runtimeFound()) {
      showBox(std::string(embeddable ? kNoWindowText : kNoBrowserText) + startupLogPath(), platform::kBoxError);
      return 0;
    }
    logLine("переключаюсь на встроенное окно");
  }

  // Without a display no embedded window can open, and the runtime notice
  // would only mislead.
  if (!platform::displayAvailable()) return reportNoDisplay();
  if (!ensureWebView2(!options.console) || endAsked) return 0;
  runEmbeddedWindow(bridge, options);
  return 0;
}

}  // namespace

int startUI(Bridge& bridge, const Options& options) {
  setupLog();
  const std::string vault = bridge.path().empty() ? defaultStatePath() : bridge.path();
  // Before anything opens: a second start for a vault that is open already
  // only brings the running copy's window forward.
  VaultClaim claim = claimVault(vault);
  if (claim.heldElsewhere) return handOverToRunningCopy(vault);
  claimSessionName(vault, claim.lock.get());
  // Until the program ends; the icon goes with it.
  std::unique_ptr<platform::NotificationIcon> icon = showProgramIcon();
  // Launch pages a killed run left behind: their keys are dead, but they
  // have no business staying.
  removeStaleLaunchPages(appDataDir());
  logLine("сеть: ", tcpProbe(probeTargetOf(bridge.defaultServer())));
  const int code = runUI(bridge, options);
  // A script that starts the program learns of lost changes as the user does.
  if (!saveBeforeExit(bridge) && code == 0) return kExitUnsaved;
  return code;
}

}  // namespace zivra
