// The few raw socket operations the loopback server does itself, beside the
// HTTP library, in one form for both systems: POSIX descriptors on Linux,
// Winsock sockets on Windows (Winsock is started once, on first use, by
// startSockets). Each call is one system call, retried when a signal
// interrupted it; none raises SIGPIPE. Safe from any thread; the caller owns
// the socket and closes it with closeSocket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace zivra::platform {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // Winsock's SOCKET
#else
using SocketHandle = int;
#endif

// Starts the socket library where it needs starting (Winsock); later calls
// do nothing. False when it cannot start.
bool startSockets();

// True when the peer has closed its side: a read would see the end at once.
bool socketPeerGone(SocketHandle sock);
// Waits until the socket can be read; -1 waits without limit.
bool socketWaitReadable(SocketHandle sock, int timeoutMs);
// Waits without limit until the socket can be written and is not in error.
bool socketWaitWritable(SocketHandle sock);
// Bytes read, 0 at the end, negative on an error.
long socketReceive(SocketHandle sock, char* data, std::size_t size);
// Bytes sent, negative on an error. With noWait a full send buffer is an
// error instead of a wait.
long socketSend(SocketHandle sock, const char* data, std::size_t size, bool noWait = false);
// Ends both directions; a thread blocked reading the socket wakes up.
void shutdownSocket(SocketHandle sock);
void closeSocket(SocketHandle sock);
// Keeps every other socket off the listener's address. Windows otherwise
// lets another program bind the same address with SO_REUSEADDR and take
// connections meant for us; Linux refuses that without being asked.
void bindExclusively(SocketHandle sock);
// Listens again with the system's largest backlog.
void widenListenBacklog(SocketHandle sock);
// The local or the peer's numeric address and port; false, with both left
// as they were, when unknown.
bool socketAddress(SocketHandle sock, bool peer, std::string& ip, int& port);
// The text of the last socket error of this thread.
std::string lastSocketErrorText();

// ---- The system's part of tcpConnect (platform.h)
// The time limit, the lookup's thread and the connect loop are shared
// (platform_socket.cpp); each system's form supplies only the two calls
// below, which tcpConnect alone uses.

// One address a name lookup found, its sockaddr kept as bytes.
struct ResolvedAddress {
  int family = 0;
  int type = 0;
  int protocol = 0;
  std::vector<unsigned char> address;
};

// Looks host up for a TCP connection to port, taking as long as the system
// takes; the addresses in the system's order, or the system's words for why
// there are none.
Result<std::vector<ResolvedAddress>> lookUpAddresses(const std::string& host, int port);
// The system's words for the error number of a socket call.
std::string socketErrorText(int err);

// A system lookup's list (addrinfo or ADDRINFOW) as ResolvedAddress values.
template <class Info>
std::vector<ResolvedAddress> resolvedAddresses(const Info* list) {
  std::vector<ResolvedAddress> out;
  for (const Info* a = list; a; a = a->ai_next) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(a->ai_addr);
    out.push_back({a->ai_family, a->ai_socktype, a->ai_protocol, {bytes, bytes + a->ai_addrlen}});
  }
  return out;
}

}  // namespace zivra::platform
