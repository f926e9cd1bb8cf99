// Browser mode: the event queue, the browser-mode window, the loopback
// server with its routes, and the browser start.
#include "tvwindow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bridge.h"
#include "crypto_prims.h"
#include "log.h"
#include "main.h"
#include "rpc.h"

namespace zivra {

namespace {

constexpr const char* kJSONType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kForbidden = R"({"ok":false,"error":"forbidden"})";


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

EventQueue& eventQueue() {
  static EventQueue queue;
  return queue;
}

void pushEvent(const std::string& name, const std::string& payloadJSON) {
  eventQueue().push(name, payloadJSON);
}

std::vector<Event> drainEvents() { return eventQueue().drain(); }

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
  pushEvent(name, payloadJSON);
}

// ---------------------------------------------------------------- shared request pieces

bool peerIsLoopback(const httplib::Request& req) {
  return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1";
}

bool sameOriginRequest(const httplib::Request& req, int port) {
  const std::string p = ":" + std::to_string(port);
  const std::string host = asciiLower(req.get_header_value("Host"));
  if (host != "127.0.0.1" + p && host != "localhost" + p && host != "[::1]" + p) return false;
  if (req.has_header("Origin")) {
    const std::string origin = asciiLower(req.get_header_value("Origin"));
    if (origin != "http://127.0.0.1" + p && origin != "http://localhost" + p) return false;
  }
  return asciiLower(req.get_header_value("Sec-Fetch-Site")) != "cross-site";
}

void plainError(httplib::Response& res, int status, std::string_view text) {
  res.headers.erase("Content-Type");
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", kTextType);
}

namespace {

std::optional<Message> findMessage(const Store& store, const std::string& conv, std::int64_t seq) {
  std::optional<Message> found;
  store.View([&](const Vault& v) {
    auto chat = v.Chats.find(conv);
    if (chat == v.Chats.end()) return;
    for (const Message& m : chat->second.Messages) {
      if (m.Seq == seq) {
        found = m;
        return;
      }
    }
  });
  return found;
}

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

}  // namespace

void serveAttach(Bridge& bridge, const httplib::Request& req, httplib::Response& res) {
  const std::string conv = req.get_param_value("conv");
  const std::int64_t seq = numberArg(req.get_param_value("seq"));
  // Without a vault there is nothing to find; without a server client
  // nothing to download. Either way the page only sees a missing picture.
  auto store = bridge.store();
  std::optional<Message> msg = store ? findMessage(*store, conv, seq) : std::nullopt;
  if (!msg || msg->AttachID.empty()) return plainError(res, 404, "нет файла");

  auto api = bridge.api();
  Result<Bytes> sealed = fail("нет соединения");
  if (api) sealed = api->downloadAttachment(msg->AttachID);
  if (!sealed) return plainError(res, 502, "сервер не отдал файл");
  Result<Bytes> plain = aesOpen(msg->AttachKey, *sealed, msg->AttachIV);
  if (!plain) return plainError(res, 500, "не удалось расшифровать");

  res.status = 200;
  res.set_header("Cache-Control", "private, max-age=60");
  const std::string type = msg->Mime.empty() ? sniffType(*plain) : msg->Mime;
  res.set_content(reinterpret_cast<const char*>(plain->data()), plain->size(), type);
}

namespace {

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array<MimeEntry, 14> kMimeTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff2", "font/woff2"},
}};

// The extension is the text from the last "." after the last separator.
std::string_view mimeTypeOf(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  const std::string ext = asciiLower(path.substr(dot));
  for (const MimeEntry& e : kMimeTypes) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

}  // namespace

void servePageFile(const std::vector<PageFile>& files, const httplib::Request& req,
                   httplib::Response& res) {
  std::string_view path = req.path;
  if (path.ends_with("/index.html")) {
    res.set_header("Cache-Control", "no-store");
    res.set_redirect("./", 301);
    return;
  }
  const std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
  // The page folder is flat: a name with a separator, or an empty one, is no file.
  const PageFile* file = nullptr;
  if (path.starts_with('/') && !name.empty() && name.find_first_of("/\\") == std::string_view::npos) {
    for (const PageFile& f : files) {
      if (f.name == name) file = &f;
    }
  }
  res.set_header("Cache-Control", "no-store");
  if (!file) return plainError(res, 404, "404 page not found");
  std::string_view type = mimeTypeOf(name);
  if (type.empty()) type = "application/octet-stream";
  res.status = 200;
  res.set_content(file->content.data(), file->content.size(), std::string(type));
}

// ---------------------------------------------------------------- loopback server

namespace {

// Set once when a server stops; waiting handlers watch it.
class Stopper {
 public:
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // True when the server stopped before the time was up.
  bool waitFor(std::chrono::milliseconds d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return stopped_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

// The connection served on this thread, for handlers that wait.
struct Connection {
  int sock;
  const Stopper* stopper;
};
thread_local const Connection* tConnection = nullptr;

// True when the peer has closed its side: a read would see the end at once.
bool peerGone(int sock) {
  char byte;
  const ssize_t n = ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Waits until the socket can be read; -1 waits without limit.
bool waitReadable(int sock, int timeoutMs) {
  pollfd p{sock, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

// A connection's socket as the HTTP library reads and writes it. The time
// limit covers only the request line and headers; after the blank line that
// ends them, reads wait as long as the client takes (or until the server
// stops, which shuts the socket down). Writes never raise SIGPIPE.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int sock, std::chrono::milliseconds headerTimeout)
      : sock_(sock), headerTimeout_(headerTimeout) {}

  // Starts the header clock for the next request.
  void beginRequest() {
    inHeaders_ = true;
    matched_ = 0;
    deadline_ = std::chrono::steady_clock::now() + headerTimeout_;
  }
  // Waits, without limit, until the client sends more or goes away.
  bool waitForNextRequest() const { return pos_ < len_ || waitReadable(sock_, -1); }

  bool is_readable() const override { return pos_ < len_ || waitReadable(sock_, timeoutMs()); }
  bool is_writable() const override {
    pollfd p{sock_, POLLOUT, 0};
    int rc;
    do rc = ::poll(&p, 1, -1);
    while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
  }

  bool headersLate() const { return headersLate_; }

  ssize_t read(char* ptr, std::size_t size) override {
    if (pos_ == len_) {
      if (!waitReadable(sock_, timeoutMs())) {
        headersLate_ = inHeaders_;
        return -1;
      }
      ssize_t n;
      do n = ::recv(sock_, buf_.data(), buf_.size(), 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    if (inHeaders_) watchHeaderEnd(ptr, n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    // Headers that did not arrive in time get no answer: the connection closes.
    if (headersLate_) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Milliseconds left for the headers; -1 when reads are not limited.
  int timeoutMs() const {
    if (!inHeaders_ || headerTimeout_.count() == 0) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  }

  // The headers end at the first empty line.
  void watchHeaderEnd(const char* data, std::size_t n) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    for (std::size_t i = 0; i < n && inHeaders_; ++i) {
      if (data[i] == kEnd[matched_]) {
        if (++matched_ == kEnd.size()) inHeaders_ = false;
      } else {
        matched_ = data[i] == '\r' ? 1 : 0;
      }
    }
  }

  template <class Query>
  void address(Query query, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    ip.clear();
    port = -1;
    if (query(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) ip = text;
      port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text))) ip = text;
      port = ntohs(in6->sin6_port);
    }
  }

  const int sock_;
  const std::chrono::milliseconds headerTimeout_;
  std::array<char, 4096> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool inHeaders_ = false;
  bool headersLate_ = false;
  std::size_t matched_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
};

// Every connection on a thread of its own, so a waiting poll or an idle
// keep-alive connection never holds up another request. shutdown() joins them.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }
  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (Worker& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Worker> threads_;
};

// The library's server with the connection handling replaced: connections
// are known by socket, so stopping can shut every one of them down at once
// (the library alone only closes its listener), and handlers can see whether
// their client is still there.
class ClosingServer final : public httplib::Server {
 public:
  explicit ClosingServer(std::chrono::milliseconds headerTimeout) : headerTimeout_(headerTimeout) {
    new_task_queue = [] { return new ThreadPerConnection; };
  }

  const Stopper& stopper() const { return stopper_; }

  // Wakes waiting handlers, closes the listener and shuts down every open
  // connection; their threads end as their reads fail.
  void stopAll() {
    {
      std::lock_guard lock(mu_);
      stopper_.stop();
      for (int sock : open_) ::shutdown(sock, SHUT_RDWR);
    }
    stop();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (!track(sock)) {
      ::close(sock);
      return false;
    }
    SocketStream stream(sock, headerTimeout_);
    const Connection conn{sock, &stopper_};
    tConnection = &conn;
    bool ok = true;
    bool first = true;
    // The first request's header clock starts at the accept; later ones at
    // their first byte, after an idle wait without limit.
    while (ok && !stopper_.stopped() && (first || stream.waitForNextRequest())) {
      first = false;
      stream.beginRequest();
      bool closeAsked = false;
      ok = process_request(stream, false, closeAsked, [](httplib::Request&) {}) && !closeAsked &&
           !stream.headersLate();
    }
    tConnection = nullptr;
    untrack(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  bool track(int sock) {
    std::lock_guard lock(mu_);
    if (stopper_.stopped()) return false;
    open_.insert(sock);
    return true;
  }
  void untrack(int sock) {
    std::lock_guard lock(mu_);
    open_.erase(sock);
  }

  const std::chrono::milliseconds headerTimeout_;
  Stopper stopper_;
  std::mutex mu_;  // guards open_; the socket is closed only after it leaves the set
  std::set<int> open_;
};

}  // namespace

bool requestCancelledAfter(std::chrono::milliseconds interval) {
  const Connection* conn = tConnection;
  if (!conn) {
    std::this_thread::sleep_for(interval);
    return false;
  }
  if (conn->stopper->waitFor(interval)) return true;
  return peerGone(conn->sock);
}

struct LoopbackServer::Impl {
  std::unique_ptr<ClosingServer> server;
  int port = 0;
  std::thread thread;
  std::mutex stopMu;  // one stop at a time
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { stop(); }

int LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(
    const Routes& routes, std::chrono::milliseconds headerTimeout) {
  auto impl = std::make_unique<Impl>();
  impl->server = std::make_unique<ClosingServer>(headerTimeout);
  errno = 0;
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    const int err = errno;
    return fail("listen tcp 127.0.0.1:0: " + std::string(err ? std::strerror(err) : "bind failed"));
  }
  routes(*impl->server, impl->port);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  impl->thread = std::thread([server = impl->server.get(), ended] {
    server->listen_after_bind();
    ended->store(true);
  });
  // A stop that came before the accept loop runs would be lost: wait for it.
  while (!impl->server->is_running() && !ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

void LoopbackServer::stop() {
  std::lock_guard lock(impl_->stopMu);
  if (!impl_->thread.joinable()) return;
  impl_->server->stopAll();
  impl_->thread.join();
}

// ---------------------------------------------------------------- browser-mode routes

namespace {

void answerForbidden(httplib::Response& res) { plainError(res, 403, kForbidden); }

void serveRPC(Bridge& bridge, const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  if (!peerIsLoopback(req)) return answerForbidden(res);
  if (req.method != "POST") return plainError(res, 405, R"({"ok":false,"error":"method"})");
  auto call = readRpcBody(req.body);
  const std::string result = call ? bridge.call(call->method, call->args) : rpcResult(call.error());
  res.status = 200;
  res.set_content(result, kJSONType);
}

void servePoll(const PhoneMuxOptions& options, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Type", kJSONType);
  res.status = 200;
  const auto deadline = std::chrono::steady_clock::now() + options.pollDeadline;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    if (auto events = drainEvents(); !events.empty()) {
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

void newPhoneMux(httplib::Server& server, Bridge& bridge, const std::vector<PageFile>& files,
                 int port, PhoneMuxOptions options) {
  auto handler = [&bridge, &files, port, options](const httplib::Request& req,
                                                  httplib::Response& res) {
    if (!sameOriginRequest(req, port)) return answerForbidden(res);
    if (req.path == "/rpc") return serveRPC(bridge, req, res);
    if (req.path == "/poll") return servePoll(options, res);
    if (req.path == "/attach") return serveAttach(bridge, req, res);
    servePageFile(files, req, res);
  };
  // Every method reaches the same router; HEAD goes with GET.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
}

PhoneUI servePhoneUI(Bridge& bridge, PhoneMuxOptions options) {
  return servePhoneUI(bridge, pageFiles(), options);
}

PhoneUI servePhoneUI(Bridge& bridge, const std::vector<PageFile>& files, PhoneMuxOptions options) {
  if (files.empty()) {
    logLine("интерфейс не собран: в программе нет файлов страницы");
    return {"", [] {}, false};
  }
  auto started = LoopbackServer::start(
      [&](httplib::Server& server, int port) {
        bridge.setWindow(std::make_shared<tvWindow>(port));
        newPhoneMux(server, bridge, files, port, options);
      },
      std::chrono::seconds(10));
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
