// The loopback server: the keys, the request gate (same-site, key, peer and
// body checks), the page files, the route table, and the connection handling
// underneath them.
#include "ui/loopback_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <httplib.h>

#include "crypto/crypto_prims.h"
#include "platform/log.h"
#include "core/media.h"
#include "platform/platform_socket.h"
#include "core/text.h"

namespace zivra {

namespace {

constexpr const char* kTextType = "text/plain; charset=utf-8";
// 256 bits from the secure generator: far beyond guessing through a port.
constexpr std::size_t kKeyBytes = 32;

// The page may run its own inline script and style and show pictures from
// here, data: addresses or the blob: addresses it makes of what it fetched
// with its key; nothing else, and no other site may frame it.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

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

// The connection served on this thread, for the gate and for handlers that wait.
struct Connection {
  platform::SocketHandle sock;
  const Stopper* stopper;
  std::uint64_t serial;  // accept order: the oldest idle one makes room first
  // Waiting for a request or still reading its headers: nothing is lost by
  // closing it. Cleared once a request's headers are in.
  std::atomic<bool> idle{true};
  // The request being served carries the session key: the page's own, never
  // closed to make room while it is busy.
  std::atomic<bool> keyed{false};
  bool evicted = false;     // guarded by the server's connection lock
  bool closeAfter = false;  // the answer ends the connection (a body may be left unread)
};
thread_local Connection* tConnection = nullptr;

// True when the connection's peer is exactly 127.0.0.1 or ::1.
bool peerIsLoopback(const httplib::Request& req) {
  return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1";
}

// Another site's page can make the user's browser send requests here; they
// give themselves away by a rebound Host name or a foreign Origin.
bool hostAndOriginAreOurs(const httplib::Request& req, int port) {
  const std::string p = ":" + std::to_string(port);
  const std::string host = asciiLower(req.get_header_value("Host"));
  if (host != "127.0.0.1" + p && host != "localhost" + p && host != "[::1]" + p) return false;
  if (!req.has_header("Origin")) return true;
  const std::string origin = asciiLower(req.get_header_value("Origin"));
  return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

// Browsers say where a request comes from; only the page itself ("same-origin")
// and the user ("none": the address bar, a bookmark) may reach the program.
// "same-site" is refused too: a page on another local port is same-site.
bool fetchSiteAllowed(const httplib::Request& req) {
  if (!req.has_header("Sec-Fetch-Site")) return true;
  const std::string site = asciiLower(req.get_header_value("Sec-Fetch-Site"));
  return site == "same-origin" || site == "none";
}

// Equal secrets, compared in a time that depends only on their lengths.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// One server's keys: the session key, fixed for the server's life, and the
// launch keys handed out and not yet traded for it. Thread-safe.
class SessionKeys {
 public:
  // Throws Failure when the secure generator fails.
  SessionKeys() : session_(hexOf(random(kKeyBytes))) {}

  // Throws Failure when the secure generator fails.
  std::string issueLaunchKey(std::function<void()> redeemed) {
    std::string key = hexOf(random(kKeyBytes));
    std::lock_guard lock(mu_);
    unspent_.push_back({key, std::move(redeemed)});
    return key;
  }

  // Spends an unspent launch key: the session key and the key's routine, or
  // nullopt when `key` is none of them.
  std::optional<std::pair<std::string, std::function<void()>>> redeem(std::string_view key) {
    std::lock_guard lock(mu_);
    // Every entry is compared, so the time says nothing about which matched.
    auto found = unspent_.end();
    for (auto it = unspent_.begin(); it != unspent_.end(); ++it) {
      if (sameSecret(key, it->key)) found = it;
    }
    if (found == unspent_.end()) return std::nullopt;
    auto redeemed = std::move(found->redeemed);
    unspent_.erase(found);
    return std::pair{session_, std::move(redeemed)};
  }

  bool isSession(std::string_view key) const { return sameSecret(key, session_); }

  bool isKnown(std::string_view key) const {
    bool known = isSession(key);
    std::lock_guard lock(mu_);
    for (const Unspent& u : unspent_) known |= sameSecret(key, u.key);
    return known;
  }

 private:
  struct Unspent {
    std::string key;
    std::function<void()> redeemed;
  };
  const std::string session_;
  mutable std::mutex mu_;  // guards unspent_; nothing is called while it is held
  std::list<Unspent> unspent_;
};

std::string keyOf(const httplib::Request& req) { return req.get_header_value(kKeyHeader); }

// A top-level load of a page file, whichever site it comes from: the launch
// page's file:// address counts as another site.
bool isPageNavigation(const httplib::Request& req) {
  return (req.method == "GET" || req.method == "HEAD") &&
         asciiLower(req.get_header_value("Sec-Fetch-Mode")) == "navigate";
}

// "/session": the page trades the launch key from its address for the
// session key, once.
Route sessionRoute(SessionKeys& keys, const std::string& forbiddenText) {
  return {"/session", false, {.loopbackPeer = true, .noStore = true},
          [&keys, forbiddenText](const httplib::Request& req, httplib::Response& res) {
            if (req.method != "POST") return plainError(res, 405, R"({"ok":false,"error":"method"})");
            auto traded = keys.redeem(keyOf(req));
            if (!traded) {
              logOnce("локальный сервер отказал: ключ запуска неизвестен или уже использован");
              return plainError(res, 403, forbiddenText);
            }
            res.status = 200;
            res.set_content(R"({"key":")" + traded->first + R"("})", "application/json; charset=utf-8");
            if (traded->second) traded->second();
          }};
}

// The methods whose body the library reads before their handler runs.
bool readsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

enum class BodyFraming { Fine, NoLength, TooLarge };

// Judged from the headers alone, before a byte of the body is read. A body
// without a length would be read until the client leaves; a chunked one has
// no size known in advance, so neither is accepted.
BodyFraming bodyFraming(const httplib::Request& req, std::size_t limit) {
  if (req.has_header("Transfer-Encoding")) return BodyFraming::NoLength;
  if (!req.has_header("Content-Length")) {
    return readsBody(req.method) ? BodyFraming::NoLength : BodyFraming::Fine;
  }
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec == std::errc::result_out_of_range) return BodyFraming::TooLarge;
  if (ec != std::errc() || end != text.data() + text.size()) return BodyFraming::NoLength;
  return length > limit ? BodyFraming::TooLarge : BodyFraming::Fine;
}

}  // namespace

void plainError(httplib::Response& res, int status, std::string_view text) {
  res.headers.erase("Content-Type");
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", kTextType);
}

namespace {

void servePageFile(const std::vector<PageFile>& files, const httplib::Request& req,
                   httplib::Response& res) {
  std::string_view path = req.path;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy", kPagePolicy);
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  if (path.ends_with("/index.html")) return res.set_redirect("./", 301);
  const std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
  // The page folder is flat: a name with a separator, or an empty one, is no file.
  const PageFile* file = nullptr;
  if (path.starts_with('/') && !name.empty() && name.find_first_of("/\\") == std::string_view::npos) {
    for (const PageFile& f : files) {
      if (f.name == name) file = &f;
    }
  }
  if (!file) return plainError(res, 404, "404 page not found");
  std::string type = pageTypeOf(name);
  if (type.empty()) type = "application/octet-stream";
  res.status = 200;
  res.set_content(file->content.data(), file->content.size(), type);
}

const Route* routeFor(const std::vector<Route>& routes, const std::string& path) {
  for (const Route& r : routes) {
    if (r.prefix ? path.starts_with(r.path) : path == r.path) return &r;
  }
  return nullptr;
}

// The request's route, or the page files when no route takes its path.
void serve(const LoopbackOptions& options, const httplib::Request& req, httplib::Response& res) {
  if (const Route* route = routeFor(options.routes, req.path)) return route->handler(req, res);
  servePageFile(options.pageFiles, req, res);
}

// A refusal: the answer, one log line per reason, and the end of the
// connection, since a body the request announced is left unread.
httplib::Server::HandlerResponse refuse(const httplib::Request& req, httplib::Response& res, int status,
                                        std::string_view text, std::string_view reason) {
  logOnce(std::string("локальный сервер отказал: ") + std::string(reason));
  plainError(res, status, text);
  // The library says so itself when the client asked for the close.
  if (req.get_header_value("Connection") != "close") res.set_header("Connection", "close");
  if (tConnection) tConnection->closeAfter = true;
  return httplib::Server::HandlerResponse::Handled;
}

// What this server's gate knows: its options, port and keys.
struct GateContext {
  const LoopbackOptions& options;
  int port;
  const SessionKeys& keys;
};

// Every request, whatever its method, once its headers are in and before any
// of its body is read: the checks, then the whole answer for a request
// without a body; a request with one goes on to the library, which reads the
// body (within the limit) and hands it to serve.
httplib::Server::HandlerResponse gate(const GateContext& g, const httplib::Request& req,
                                      httplib::Response& res) {
  // A launch key not yet traded counts too: a flood must not keep the page
  // from its first exchange.
  const bool keyed = g.keys.isKnown(keyOf(req));
  if (tConnection) {
    tConnection->keyed = keyed;
    tConnection->idle = false;
  }
  const std::string& forbidden = g.options.forbiddenText;
  const Route* route = routeFor(g.options.routes, req.path);
  const RouteRules& rules = route ? route->rules : g.options.pageRules;
  if (rules.noStore) res.set_header("Cache-Control", "no-store");
  if (!hostAndOriginAreOurs(req, g.port)) return refuse(req, res, 403, forbidden, "чужой Host или Origin");
  // The launch page opens the page from a file:// address, so that load
  // comes as "cross-site"; the page files are no secret.
  if (!(!route && isPageNavigation(req)) && !fetchSiteAllowed(req)) {
    return refuse(req, res, 403, forbidden, "Sec-Fetch-Site чужого сайта");
  }
  if (rules.loopbackPeer && !peerIsLoopback(req)) {
    return refuse(req, res, 403, forbidden, "клиент не с loopback");
  }
  // The page files take no body: a stranger's POST must not hold a
  // connection while it pretends to send one.
  if (!route && readsBody(req.method)) {
    res.set_header("Allow", "GET, HEAD");
    return refuse(req, res, 405, "method not allowed", "тело на адрес без маршрута");
  }
  if (rules.keyed && !g.keys.isSession(keyOf(req))) {
    return refuse(req, res, 403, forbidden, "запрос без ключа сеанса");
  }
  switch (bodyFraming(req, g.options.bodyLimit)) {
    case BodyFraming::NoLength: return refuse(req, res, 411, "length required", "тело без Content-Length");
    case BodyFraming::TooLarge: return refuse(req, res, 413, "payload too large", "тело больше предела");
    case BodyFraming::Fine: break;
  }
  if (readsBody(req.method)) return httplib::Server::HandlerResponse::Unhandled;
  serve(g.options, req, res);
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

namespace {

using platform::SocketHandle;

// A connection's socket as the HTTP library reads and writes it. One clock
// covers the request line and headers, a second one, started at the blank
// line that ends them, the body; between requests reads wait as long as the
// client takes (or until the server stops, which shuts the socket down).
// Writes never raise SIGPIPE.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(SocketHandle sock, std::chrono::milliseconds headerTimeout,
               std::chrono::milliseconds bodyTimeout)
      : sock_(sock), headerTimeout_(headerTimeout), bodyTimeout_(bodyTimeout) {}

  // Starts the header clock for the next request.
  void beginRequest() {
    inHeaders_ = true;
    inBody_ = false;
    matched_ = 0;
    deadline_ = std::chrono::steady_clock::now() + headerTimeout_;
  }
  // Waits, without limit, until the client sends more or goes away.
  bool waitForNextRequest() const { return pos_ < len_ || platform::socketWaitReadable(sock_, -1); }

  bool is_readable() const override {
    return pos_ < len_ || platform::socketWaitReadable(sock_, timeoutMs());
  }
  bool is_writable() const override { return platform::socketWaitWritable(sock_); }

  bool late() const { return late_; }

  ssize_t read(char* ptr, std::size_t size) override {
    if (pos_ == len_) {
      if (!platform::socketWaitReadable(sock_, timeoutMs())) {
        late_ = timeoutMs() == 0;
        return -1;
      }
      const long n = platform::socketReceive(sock_, buf_.data(), buf_.size());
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
    // A request that did not arrive in time gets no answer: the connection closes.
    if (late_) return -1;
    return platform::socketSend(sock_, ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(sock_); }

 private:
  // Milliseconds left for the headers or the body; -1 when reads are not limited.
  int timeoutMs() const {
    if (inHeaders_ ? headerTimeout_.count() == 0 : !inBody_ || bodyTimeout_.count() == 0) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  }

  // The headers end at the first empty line, and the body's clock starts.
  void watchHeaderEnd(const char* data, std::size_t n) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    for (std::size_t i = 0; i < n && inHeaders_; ++i) {
      if (data[i] == kEnd[matched_]) {
        if (++matched_ == kEnd.size()) {
          inHeaders_ = false;
          inBody_ = true;
          deadline_ = std::chrono::steady_clock::now() + bodyTimeout_;
        }
      } else {
        matched_ = data[i] == '\r' ? 1 : 0;
      }
    }
  }

  // Left empty and -1 when the system cannot say.
  void address(bool peer, std::string& ip, int& port) const {
    ip.clear();
    port = -1;
    (void)platform::socketAddress(sock_, peer, ip, port);
  }

  const SocketHandle sock_;
  const std::chrono::milliseconds headerTimeout_;
  const std::chrono::milliseconds bodyTimeout_;
  std::array<char, 4096> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool inHeaders_ = false;
  bool inBody_ = false;  // from the end of the headers to the next request
  bool late_ = false;
  std::size_t matched_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
};

// Set on the accept thread while it runs a connection it could not give a
// thread to: the connection is answered 503 and closed at once.
thread_local bool tTurnedAway = false;

// Every connection on a thread of its own, so a waiting poll or an idle
// keep-alive connection never holds up another request, but never more than
// `cap` at once: a flood of connections must not cost a thread each.
// shutdown() joins them.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  // makeRoom closes one idle connection and says whether there was one.
  ThreadPerConnection(std::size_t cap, std::function<bool()> makeRoom)
      : cap_(cap), makeRoom_(std::move(makeRoom)) {}

  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    if (!admit()) return turnAway(*task);
    try {
      std::lock_guard lock(mu_);
      auto done = std::make_shared<std::atomic<bool>>(false);
      threads_.push_back({std::thread([this, task, done] {
                            (*task)();
                            finished(*done);
                          }),
                          done});
    } catch (const std::system_error&) {
      // No thread to be had: answered and closed here, never an escape that
      // would end the program.
      logOnce("локальный сервер: не удалось запустить поток соединения");
      {
        std::lock_guard lock(mu_);
        --running_;
      }
      room_.notify_all();
      turnAway(*task);
    }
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

  // Counts the connection in when there is room, making room by closing an
  // idle one when there is not.
  bool admit() {
    std::unique_lock lock(mu_);
    reapLocked();
    if (running_ >= cap_) {
      lock.unlock();
      const bool closedOne = makeRoom_();
      lock.lock();
      // The closed connection's thread ends as soon as its read fails.
      if (closedOne) room_.wait_for(lock, std::chrono::seconds(2), [&] { return running_ < cap_; });
    }
    if (running_ >= cap_) return false;
    ++running_;
    return true;
  }

  void finished(std::atomic<bool>& done) {
    {
      std::lock_guard lock(mu_);
      --running_;
      done.store(true);
    }
    room_.notify_all();
  }

  static void turnAway(const std::function<void()>& task) {
    tTurnedAway = true;
    task();
    tTurnedAway = false;
  }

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

  const std::size_t cap_;
  const std::function<bool()> makeRoom_;
  std::mutex mu_;  // guards threads_ and running_
  std::condition_variable room_;
  std::list<Worker> threads_;
  std::size_t running_ = 0;  // admitted connections whose thread has not finished
};

// The library's server with the connection handling replaced: connections
// are known by socket, so stopping can shut every one of them down at once
// (the library alone only closes its listener), idle ones can be closed to
// make room, and handlers can see whether their client is still there.
class ClosingServer final : public httplib::Server {
 public:
  ClosingServer() {
    // The library's default sets SO_REUSEPORT, which would let another
    // process bind the same port and take a share of the connections. The
    // listener is remembered for widenBacklog.
    set_socket_options([this](socket_t sock) {
      platform::bindExclusively(static_cast<SocketHandle>(sock));
      listener_ = sock;
    });
  }

  bool serveHere(socket_t sock) { return process_and_close_socket(sock); }

  // The library listens with a backlog of 5: a burst of connections would
  // have the page's own wait a second or more for the kernel to retry its
  // SYN. Listening again on Linux only changes the backlog; Winsock keeps
  // the first one.
  void widenBacklog() {
    if (listener_ != INVALID_SOCKET) platform::widenListenBacklog(static_cast<SocketHandle>(listener_));
  }

  // Before serving: the options, the gate in front of every request, and the
  // requests with a body to serve once the library has read it.
  void install(LoopbackOptions options, int port) {
    options_ = std::move(options);
    options_.routes.insert(options_.routes.begin(), sessionRoute(keys_, options_.forbiddenText));
    new_task_queue = [this] {
      return new ThreadPerConnection(options_.maxConnections, [this] { return closeOneForRoom(); });
    };
    set_payload_max_length(options_.bodyLimit);
    set_pre_routing_handler([this, port](const httplib::Request& req, httplib::Response& res) {
      return gate(GateContext{options_, port, keys_}, req, res);
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      serve(options_, req, res);
    };
    Post(".*", handler);
    Put(".*", handler);
    Patch(".*", handler);
    Delete(".*", handler);
  }

  const Stopper& stopper() const { return stopper_; }
  SessionKeys& keys() { return keys_; }

  // Wakes waiting handlers, closes the listener and shuts down every open
  // connection; their threads end as their reads fail.
  void stopAll() {
    {
      std::lock_guard lock(mu_);
      stopper_.stop();
      for (const auto& [sock, conn] : open_) platform::shutdownSocket(sock);
    }
    stop();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (tTurnedAway) {
      answerBusy(sock);
      return false;
    }
    Connection conn{static_cast<SocketHandle>(sock), &stopper_, nextSerial_++};
    if (!track(conn)) {
      platform::closeSocket(conn.sock);
      return false;
    }
    SocketStream stream(conn.sock, options_.headerTimeout, options_.bodyTimeout);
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
           !stream.late() && !conn.closeAfter;
      conn.idle = true;
    }
    tConnection = nullptr;
    untrack(conn.sock);
    platform::shutdownSocket(conn.sock);
    platform::closeSocket(conn.sock);
    return ok;
  }

  // Said without waiting: the accept thread must not block on one client.
  static void answerBusy(socket_t raw) {
    const auto sock = static_cast<SocketHandle>(raw);
    logOnce("локальный сервер: соединений больше предела, новое закрыто");
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 5\r\nConnection: close\r\n\r\nbusy\n";
    (void)platform::socketSend(sock, kBusy.data(), kBusy.size(), /*noWait=*/true);
    platform::shutdownSocket(sock);
    platform::closeSocket(sock);
  }

  // Shuts down the oldest connection that is waiting for a request, else the
  // oldest one busy with a request that did not carry the key; its thread
  // then ends. False when every connection is busy with a keyed request.
  bool closeOneForRoom() {
    std::lock_guard lock(mu_);
    Connection* oldestIdle = nullptr;
    Connection* oldestUnkeyed = nullptr;
    for (const auto& [sock, conn] : open_) {
      if (conn->evicted) continue;
      if (conn->idle && (!oldestIdle || conn->serial < oldestIdle->serial)) oldestIdle = conn;
      if (!conn->idle && !conn->keyed && (!oldestUnkeyed || conn->serial < oldestUnkeyed->serial)) {
        oldestUnkeyed = conn;
      }
    }
    Connection* victim = oldestIdle ? oldestIdle : oldestUnkeyed;
    if (!victim) return false;
    logOnce(oldestIdle ? "локальный сервер: соединений больше предела, закрыто самое старое ожидающее"
                       : "локальный сервер: соединений больше предела, закрыто занятое без ключа");
    victim->evicted = true;
    platform::shutdownSocket(victim->sock);
    return true;
  }

  bool track(Connection& conn) {
    std::lock_guard lock(mu_);
    if (stopper_.stopped()) return false;
    open_[conn.sock] = &conn;
    return true;
  }
  void untrack(SocketHandle sock) {
    std::lock_guard lock(mu_);
    open_.erase(sock);
  }

  LoopbackOptions options_;  // fixed before serving starts
  SessionKeys keys_;
  socket_t listener_ = INVALID_SOCKET;  // set while binding
  Stopper stopper_;
  std::atomic<std::uint64_t> nextSerial_{0};
  std::mutex mu_;  // guards open_ and each connection's `evicted`; a socket is closed only after it leaves the map
  std::map<SocketHandle, Connection*> open_;
};

}  // namespace

bool requestCancelledAfter(std::chrono::milliseconds interval) {
  const Connection* conn = tConnection;
  if (!conn) {
    std::this_thread::sleep_for(interval);
    return false;
  }
  if (conn->stopper->waitFor(interval)) return true;
  return platform::socketPeerGone(conn->sock);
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

void LoopbackServer::serveConnection(platform::SocketHandle sock) {
  (void)impl_->server->serveHere(static_cast<socket_t>(sock));
}

std::string LoopbackServer::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

std::string LoopbackServer::newLaunchAddress(std::function<void()> redeemed) {
  return address() + "#k=" + impl_->server->keys().issueLaunchKey(std::move(redeemed));
}

bool LoopbackServer::carriesKey(const httplib::Request& req) const {
  return impl_->server->keys().isKnown(keyOf(req));
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(
    const RoutesFor& optionsFor) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->server = std::make_unique<ClosingServer>();
  } catch (const Failure& e) {
    return fail(std::string("session key: ") + e.what());
  }
  if (!platform::startSockets()) return fail("listen tcp 127.0.0.1:0: " + platform::lastSocketErrorText());
  errno = 0;
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return fail("listen tcp 127.0.0.1:0: " + platform::lastSocketErrorText());
  impl->server->widenBacklog();
  impl->server->install(optionsFor(impl->port), impl->port);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    impl->thread = std::thread([server = impl->server.get(), ended] {
      server->listen_after_bind();
      ended->store(true);
    });
  } catch (const std::system_error& e) {
    return fail(std::string("server thread: ") + e.what());
  }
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

}  // namespace zivra
