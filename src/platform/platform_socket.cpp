// The raw socket operations of platform_socket.h: BSD sockets on Linux,
// Winsock on Windows. The two forms differ in names and error reporting
// only, so they share this file.
#include "platform/platform_socket.h"

#include "platform/platform.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace zivra::platform {
namespace {

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int pollOne(PollFd& p, int timeoutMs) { return ::WSAPoll(&p, 1, timeoutMs); }
bool interrupted() { return false; }  // Winsock calls are not cut short by signals
SOCKET native(SocketHandle sock) { return static_cast<SOCKET>(sock); }
int lastError() { return ::WSAGetLastError(); }
// A non-blocking connect that has started but not finished.
bool connectUnderWay(int err) { return err == WSAEWOULDBLOCK; }

// A non-blocking stream socket that no child process inherits, or
// kNoSocket.
constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(INVALID_SOCKET);
SocketHandle openNonBlocking(const ResolvedAddress& a) {
  const SOCKET sock = ::WSASocketW(a.family, a.type, a.protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock == INVALID_SOCKET) return kNoSocket;
  u_long nonBlocking = 1;
  ::ioctlsocket(sock, FIONBIO, &nonBlocking);
  return static_cast<SocketHandle>(sock);
}
#else
using PollFd = pollfd;
int pollOne(PollFd& p, int timeoutMs) { return ::poll(&p, 1, timeoutMs); }
bool interrupted() { return errno == EINTR; }
int native(SocketHandle sock) { return sock; }
int lastError() { return errno; }
bool connectUnderWay(int err) { return err == EINPROGRESS; }

constexpr SocketHandle kNoSocket = -1;
SocketHandle openNonBlocking(const ResolvedAddress& a) {
  return ::socket(a.family, a.type | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
}
#endif

}  // namespace

bool startSockets() {
#ifdef _WIN32
  // The lambda runs once, on the first call, and static initialization is thread-safe, so
  // concurrent first callers start Winsock only once; a failed start is remembered and never
  // retried.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
#else
  return true;
#endif
}

bool socketPeerGone(SocketHandle sock) {
  char byte;
#ifdef _WIN32
  // Winsock has no per-call "don't wait": ask whether a read would block first.
  PollFd p{native(sock), POLLRDNORM, 0};
  // A zero time-out makes the poll a pure check: 0 ready means no data and no hang-up, so the peer
  // is still there.
  const int ready = pollOne(p, 0);
  if (ready == 0) return false;
  if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return true;
  // MSG_PEEK leaves the byte in the buffer for the next real read; 0 means the peer's orderly
  // close, negative an error, and both count as gone.
  const int n = ::recv(native(sock), &byte, 1, MSG_PEEK);
  return n <= 0;
#else
  // MSG_DONTWAIT makes this one call non-blocking without changing the socket's mode.
  const ssize_t n = ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // EAGAIN or EWOULDBLOCK means the connection is open with nothing to read yet, and EINTR is not
  // taken as a close; any other error counts as the peer gone.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}

bool socketWaitReadable(SocketHandle sock, int timeoutMs) {
  PollFd p{native(sock), POLLIN, 0};
  for (;;) {
    // A poll cut short by a signal starts again with the whole time-out, not the part left.
    const int rc = pollOne(p, timeoutMs);
    if (rc < 0 && interrupted()) continue;
    return rc > 0;
  }
}

bool socketWaitWritable(SocketHandle sock) {
  PollFd p{native(sock), POLLOUT, 0};
  int rc;
  do rc = pollOne(p, -1);
  while (rc < 0 && interrupted());
  // Ready alone is not enough: a socket whose connect failed also polls ready, with POLLERR or
  // POLLHUP set.
  return rc > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
}

long socketReceive(SocketHandle sock, char* data, std::size_t size) {
  long n;
#ifdef _WIN32
  // Winsock takes an int length, so requests are capped at 2^30 bytes: a 3 GiB buffer reads at
  // most 1 GiB per call, which callers already meet as a short read.
  n = ::recv(native(sock), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
#else
  do n = ::recv(sock, data, size, 0);
  while (n < 0 && errno == EINTR);
#endif
  return n;
}

long socketSend(SocketHandle sock, const char* data, std::size_t size, bool noWait) {
  long n;
#ifdef _WIN32
  // Only the one turned-away answer asks not to wait; a short blocking send
  // of a few bytes to a fresh connection finds its buffer empty.
  (void)noWait;
  n = ::send(native(sock), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
#else
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE.
  const int flags = MSG_NOSIGNAL | (noWait ? MSG_DONTWAIT : 0);
  do n = ::send(sock, data, size, flags);
  while (n < 0 && errno == EINTR);
#endif
  return n;
}

void shutdownSocket(SocketHandle sock) {
#ifdef _WIN32
  ::shutdown(native(sock), SD_BOTH);
#else
  ::shutdown(sock, SHUT_RDWR);
#endif
}

void closeSocket(SocketHandle sock) {
#ifdef _WIN32
  ::closesocket(native(sock));
#else
  ::close(sock);
#endif
}

void bindExclusively(SocketHandle sock) {
#ifdef _WIN32
  BOOL on = TRUE;
  (void)::setsockopt(native(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
#else
  (void)sock;
#endif
}

// Calling listen again on a socket that already listens only changes its backlog.
void widenListenBacklog(SocketHandle sock) { (void)::listen(native(sock), SOMAXCONN); }

bool socketAddress(SocketHandle sock, bool peer, std::string& ip, int& port) {
  // sockaddr_storage is large enough for either an IPv4 or an IPv6 address, and the family read
  // back decides which cast applies.
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  auto* raw = reinterpret_cast<sockaddr*>(&addr);
  const int rc = peer ? ::getpeername(native(sock), raw, &len) : ::getsockname(native(sock), raw, &len);
  if (rc != 0) return false;
  // INET6_ADDRSTRLEN is large enough for the longest IPv6 text, and so for any IPv4 text too.
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) ip = text;
    port = ntohs(in->sin_port);
    return true;
  }
  if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text))) ip = text;
    port = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

std::string lastSocketErrorText() {
#ifdef _WIN32
  const int err = ::WSAGetLastError();
#else
  const int err = errno;
#endif
  // With no error number recorded, the text falls back to "bind failed".
  return err ? std::system_category().message(err) : "bind failed";
}

// ---- tcpConnect

namespace {

using Clock = std::chrono::steady_clock;

// One name lookup, shared between the lookup thread and its waiter so that a
// waiter that gives up can leave the thread to finish alone.
struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  Result<std::vector<ResolvedAddress>> addresses;
};

// The system's lookup has no time-out of its own, so it runs on a thread we
// can stop waiting for.
Result<std::vector<ResolvedAddress>> resolve(const std::string& host, int port, Clock::time_point deadline) {
  // Held by both sides through a shared_ptr, so a waiter that times out and returns leaves the
  // lookup thread a live object to write into.
  auto lookup = std::make_shared<Lookup>();
  try {
    // host and port are captured by value, since the caller's string may be gone before the lookup
    // ends.
    std::thread([lookup, host, port] {
      auto addresses = lookUpAddresses(host, port);
      std::lock_guard lock(lookup->mu);
      lookup->addresses = std::move(addresses);
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail("lookup " + host + ": " + e.what());
  }
  std::unique_lock lock(lookup->mu);
  // On time-out the caller gets a failure while the detached thread finishes the lookup alone; its
  // result is then dropped with the last reference.
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; }))
    return fail("lookup " + host + ": время ожидания истекло");
  if (!lookup->addresses) return fail("lookup " + host + ": " + lookup->addresses.error().text);
  return std::move(lookup->addresses);
}

Status connectOne(const ResolvedAddress& a, Clock::time_point deadline) {
  const SocketHandle sock = openNonBlocking(a);
  if (sock == kNoSocket) return fail(socketErrorText(lastError()));
  // Closes the socket on every return, success included: connectOne only tells whether a
  // connection to this address could be made in time.
  struct Closer {
    SocketHandle s;
    ~Closer() { closeSocket(s); }
  } closer{sock};
  const auto* raw = reinterpret_cast<const sockaddr*>(a.address.data());
  // A non-blocking connect can still finish at once, for instance to a loopback address.
  if (::connect(native(sock), raw, static_cast<socklen_t>(a.address.size())) == 0) return {};
  if (const int err = lastError(); !connectUnderWay(err)) return fail(socketErrorText(err));
  for (;;) {
    // Rounding up keeps a remainder such as 0.4 ms from becoming a 0 ms poll, which would return
    // at once without waiting; it becomes 1 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("время ожидания истекло");
    PollFd p{native(sock), POLLOUT, 0};
    const int rc = pollOne(p, static_cast<int>(left.count()));
    if (rc < 0 && interrupted()) continue;
    if (rc < 0) return fail(socketErrorText(lastError()));
    // A poll that times out loops back, where the deadline check fails it.
    if (rc == 0) continue;  // the deadline check above ends it
    int err = 0;
    socklen_t len = sizeof err;
    // Once the socket polls writable, SO_ERROR holds the connect's outcome: 0 for connected,
    // otherwise its error number.
    if (::getsockopt(native(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
      err = lastError();
    }
    if (err != 0) return fail(socketErrorText(err));
    return {};
  }
}

}  // namespace

Status tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  if (!startSockets()) return fail("connect: " + lastSocketErrorText());
  // One deadline covers the lookup and every connect attempt, so the time-out bounds the whole
  // call rather than each step.
  const Clock::time_point deadline = Clock::now() + timeout;
  auto addresses = resolve(host, port, deadline);
  if (!addresses) return std::unexpected(addresses.error());
  // Stays "no address" only when the lookup succeeds with an empty list.
  Error last{"no address"};
  // Addresses are tried in the system's order until one connects; the error reported is the last
  // address's, for example a refusal after an earlier time-out.
  for (const ResolvedAddress& a : *addresses) {
    auto connected = connectOne(a, deadline);
    if (connected) return {};
    last = connected.error();
  }
  return fail("connect " + host + ":" + std::to_string(port) + ": " + last.text);
}

}  // namespace zivra::platform
