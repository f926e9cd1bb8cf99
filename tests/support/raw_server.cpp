/*
 * Runs one loopback listener on a background thread. serve() waits on the listener and the wake
 * pipe, counts each accepted connection and passes it to answer(). answer() reads a request
 * header, sends the fixed reply and then acts by After. Connections are handled one at a time, so
 * a Serve connection keeps later ones waiting in the backlog until it ends.
 */
#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zivra::testing {

RawServer::RawServer(std::string reply, After after) : reply_(std::move(reply)), after_(after) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The pipe is made before the thread starts, so the destructor can always wake serve(), even
  // before any connection arrives.
  if (listener_ < 0 || ::pipe(wake_) != 0) throw std::runtime_error("raw server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname below reads back the one it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw server: bind");
  }
  url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  // A byte on the pipe ends serve(). Joining before closing keeps the thread off descriptors that
  // are being closed. A thread still inside answer() returns once a read sees a second of silence.
  const char stop = 1;
  (void)!::write(wake_[1], &stop, 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void RawServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    answer(fd);
  }
}

// The client sends its whole header at once; a second's wait is plenty.
// False when the connection ended or stayed silent.
bool RawServer::readRequest(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    request.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void RawServer::reply(int fd) {
  std::size_t sent = 0;
  while (sent < reply_.size()) {
    // MSG_NOSIGNAL makes a send to a peer that already closed fail, instead of raising SIGPIPE in
    // the test process.
    const ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

void RawServer::answer(int fd) {
  readRequest(fd);
  reply(fd);
  switch (after_) {
    // Held descriptors stay open and silent until the destructor closes them.
    case After::Hold: held_.push_back(fd); return;
    case After::Serve:
      while (readRequest(fd)) reply(fd);
      break;
    case After::DropNext: readRequest(fd); break;
    case After::Close: break;
  }
  ::close(fd);
}

}  // namespace zivra::testing
