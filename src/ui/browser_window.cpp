// Browser mode: the event queue, the browser-mode window, its server's
// routes, and the browser start.
#include "ui/browser_window.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/chats.h"
#include "crypto/crypto_prims.h"
#include "core/json_text.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "bridge/rpc.h"
#include "core/text.h"

namespace zivra {

namespace {

constexpr const char* kJSONType = "application/json; charset=utf-8";

}  // namespace

// ---------------------------------------------------------------- events

void EventQueue::push(const std::string& name, const std::string& payloadJSON) {
  std::lock_guard lock(mu_);
  // Trim before the append: the page gets the newest 100 plus the new one.
  if (events_.size() > kEventQueueKeep) {
    events_.erase(events_.begin(), events_.end() - static_cast<std::ptrdiff_t>(kEventQueueKeep));
  }
  events_.push_back(Event{name, payloadJSON});
  queued_.notify_all();
}


std::vector<Event> EventQueue::drain() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}

bool EventQueue::waitForAny(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return queued_.wait_for(lock, limit, [this] { return !events_.empty(); });
}


std::string pollAnswer(const std::vector<Event>& events) {
  if (events.empty()) return "[]";
  // The payloads are JSON already: they go in as they are, without a round
  // trip through the reader.
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"event\":";
    out += dumpJSON(nlohmann::json(events[i].event));
    out += ",\"payload\":";
    out += events[i].payload;
    out += '}';
  }
  out += "]\n";
  return out;
}

// ---------------------------------------------------------------- BrowserWindow

void BrowserWindow::Dispatch(std::function<void()> f) {
  if (f) f();
}

void BrowserWindow::Eval(const std::string&) {}

void BrowserWindow::Emit(const std::string& name, const std::string& payloadJSON) {
  events_.push(name, payloadJSON);
}

// ---------------------------------------------------------------- /attach

namespace {

// The picture type the body's first bytes prove, or empty. Only these four
// are shown inline: whatever the peer's label says, anything else (HTML, SVG,
// a script) would run in the page's origin if a browser took it as a page.
std::string pictureType(const Bytes& body) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return body.size() >= at + magic.size() &&
           std::equal(magic.begin(), magic.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  return "";
}

void serveAttach(Bridge& bridge, const httplib::Request& req, httplib::Response& res) {
  // Nothing a peer sends may run here, whatever it turns out to be.
  res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
  const std::string conv = req.get_param_value("conv");
  const std::int64_t seq = numberArg(req.get_param_value("seq"));
  // Without a vault there is nothing to find; without a server client
  // nothing to download. Either way the page only sees a missing picture.
  auto store = bridge.store();
  auto api = bridge.api();
  auto opened = fetchAttachment(store.get(), api.get(), conv, seq);
  if (!opened) {
    switch (opened.error().kind) {
      case ErrorKind::NotFound: return plainError(res, 404, "нет файла");
      case ErrorKind::Damaged: return plainError(res, 500, "не удалось расшифровать");
      default: return plainError(res, 502, "сервер не отдал файл");
    }
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  const Bytes& plain = opened->plain;
  std::string type = pictureType(plain);
  if (type.empty()) {
    type = "application/octet-stream";
    res.set_header("Content-Disposition", "attachment");
  }
  res.set_content(reinterpret_cast<const char*>(plain.data()), plain.size(), type);
}

}  // namespace

Route attachRoute(Bridge& bridge, RouteRules rules) {
  return {"/attach", false, rules,
          [&bridge](const httplib::Request& req, httplib::Response& res) {
            serveAttach(bridge, req, res);
          }};
}

// ---------------------------------------------------------------- browser-mode routes

namespace {

void serveRPC(Bridge& bridge, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return plainError(res, 405, R"({"ok":false,"error":"method"})");
  auto call = readRpcBody(req.body);
  const std::string result = call ? bridge.call(call->method, call->args) : rpcResult(call.error());
  res.status = 200;
  res.set_content(result, kJSONType);
}

// Counts the polls waiting at once; past the bound a poll is refused, so a
// client cannot pin every connection in a wait.
class PollWaiter {
 public:
  explicit PollWaiter(std::atomic<int>& waiting) : waiting_(waiting), admitted_(++waiting_ <= kMaxPollWaiters) {}
  ~PollWaiter() { --waiting_; }
  PollWaiter(const PollWaiter&) = delete;
  PollWaiter& operator=(const PollWaiter&) = delete;
  bool admitted() const { return admitted_; }

 private:
  std::atomic<int>& waiting_;
  const bool admitted_;
};

void servePoll(BrowserWindow& window, const BrowserRouteOptions& options, std::atomic<int>& waiting,
               httplib::Response& res) {
  const PollWaiter waiter(waiting);
  if (!waiter.admitted()) {
    logOnce("опрос событий отклонён: слишком много ожидающих");
    return plainError(res, 503, R"({"ok":false,"error":"busy"})");
  }
  res.set_header("Content-Type", kJSONType);
  res.status = 200;
  const auto deadline = std::chrono::steady_clock::now() + options.pollDeadline;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const bool queued = window.waitForEvents(std::min(options.pollInterval, left));
    // Given up: the client left or the server is stopping; nobody reads a
    // body, so the events stay for the next poll.
    if (requestCancelledAfter(std::chrono::milliseconds(0))) return;
    if (!queued) continue;
    if (auto events = window.drainEvents(); !events.empty()) {
      res.body = pollAnswer(events);
      return;
    }
  }
  res.body = "[]";
}

}  // namespace

LoopbackOptions browserRoutes(Bridge& bridge, std::shared_ptr<BrowserWindow> window,
                            const std::vector<PageFile>& files, BrowserRouteOptions options) {
  LoopbackOptions mux;
  // Only "/rpc" reaches the vault, so only "/rpc" insists on the loopback peer.
  mux.routes.push_back({"/rpc", false, {.loopbackPeer = true, .noStore = true, .keyed = true},
                        [&bridge](const httplib::Request& req, httplib::Response& res) {
                          serveRPC(bridge, req, res);
                        }});
  auto waiting = std::make_shared<std::atomic<int>>(0);
  mux.routes.push_back({"/poll", false, {.noStore = true, .keyed = true},
                        [window, options, waiting](const httplib::Request&, httplib::Response& res) {
                          servePoll(*window, options, *waiting, res);
                        }});
  mux.routes.push_back(attachRoute(bridge, {.keyed = true}));
  mux.pageFiles = files;
  mux.forbiddenText = R"({"ok":false,"error":"forbidden"})";
  return mux;
}

BrowserUI serveBrowserUI(Bridge& bridge, BrowserRouteOptions options) {
  return serveBrowserUI(bridge, pageFiles(), options);
}

BrowserUI serveBrowserUI(Bridge& bridge, const std::vector<PageFile>& files, BrowserRouteOptions options) {
  if (files.empty()) {
    logLine("интерфейс не собран: в программе нет файлов страницы");
    return {"", nullptr, [] {}, false};
  }
  auto started = LoopbackServer::start([&](int port) {
    auto window = std::make_shared<BrowserWindow>(port);
    bridge.setWindow(window);
    return browserRoutes(bridge, window, files, options);
  });
  if (!started) {
    logLine("не удалось занять порт: ", started.error().text);
    return {"", nullptr, [] {}, false};
  }
  std::shared_ptr<LoopbackServer> server = std::move(*started);
  const std::string address = server->address();
  logLine("интерфейс: ", address);  // the address without its key
  return {address, server, [server] { server->stop(); }, true};
}

// ---------------------------------------------------------------- the browser

std::string findBrowser() {
#ifdef _WIN32
  static constexpr std::array<std::string_view, 4> kInstalled{{
      R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)",
      R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)",
      R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
      R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)",
  }};
  for (std::string_view path : kInstalled) {
    std::string found = platform::findOnPath(std::string(path));
    if (!found.empty()) return found;
  }
#endif
  // Elsewhere the install places above are no paths at all; the browsers are
  // found by name, under the names their packages use.
  for (const char* name :
       {"msedge", "chrome", "microsoft-edge", "google-chrome", "chromium", "chromium-browser"}) {
    std::string found = platform::findOnPath(name);
    if (!found.empty()) return found;
  }
  return "";
}

// The app window opens wide enough for the two panes of a desktop (the page
// shows them from 800 px) and short enough, below its 40-px offset, for a
// 1366x768 laptop's screen above its taskbar.
std::vector<std::string> appWindowArgs(const std::string& address, const std::string& profile) {
  return {
      "--app=" + address,
      "--window-size=960,680",
      "--window-position=120,40",
      "--user-data-dir=" + profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-features=Translate,MediaRouter",
      "--disable-background-networking",
      std::string("--class=") + kWindowClass,
  };
}

namespace {

// Sets `value` at the path of members, making every member on the way an
// object (one that held anything else is replaced).
void setMember(nlohmann::json& root, std::initializer_list<const char*> path, const nlohmann::json& value) {
  nlohmann::json* at = &root;
  for (const char* name : path) {
    if (!at->is_object()) *at = nlohmann::json::object();
    at = &(*at)[name];
  }
  *at = value;
}

// A browser's preferences file is a few kilobytes; one past this is not one.
constexpr std::size_t kPreferencesLimit = 4 << 20;

}  // namespace

std::string appProfilePreferences(std::string_view existing) {
  nlohmann::json prefs = nlohmann::json::parse(existing, nullptr, /*allow_exceptions=*/false);
  if (!prefs.is_object()) prefs = nlohmann::json::object();
  // The page signs in with a password field: the browser would offer to
  // keep that password in a store of its own, outside the vault.
  setMember(prefs, {"credentials_enable_service"}, false);
  setMember(prefs, {"profile", "password_manager_enabled"}, false);
  // A Russian page in a browser of another language would be offered for
  // translation, which sends its text to a translation service.
  setMember(prefs, {"translate", "enabled"}, false);
  return dumpJSON(prefs);
}

Status prepareAppProfile(const std::string& profile) {
  const std::filesystem::path folder = platform::pathOf(profile) / "Default";
  const std::string file = platform::textOfPath(folder / "Preferences");
  std::string existing;
  if (auto read = platform::readWholeFile(file, kPreferencesLimit); read && read->size() <= kPreferencesLimit) {
    existing.assign(read->begin(), read->end());
  }
  const std::string wanted = appProfilePreferences(existing);
  const auto before = nlohmann::json::parse(existing, nullptr, /*allow_exceptions=*/false);
  if (before == nlohmann::json::parse(wanted)) return {};
  if (auto made = platform::makeOwnerOnlyDir(platform::textOfPath(folder)); !made) return made;
  return platform::writeOwnerOnlyFile(file, bytesOf(wanted));
}

// ---------------------------------------------------------------- the launch page

std::string launchPageText(const std::string& launchAddress) {
  // The address is ours and holds only URL-safe characters; nothing to escape.
  // The title comes first: a browser shows the address as the window's
  // title until a page names itself, and the next address carries the key.
  return "<!doctype html>\n<title>Zivra</title>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + launchAddress + "\">\n"
         "<script>location.replace(\"" + launchAddress + "\");</script>\n";
}

std::string fileAddress(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::u8string generic = std::filesystem::absolute(platform::pathOf(path)).generic_u8string();
  const std::string absolute(generic.begin(), generic.end());
  // A drive path ("C:/...") still needs the third slash of an empty host.
  std::string out = absolute.starts_with('/') ? "file://" : "file:///";
  for (unsigned char c : absolute) {
    if (std::isalnum(c) || std::string_view("/-._~:").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<LaunchPage> LaunchPage::write(const std::string& folder, LoopbackServer& server) {
  std::string path;
  std::string launchAddress;
  try {
    path = platform::textOfPath(platform::pathOf(folder) / ("open-" + hexOf(random(8)) + ".html"));
    // Once the page holds the session key, the file's key is spent and the
    // file has nothing left to do.
    launchAddress = server.newLaunchAddress([path] {
      std::error_code ignored;
      std::filesystem::remove(platform::pathOf(path), ignored);
    });
  } catch (const Failure& e) {
    return fail(e.what());
  }
  if (auto written = platform::writeOwnerOnlyFile(path, bytesOf(launchPageText(launchAddress))); !written) {
    return std::unexpected(written.error());
  }
  return LaunchPage(path);
}

void removeStaleLaunchPages(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(platform::pathOf(folder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::textOfPath(it->path().filename());
    if (!name.starts_with("open-") || !name.ends_with(".html")) continue;
    std::error_code ignored;
    const auto written = fs::last_write_time(it->path(), ignored);
    if (ignored || now - written < kStaleLaunchPageAge) continue;
    fs::remove(it->path(), ignored);
  }
}

LaunchPage::~LaunchPage() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(platform::pathOf(path_), ignored);
}

LaunchPage::LaunchPage(LaunchPage&& other) noexcept : path_(std::exchange(other.path_, {})) {}

std::string LaunchPage::address() const { return fileAddress(path_); }

// ---------------------------------------------------------------- the browser window

std::optional<platform::Process> openAppWindow(const std::string& browser,
                                               const std::string& address,
                                               const std::string& profile) {
  // A profile folder that cannot be made is the browser's to complain about.
  // The profile holds the page's cache and storage: the user's own only.
  if (platform::makeOwnerOnlyDir(profile)) {
    // Without its preferences the window still works, only with the
    // browser's bubbles over it.
    if (auto prepared = prepareAppProfile(profile); !prepared) {
      logLine("профиль браузера: ", prepared.error().text);
    }
  }
  auto process = platform::startProgram(browser, appWindowArgs(address, profile),
                                        platform::ChildStreams::Null, platform::ChildTie::EndsWithProgram);
  if (!process) {
    logLine("не удалось запустить браузер: ", process.error().text);
    return std::nullopt;
  }
  return std::move(*process);
}

}  // namespace zivra
