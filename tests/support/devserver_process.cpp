/*
 * Runs the dev server as a child process listening on an OS-chosen loopback port, and learns its
 * URL and port from the first line it prints on stdout. The constructor forks and execs, then
 * blocks in readReadyLine until that line arrives or 30 seconds pass. stop and the destructor
 * share reap, which signals the child, waits for it and keeps its wait status.
 */
#include "devserver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/result.h"

extern char** environ;

namespace zivra {
namespace {

constexpr int kReadyWaitMs = 30000;
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr std::string_view kReadyPrefix = "listening on ";

std::string program() {
  std::string path = ZIVRA_DEVSERVER;
  if (path.empty()) throw Failure("zivra-devserver was not built");
  return path;
}

}  // namespace

DevServerProcess::DevServerProcess(std::vector<std::string> extraArgs) {
  // Port 0 lets the OS pick a free port, which the ready line then reports.
  std::vector<std::string> args = {program(), "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC keeps both ends out of the exec'd server; only the dup2 copy on stdout, which has no
  // close-on-exec flag, stays open there.
  if (pipe2(fds, O_CLOEXEC) != 0) throw Failure(std::string("pipe2: ") + std::strerror(errno));
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec. The server is told to stop
    // when this test process dies, so a crashed test leaves no server behind
    // holding its output pipes open.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  // Closing the write end here lets read see end-of-file once the server exits. It also runs when
  // fork failed, so errno is saved before closing.
  close(fds[1]);
  out_ = fds[0];
  if (pid_ < 0) {
    int err = errno;
    close(out_);
    out_ = -1;
    throw Failure(std::string("cannot start ") + argv[0] + ": " + std::strerror(err));
  }
  try {
    readReadyLine();
  } catch (...) {
    // A server that never got ready is killed outright rather than given the grace period.
    reap(true);
    throw;
  }
}

DevServerProcess::~DevServerProcess() { reap(false); }

int DevServerProcess::stop() { return reap(false); }

void DevServerProcess::readReadyLine() {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyWaitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw Failure("zivra-devserver did not report ready: " + line);
    pollfd p{out_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(std::string("poll: ") + std::strerror(errno));
    // A poll timeout only loops back so the deadline check above can throw.
    if (n == 0) continue;
    char c;
    ssize_t got = read(out_, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw Failure("zivra-devserver ended before it was ready: " + line);
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.starts_with(kReadyPrefix)) throw Failure("unexpected first line from zivra-devserver: " + line);
  url_ = line.substr(kReadyPrefix.size());
  auto colon = url_.rfind(':');
  if (colon == std::string::npos) throw Failure("no port in " + url_);
  port_ = std::stoi(url_.substr(colon + 1));
}

int DevServerProcess::reap(bool force) {
  if (pid_ > 0) {
    kill(pid_, force ? SIGKILL : SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    bool killed = force;
    for (;;) {
      pid_t r = waitpid(pid_, &status_, WNOHANG);
      // Waiting ends once the child is reaped or waitpid fails with anything but EINTR. If SIGTERM
      // is ignored past the grace period, SIGKILL follows.
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (!killed && std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        killed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Clearing pid_ makes later calls skip the kill and just return the stored raw wait status.
    pid_ = -1;
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
  return status_;
}

}  // namespace zivra
