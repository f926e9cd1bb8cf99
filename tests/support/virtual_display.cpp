#include "virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/platform.h"

extern char** environ;

namespace zivra::testing {

VirtualDisplay* VirtualDisplay::shared() {
  static VirtualDisplay server;
  return server.display_.empty() ? nullptr : &server;
}

VirtualDisplay::VirtualDisplay() {
  if (platform::findOnPath("Xvfb").empty()) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  // The server's lifeline: a pipe whose writing end only this process holds.
  // The kernel closes it when the process has ended, every thread with it;
  // the shell then ends the server. Ending it from a destructor instead would
  // race the toolkit's threads, which exit(1) when their display goes.
  int life[2];
  if (::pipe2(life, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  const std::string server = "Xvfb -displayfd " + std::to_string(fds[1]) +
                             " -screen 0 1280x1000x24 -nolisten tcp </dev/null & read _; kill $!";
  std::vector<std::string> args{"sh", "-c", server};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, life[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (::posix_spawnp(&pid_, "sh", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(life[0]);
  if (pid_ <= 0) ::close(life[1]);  // otherwise held open for the life of the process
  // Xvfb writes the display number it took once it is ready.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (pid_ > 0 && ::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) return;
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
}

}  // namespace zivra::testing
