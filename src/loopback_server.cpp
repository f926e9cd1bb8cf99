// The loopback server: the same-site and peer checks, the page files, the
// route table, and the connection handling underneath them.
#include "loopback_server.h"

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
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <httplib.h>

#include "media.h"
#include "text.h"

namespace zivra {

namespace {

constexpr const char* kTextType = "text/plain; charset=utf-8";

// True when the connection's peer is exactly 127.0.0.1 or ::1.
bool peerIsLoopback(const httplib::Request& req) {
  return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1";
}

// Another site's page can make the user's browser send requests here; they
// give themselves away by a rebound Host name, a foreign Origin or
// Sec-Fetch-Site "cross-site".
bool sameSiteRequest(const httplib::Request& req, int port) {
  const std::string p = ":" + std::to_string(port);
  const std::string host = asciiLower(req.get_header_value("Host"));
  if (host != "127.0.0.1" + p && host != "localhost" + p && host != "[::1]" + p) return false;
  if (req.has_header("Origin")) {
    const std::string origin = asciiLower(req.get_header_value("Origin"));
    if (origin != "http://127.0.0.1" + p && origin != "http://localhost" + p) return false;
  }
  return asciiLower(req.get_header_value("Sec-Fetch-Site")) != "cross-site";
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

// Every request, whatever its method: the checks, then its route or a page file.
void dispatch(const LoopbackOptions& options, int port, const httplib::Request& req,
              httplib::Response& res) {
  if (!sameSiteRequest(req, port)) return plainError(res, 403, options.forbiddenText);
  const Route* route = routeFor(options.routes, req.path);
  const RouteRules& rules = route ? route->rules : options.pageRules;
  if (rules.noStore) res.set_header("Cache-Control", "no-store");
  if (rules.loopbackPeer && !peerIsLoopback(req)) return plainError(res, 403, options.forbiddenText);
  if (route) return route->handler(req, res);
  servePageFile(options.pageFiles, req, res);
}

}  // namespace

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
  ClosingServer() {
    new_task_queue = [] { return new ThreadPerConnection; };
  }

  // Before serving: the options, and every method to the one dispatcher.
  void install(LoopbackOptions options, int port) {
    options_ = std::move(options);
    auto handler = [this, port](const httplib::Request& req, httplib::Response& res) {
      dispatch(options_, port, req, res);
    };
    Get(".*", handler);
    Post(".*", handler);
    Put(".*", handler);
    Patch(".*", handler);
    Delete(".*", handler);
    Options(".*", handler);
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
    SocketStream stream(sock, options_.headerTimeout);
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

  LoopbackOptions options_;  // fixed before serving starts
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
    const RoutesFor& optionsFor) {
  auto impl = std::make_unique<Impl>();
  impl->server = std::make_unique<ClosingServer>();
  errno = 0;
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    const int err = errno;
    return fail("listen tcp 127.0.0.1:0: " + std::string(err ? std::strerror(err) : "bind failed"));
  }
  impl->server->install(optionsFor(impl->port), impl->port);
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

}  // namespace zivra
