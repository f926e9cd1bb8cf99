// A loopback TCP server that answers every connection with the same raw
// bytes, or with nothing at all, for answers no HTTP library would give: a
// body cut short, a server that stalls in the middle of a request.
//
// Each connection's request header is read (up to its blank line), then the
// reply is written; what follows depends on `After`: the connection is
// closed; or held open and silent until the server is destroyed; or kept
// alive and every further request on it answered the same way (Serve); or
// its next request is read and the connection closed without an answer
// (DropNext), as a server does whose idle time-out fires just as a client
// reuses the connection. The requests need no body: GETs.
//
// Thread-safety: connections() may be called from any thread while the
// server's own thread serves. The destructor stops the server and closes every
// connection it holds.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zivra::testing {

class RawServer {
 public:
  enum class After { Close, Hold, Serve, DropNext };

  explicit RawServer(std::string reply, After after = After::Close);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // "http://127.0.0.1:PORT", without a trailing "/".
  std::string url() const { return url_; }
  // How many connections were accepted so far.
  int connections() const { return connections_; }

 private:
  void serve();
  void answer(int fd);
  bool readRequest(int fd);
  void reply(int fd);

  const std::string reply_;
  const After after_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe: a byte on it ends serve()
  std::string url_;
  std::atomic<int> connections_{0};
  std::vector<int> held_;  // only touched by the server's thread, then the destructor
  std::thread thread_;
};

}  // namespace zivra::testing
