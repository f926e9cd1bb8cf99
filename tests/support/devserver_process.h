// DevServerProcess starts the built zivra-devserver as a child process for
// integration tests and stops it again.
//
// The constructor spawns the program with "--listen 127.0.0.1:0" followed by
// any extra arguments, waits for its "listening on URL" line and keeps the URL.
// It throws zivra::Failure when the program cannot be started or ends before
// it is ready. The destructor sends SIGTERM, escalates to SIGKILL if the child
// lingers, and reaps it, so no test leaves a server behind.
//
// The child's standard error is inherited, so server diagnostics show in the
// test log. The child also gets SIGTERM when the thread that started it ends
// (normally the test's main thread, or the whole process when it crashes),
// so start servers from a thread that outlives them. One object owns one child; it is neither copyable nor movable.
// Objects are independent, but a single object is not meant for concurrent use.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.h"  // Failure, thrown when the server cannot be started

namespace zivra {

class DevServerProcess {
 public:
  explicit DevServerProcess(std::vector<std::string> extraArgs = {});
  ~DevServerProcess();

  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // The base address from the ready line, e.g. "http://127.0.0.1:40123".
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Sends SIGTERM and waits for the end; returns the wait status as waitpid
  // reports it. Calling it again returns the same status.
  int stop();

 private:
  void readReadyLine();
  int reap(bool force);

  pid_t pid_ = -1;
  int out_ = -1;  // read end of the child's standard output
  int status_ = 0;
  std::string url_;
  int port_ = 0;
};

}  // namespace zivra
