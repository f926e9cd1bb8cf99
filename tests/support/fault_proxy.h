// A loopback HTTP proxy that misbehaves on purpose, for tests of delivery on
// a bad network: it stands on 127.0.0.1 (a free port) in front of a server's
// port and, for each request, asks a rule whether to pass it on, drop it,
// reset it, lose the server's answer, cut the answer short, delay it, answer
// 503 itself, or pass back the answer with its body rewritten.
//
// Every request gets a connection of its own: the proxy reads one request
// (head and Content-Length body), rewrites its Connection header to "close",
// acts on it and closes. The server's answer is read whole before any of it
// is passed back, so "LoseAnswer" means the server did everything and only
// the reply went missing.
//
// Threads: one accepting thread and one per connection, all joined by the
// destructor, which also cuts every wait short (delays, slow servers); no
// thread outlives the object. The rule is called on the connection threads,
// possibly several at once, and must be safe for that (the built-in rules
// are). setRule(), counts() and url() may be called from any thread.
// Throws std::runtime_error when the listening socket cannot be made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zivra::testing {

// What the rule sees of a request.
struct ProxiedRequest {
  std::string method;
  std::string path;     // the target without its query
  std::uint64_t index;  // how many requests the proxy read before this one
};

struct FaultAction {
  enum class Kind {
    Forward,     // pass it on and pass the answer back
    Refuse,      // close the connection without passing it on
    Reset,       // abort the connection (RST) without passing it on
    LoseAnswer,  // pass it on, read the whole answer, close without passing it back
    Truncate,    // pass it on, pass back half of the answer, close
    Delay,       // wait delayMs, then as Forward
    Status503,   // answer 503 without passing it on
    Rewrite,     // pass it on, pass back the answer with rewrite(body) as its body
  };
  Kind kind = Kind::Forward;
  int delayMs = 0;
  std::function<std::string(const std::string& body)> rewrite;

  static FaultAction forward() { return {Kind::Forward, 0}; }
  static FaultAction refuse() { return {Kind::Refuse, 0}; }
  static FaultAction reset() { return {Kind::Reset, 0}; }
  static FaultAction loseAnswer() { return {Kind::LoseAnswer, 0}; }
  static FaultAction truncate() { return {Kind::Truncate, 0}; }
  static FaultAction delay(int ms) { return {Kind::Delay, ms}; }
  static FaultAction status503() { return {Kind::Status503, 0}; }
  static FaultAction rewritten(std::function<std::string(const std::string& body)> fn) {
    return {Kind::Rewrite, 0, std::move(fn)};
  }
};

using FaultRule = std::function<FaultAction(const ProxiedRequest&)>;

// How often the proxy did each thing, since it started.
struct FaultCounts {
  std::uint64_t requests = 0;     // requests read whole
  std::uint64_t forwarded = 0;    // answers passed back (delayed ones too)
  std::uint64_t refused = 0;
  std::uint64_t reset = 0;
  std::uint64_t lostAnswers = 0;
  std::uint64_t truncated = 0;
  std::uint64_t delayed = 0;
  std::uint64_t unavailable = 0;  // 503s the proxy gave itself
  std::uint64_t serverFailed = 0; // the server could not be reached or did not answer
  std::uint64_t rewritten = 0;    // answers passed back with another body

  std::string text() const;  // one line, "requests=N forwarded=N ..."
};

class FaultProxy {
 public:
  // `rule` empty forwards everything.
  explicit FaultProxy(int targetPort, FaultRule rule = {});
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // "http://127.0.0.1:PORT", without a trailing "/".
  std::string url() const { return url_; }
  int port() const { return port_; }

  // Replaces the rule for requests read from now on.
  void setRule(FaultRule rule);
  FaultCounts counts() const;

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop();
  void serve(int client);
  void act(int client, const std::string& request, const FaultAction& action);
  bool exchange(const std::string& request, std::string& answer);
  bool waitReadable(int fd, int ms) const;
  void sleepFor(int ms) const;
  void reapFinished(bool all);

  const int targetPort_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte on it, never read, ends every wait
  int port_ = 0;
  std::string url_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex ruleMu_;  // guards rule_ only
  FaultRule rule_;

  std::atomic<std::uint64_t> requests_{0}, forwarded_{0}, refused_{0}, reset_{0}, lostAnswers_{0},
      truncated_{0}, delayed_{0}, unavailable_{0}, rewritten_{0}, serverFailed_{0};

  std::list<Connection> connections_;  // touched by the accepting thread, then the destructor
  std::thread acceptor_;
};

// Whether `path` matches `pattern`, where "*" stands for one whole path
// segment: "/v1/conversations/*/messages".
bool pathMatches(const std::string& pattern, const std::string& path);

// `fraction` of all requests, chosen by a generator seeded with `seed`, get a
// fault picked evenly among Refuse, Reset, Truncate, LoseAnswer and a Delay of
// up to `maxDelayMs`; the rest are forwarded.
FaultRule randomFaults(double fraction, std::uint64_t seed, int maxDelayMs = 2000);

// The n-th request (from 1) of `method` whose path matches `pattern` gets
// `action`; every other request is forwarded.
FaultRule nthRequest(std::string method, std::string pattern, int n, FaultAction action);

// The first post of a message to any conversation gets `action`.
FaultRule firstMessagePost(FaultAction action);

}  // namespace zivra::testing
