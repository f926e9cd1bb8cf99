// Browser mode: the event queue, the browser-mode window, its server's
// routes, and the browser start.
#include "tvwindow.h"

#include <algorithm>
#include <array>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bridge.h"
#include "chats.h"
#include "json_text.h"
#include "log.h"
#include "rpc.h"
#include "text.h"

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
}


std::vector<Event> EventQueue::drain() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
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

// ---------------------------------------------------------------- tvWindow

void tvWindow::Dispatch(std::function<void()> f) {
  if (f) f();
}

void tvWindow::Eval(const std::string&) {}

void tvWindow::Emit(const std::string& name, const std::string& payloadJSON) {
  events_.push(name, payloadJSON);
}

// ---------------------------------------------------------------- /attach

namespace {

// What the body's first bytes say it is, for attachments stored without a
// type; browsers get nothing they would have to guess at.
std::string sniffType(const Bytes& body) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return body.size() >= at + magic.size() &&
           std::equal(magic.begin(), magic.end(), body.begin() + static_cast<std::ptrdiff_t>(at));
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("BM")) return "image/bmp";
  if (starts("%PDF-")) return "application/pdf";
  return "application/octet-stream";
}

void serveAttach(Bridge& bridge, const httplib::Request& req, httplib::Response& res) {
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
  res.set_header("Cache-Control", "private, max-age=60");
  const Bytes& plain = opened->plain;
  const std::string& mime = opened->message.Mime;
  res.set_content(reinterpret_cast<const char*>(plain.data()), plain.size(),
                  mime.empty() ? sniffType(plain) : mime);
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

void servePoll(tvWindow& window, const PhoneMuxOptions& options, httplib::Response& res) {
  res.set_header("Content-Type", kJSONType);
  res.status = 200;
  const auto deadline = std::chrono::steady_clock::now() + options.pollDeadline;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    if (auto events = window.drainEvents(); !events.empty()) {
      res.body = pollAnswer(events);
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Given up: the client left or the server is stopping; nobody reads a body.
    if (requestCancelledAfter(std::min(options.pollInterval, left))) return;
  }
  res.body = "[]";
}

}  // namespace

LoopbackOptions newPhoneMux(Bridge& bridge, std::shared_ptr<tvWindow> window,
                            const std::vector<PageFile>& files, PhoneMuxOptions options) {
  LoopbackOptions mux;
  // Only "/rpc" reaches the vault, so only "/rpc" insists on the loopback peer.
  mux.routes.push_back({"/rpc", false, {.loopbackPeer = true, .noStore = true},
                        [&bridge](const httplib::Request& req, httplib::Response& res) {
                          serveRPC(bridge, req, res);
                        }});
  mux.routes.push_back({"/poll", false, {.noStore = true},
                        [window, options](const httplib::Request&, httplib::Response& res) {
                          servePoll(*window, options, res);
                        }});
  mux.routes.push_back(attachRoute(bridge, {}));
  mux.pageFiles = files;
  mux.forbiddenText = R"({"ok":false,"error":"forbidden"})";
  mux.headerTimeout = std::chrono::seconds(10);
  return mux;
}

PhoneUI servePhoneUI(Bridge& bridge, PhoneMuxOptions options) {
  return servePhoneUI(bridge, pageFiles(), options);
}

PhoneUI servePhoneUI(Bridge& bridge, const std::vector<PageFile>& files, PhoneMuxOptions options) {
  if (files.empty()) {
    logLine("интерфейс не собран: в программе нет файлов страницы");
    return {"", [] {}, false};
  }
  auto started = LoopbackServer::start([&](int port) {
    auto window = std::make_shared<tvWindow>(port);
    bridge.setWindow(window);
    return newPhoneMux(bridge, window, files, options);
  });
  if (!started) {
    logLine("не удалось занять порт: ", started.error().text);
    return {"", [] {}, false};
  }
  std::shared_ptr<LoopbackServer> server = std::move(*started);
  const std::string address = server->address();
  logLine("интерфейс: ", address);
  return {address, [server] { server->stop(); }, true};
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

std::vector<std::string> appWindowArgs(const std::string& address, const std::string& profile) {
  return {
      "--app=" + address,
      "--window-size=430,900",
      "--window-position=120,40",
      "--user-data-dir=" + profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-features=Translate,MediaRouter",
      "--disable-background-networking",
  };
}

std::optional<platform::Process> openAppWindow(const std::string& browser,
                                               const std::string& address,
                                               const std::string& profile) {
  // A profile folder that cannot be made is the browser's to complain about.
  (void)platform::createDirs(profile, platform::Access::OthersRead);
  auto process = platform::startProgram(browser, appWindowArgs(address, profile),
                                        platform::ChildStreams::Null);
  if (!process) {
    logLine("не удалось запустить браузер: ", process.error().text);
    return std::nullopt;
  }
  return std::move(*process);
}

}  // namespace zivra
