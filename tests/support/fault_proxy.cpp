/*
 * Runs a loopback proxy whose accepting thread gives each connection its own thread. serve() reads
 * one whole request and copies the current rule under its lock. act() then carries out the chosen
 * fault, calling exchange() for a fresh server connection when it needs the answer. Every wait
 * also polls the wake pipe, so the one byte the destructor writes cuts reads, delays and server
 * waits short. Counters are atomics bumped on connection threads and copied out by counts(). The
 * destructor must stop the acceptor before joining the remaining connection threads, because only
 * the acceptor adds to the list.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <stdexcept>

namespace zivra::testing {

namespace {

// Long enough for the slowest honest answer (a sync that waits for news),
// short enough that a stuck server cannot hang a test for good.
constexpr int kWaitMs = 90'000;
// Bounds the search for the blank line that ends a head; a request whose head has not ended by
// this much data is dropped unanswered.
constexpr std::size_t kMaxHead = 64 * 1024;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Loops because send may write only part; MSG_NOSIGNAL turns a closed peer into an error instead
// of SIGPIPE, and any error or zero return gives false.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The request with its Connection and Keep-Alive headers replaced by
// "Connection: close", so the server ends the connection after its answer
// and the client never reuses it for the next request.
std::string closingRequest(const std::string& head, const std::string& body) {
  std::string out;
  std::size_t at = 0;
  // Marks the request line, which is kept whatever it starts with; only later lines are checked as
  // headers.
  bool first = true;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    // Header names compare without case; a line with no colon is taken whole as its name.
    const std::string name = lower(line.substr(0, line.find(':')));
    if (!first && (name == "connection" || name == "keep-alive")) continue;
    out += line + "\r\n";
    first = false;
  }
  return out + "Connection: close\r\n\r\n" + body;
}

std::size_t contentLength(const std::string& head) {
  const std::string text = lower(head);
  const std::size_t at = text.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of "\r\ncontent-length:", so strtoull starts after the colon and skips
  // spaces: "Content-Length: 42" gives 42, and no header means no body.
  return static_cast<std::size_t>(std::strtoull(text.c_str() + at + 17, nullptr, 10));
}

// The answer with rewrite(body) as its body and a Content-Length to match;
// an answer without a head's end passes as it came.
std::string withBody(const std::string& answer, const std::function<std::string(const std::string&)>& rewrite) {
  const std::size_t headEnd = answer.find("\r\n\r\n");
  // An empty rewrite function also leaves the answer as it came.
  if (headEnd == std::string::npos || !rewrite) return answer;
  const std::string body = rewrite(answer.substr(headEnd + 4));
  std::string out;
  std::size_t at = 0;
  // Copies each head line except Content-Length; stopping at headEnd + 2 leaves out the blank
  // line, added back below with the new length, e.g. a body rewritten to {"a":1} gets
  // Content-Length 7.
  while (at < headEnd + 2) {
    const std::size_t end = answer.find("\r\n", at);
    const std::string line = answer.substr(at, end - at);
    at = end + 2;
    if (lower(line.substr(0, line.find(':'))) == "content-length") continue;
    out += line + "\r\n";
  }
  return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

std::string FaultCounts::text() const {
  return "requests=" + std::to_string(requests) + " forwarded=" + std::to_string(forwarded) +
         " refused=" + std::to_string(refused) + " reset=" + std::to_string(reset) +
         " lost_answers=" + std::to_string(lostAnswers) + " truncated=" + std::to_string(truncated) +
         " delayed=" + std::to_string(delayed) + " 503=" + std::to_string(unavailable) +
         " rewritten=" + std::to_string(rewritten) +
         " server_failed=" + std::to_string(serverFailed);
}

FaultProxy::FaultProxy(int targetPort, FaultRule rule) : targetPort_(targetPort), rule_(std::move(rule)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0 || ::pipe(wake_) != 0) throw std::runtime_error("fault proxy: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 is left in addr, so bind picks a free port, which getsockname reads back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fault proxy: bind");
  }
  port_ = ntohs(addr.sin_port);
  url_ = "http://127.0.0.1:" + std::to_string(port_);
  // Started last, once listener_, port_ and url_ are set, because the thread uses them.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
  // stopping_ is set first so loops and act() see it; the pipe is never read, so the byte keeps
  // every later poll on it ready too.
  stopping_ = true;
  const char stop = 1;
  (void)!::write(wake_[1], &stop, 1);
  // Joined first because only the acceptor adds to connections_; afterwards the list no longer
  // grows.
  acceptor_.join();
  // Joins every connection thread, finished or not; waiting ones return promptly because of the
  // wake byte.
  reapFinished(true);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FaultProxy::setRule(FaultRule rule) {
  // serve() copies rule_ under this lock, so a rule already running keeps its old copy.
  std::lock_guard lock(ruleMu_);
  rule_ = std::move(rule);
}

FaultCounts FaultProxy::counts() const {
  // The braces follow FaultCounts' field order; each counter is loaded on its own, so totals can
  // mix moments while requests are in flight.
  return {requests_,  forwarded_, refused_,     reset_,       lostAnswers_,
          truncated_, delayed_,   unavailable_, serverFailed_, rewritten_};
}

void FaultProxy::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The one-second timeout lets finished threads be reaped with no new connections; a failed
    // poll just retries.
    if (::poll(fds, 2, 1000) < 0) continue;
    // The wake byte ends the loop before any pending connection is accepted.
    if (fds[1].revents) break;
    reapFinished(false);
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    // std::list keeps c at a fixed address while entries are added or erased, so the thread may
    // hold it; done is set only after serve returns.
    Connection& c = connections_.emplace_back();
    c.thread = std::thread([this, fd, &c] {
      serve(fd);
      c.done = true;
    });
  }
}

void FaultProxy::reapFinished(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (all || it->done) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

bool FaultProxy::waitReadable(int fd, int ms) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  if (::poll(fds, 2, ms) <= 0) return false;
  // True only when fd has an event (data, hang-up or error) and the wake pipe has none; the
  // following read tells which. Timeout, poll error or wake give false.
  return !fds[1].revents && fds[0].revents;
}

void FaultProxy::sleepFor(int ms) const {
  pollfd p{wake_[0], POLLIN, 0};
  (void)::poll(&p, 1, ms);
}

void FaultProxy::serve(int client) {
  std::string data;
  char buf[16384];
  std::size_t headEnd = std::string::npos;
  // Stops on the blank line, on reaching kMaxHead bytes, or on a read error, end of input or wait
  // limit; then the request is dropped unanswered.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos && data.size() < kMaxHead) {
    if (!waitReadable(client, kWaitMs)) break;
    const ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (headEnd == std::string::npos) {
    ::close(client);
    return;
  }
  // head keeps the last header's CRLF but not the blank line; body may already hold part or all of
  // the body.
  const std::string head = data.substr(0, headEnd + 2);
  const std::size_t want = contentLength(head);
  std::string body = data.substr(headEnd + 4);
  // Bytes beyond Content-Length stay in body and are passed on unchanged.
  while (body.size() < want) {
    if (!waitReadable(client, kWaitMs)) break;
    const ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  if (body.size() < want) {
    ::close(client);
    return;
  }

  ProxiedRequest request;
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  // "GET /v1/x?a=1 HTTP/1.1" gives method "GET" and path "/v1/x".
  request.method = head.substr(0, sp1);
  const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  request.path = target.substr(0, target.find('?'));
  // Counts only requests read whole; the post-increment numbers them from 0.
  request.index = requests_++;

  FaultRule rule;
  {
    std::lock_guard lock(ruleMu_);
    // Copied so the rule runs outside the lock; several threads may call their copies at once
    // without holding up setRule.
    rule = rule_;
  }
  const FaultAction action = rule ? rule(request) : FaultAction::forward();
  act(client, closingRequest(head, body), action);
}

void FaultProxy::act(int client, const std::string& request, const FaultAction& action) {
  using Kind = FaultAction::Kind;
  std::string answer;
  switch (action.kind) {
    // Nothing is sent: the close at the end is the whole fault.
    case Kind::Refuse:
      ++refused_;
      break;
    case Kind::Reset: {
      ++reset_;
      const linger abort{1, 0};  // close() then sends RST instead of FIN
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      break;
    }
    case Kind::Status503: {
      ++unavailable_;
      const std::string body = "{\"error\":\"service unavailable\"}";
      const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      sendAll(client, reply.data(), reply.size());
      break;
    }
    case Kind::LoseAnswer:
      // The answer is read and dropped; a failed exchange counts as serverFailed instead.
      if (exchange(request, answer)) ++lostAnswers_;
      break;
    case Kind::Truncate:
      if (exchange(request, answer)) {
        ++truncated_;
        // Half the bytes, at least one: a 1-byte answer passes whole, a 101-byte one passes 50.
        sendAll(client, answer.data(), std::max<std::size_t>(1, answer.size() / 2));
      }
      break;
    case Kind::Rewrite:
      // Once stopping, no server connection is started and the client only sees the close.
      if (!stopping_ && exchange(request, answer)) {
        ++rewritten_;
        answer = withBody(answer, action.rewrite);
        sendAll(client, answer.data(), answer.size());
      }
      break;
    case Kind::Delay:
      // Counted as delayed and, if passed back, as forwarded too; the wake byte cuts the wait
      // short.
      ++delayed_;
      sleepFor(action.delayMs);
      [[fallthrough]];
    case Kind::Forward:
      if (!stopping_ && exchange(request, answer)) {
        // Counted before the client can see the answer, so a test that
        // reads the counters right after its request finds it there.
        ++forwarded_;
        sendAll(client, answer.data(), answer.size());
      }
      break;
  }
  ::close(client);
}

// Passes the request to the server and reads its whole answer, up to the
// server's close (the request asked for one). False when the server could not
// be reached or sent nothing.
bool FaultProxy::exchange(const std::string& request, std::string& answer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    ++serverFailed_;
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(targetPort_));
  // Short-circuits: nothing is sent when connect fails.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            sendAll(fd, request.data(), request.size());
  char buf[16384];
  // Reads until the server closes, or until a wait times out or is woken; whatever arrived by then
  // is the answer.
  while (ok && waitReadable(fd, kWaitMs)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Empty covers a server that closed without answering.
  if (!ok || answer.empty()) {
    ++serverFailed_;
    return false;
  }
  return true;
}

// '*' jumps to the next '/' or the end, matching one segment of any length, empty included; other
// characters match one for one. With "/v1/conversations/c7/messages", the star moves s from 'c' to
// the next '/'.
bool pathMatches(const std::string& pattern, const std::string& path) {
  std::size_t p = 0, s = 0;
  while (p < pattern.size() && s <= path.size()) {
    if (pattern[p] == '*') {
      const std::size_t slash = path.find('/', s);
      s = slash == std::string::npos ? path.size() : slash;
      ++p;
    } else {
      if (s >= path.size() || pattern[p] != path[s]) return false;
      ++p;
      ++s;
    }
  }
  return p == pattern.size() && s == path.size();
}

FaultRule randomFaults(double fraction, std::uint64_t seed, int maxDelayMs) {
  struct State {
    std::mutex mu;
    std::mt19937_64 random;
  };
  // Shared so every copy of the rule draws from one generator; locked because connection threads
  // call it at once.
  auto state = std::make_shared<State>();
  state->random.seed(seed);
  return [state, fraction, maxDelayMs](const ProxiedRequest&) {
    std::lock_guard lock(state->mu);
    // The draw lies in [0, 1), so fraction 0 never faults and 1 always does; the seed fixes the
    // draws, but thread order decides which request gets which.
    if (std::uniform_real_distribution<double>(0, 1)(state->random) >= fraction) return FaultAction::forward();
    switch (std::uniform_int_distribution<int>(0, 4)(state->random)) {
      case 0: return FaultAction::refuse();
      case 1: return FaultAction::reset();
      case 2: return FaultAction::truncate();
      case 3: return FaultAction::loseAnswer();
      // Delays run from 1 to maxDelayMs inclusive; below 1 it becomes 1.
      default: return FaultAction::delay(std::uniform_int_distribution<int>(1, std::max(1, maxDelayMs))(state->random));
    }
  };
}

FaultRule nthRequest(std::string method, std::string pattern, int n, FaultAction action) {
  // Shared so copies count together; only matching requests advance it, so with n = 2 only the
  // second match gets action. An n below 1 is never reached.
  auto seen = std::make_shared<std::atomic<int>>(0);
  return [=](const ProxiedRequest& request) {
    if (request.method != method || !pathMatches(pattern, request.path)) return FaultAction::forward();
    return ++*seen == n ? action : FaultAction::forward();
  };
}

FaultRule firstMessagePost(FaultAction action) {
  return nthRequest("POST", "/v1/conversations/*/messages", 1, action);
}

}  // namespace zivra::testing
