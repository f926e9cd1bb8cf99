// The raw socket operations of platform_socket.h: BSD sockets on Linux,
// Winsock on Windows. The two forms differ in names and error reporting
// only, so they share this file.
#include "platform/platform_socket.h"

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
#include <cstring>
#include <mutex>
#include <system_error>

namespace zivra::platform {
namespace {

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int pollOne(PollFd& p, int timeoutMs) { return ::WSAPoll(&p, 1, timeoutMs); }
bool interrupted() { return false; }  // Winsock calls are not cut short by signals
SOCKET native(SocketHandle sock) { return static_cast<SOCKET>(sock); }
#else
using PollFd = pollfd;
int pollOne(PollFd& p, int timeoutMs) { return ::poll(&p, 1, timeoutMs); }
bool interrupted() { return errno == EINTR; }
int native(SocketHandle sock) { return sock; }
#endif

}  // namespace

bool startSockets() {
#ifdef _WIN32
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
  const int ready = pollOne(p, 0);
  if (ready == 0) return false;
  if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return true;
  const int n = ::recv(native(sock), &byte, 1, MSG_PEEK);
  return n <= 0;
#else
  const ssize_t n = ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}

bool socketWaitReadable(SocketHandle sock, int timeoutMs) {
  PollFd p{native(sock), POLLIN, 0};
  for (;;) {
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
  return rc > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
}

long socketReceive(SocketHandle sock, char* data, std::size_t size) {
  long n;
#ifdef _WIN32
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

void widenListenBacklog(SocketHandle sock) { (void)::listen(native(sock), SOMAXCONN); }

bool socketAddress(SocketHandle sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  auto* raw = reinterpret_cast<sockaddr*>(&addr);
  const int rc = peer ? ::getpeername(native(sock), raw, &len) : ::getsockname(native(sock), raw, &len);
  if (rc != 0) return false;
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
  return err ? std::system_category().message(err) : "bind failed";
}

}  // namespace zivra::platform
