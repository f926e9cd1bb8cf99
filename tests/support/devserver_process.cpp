#include "devserver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "result.h"

extern char** environ;

namespace zivra {
namespace {

constexpr int kReadyWaitMs = 30000;
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr std::string_view kReadyPrefix = "listening on ";

class FileActions {
 public:
  FileActions() {
    if (posix_spawn_file_actions_init(&actions_) != 0) throw Failure("posix_spawn_file_actions_init failed");
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::string program() {
  std::string path = ZIVRA_DEVSERVER;
  if (path.empty()) throw Failure("zivra-devserver was not built");
  return path;
}

}  // namespace

DevServerProcess::DevServerProcess(std::vector<std::string> extraArgs) {
  std::vector<std::string> args = {program(), "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw Failure(std::string("pipe2: ") + std::strerror(errno));
  FileActions actions;
  // dup2 clears close-on-exec on the copy, so only stdout survives in the child.
  if (posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO) != 0) {
    close(fds[0]);
    close(fds[1]);
    throw Failure("posix_spawn_file_actions_adddup2 failed");
  }
  int rc = posix_spawn(&pid_, argv[0], actions.get(), nullptr, argv.data(), environ);
  close(fds[1]);
  out_ = fds[0];
  if (rc != 0) {
    close(out_);
    out_ = -1;
    pid_ = -1;
    throw Failure(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  }
  try {
    readReadyLine();
  } catch (...) {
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
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (!killed && std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        killed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
  return status_;
}

}  // namespace zivra
