// The built program under test: started with its own home, configuration
// and run-time folders (a Session), a stand-in browser first on the search
// path, and what that browser was asked to open read back (awaitBrowser,
// readLaunch, launchOf). For the tests that run the real program; Linux only.
//
// A Program is killed when destroyed unless it was waited for. Not for
// concurrent use.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/result.h"
#include "temp_dir.h"

namespace zivra::testing {

// The built program, run with its own home, configuration and run-time
// folders, a search path of our choosing and no display unless given.
class Program {
 public:
  Program(const std::vector<std::string>& args, std::map<std::string, std::string> env,
          const std::string& outputFile, const std::string& program = ZIVRA_PROGRAM) {
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw Failure("cannot start the program");
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Waits for the end; the exit code, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// One user's session: a home with its configuration and run-time folders, a
// folder of programs holding the stand-in browser as "msedge", and an empty
// one for a machine without any browser.
struct Session {
  Session() {
    for (const char* d : {"cfg", "run", "bin", "nobin"}) std::filesystem::create_directories(dir.file(d));
    std::filesystem::permissions(dir.file("run"), std::filesystem::perms::owner_all);
    std::filesystem::copy_file(std::string(ZIVRA_SOURCE_DIR) + "/tests/support/fake_browser.sh", dir.file("bin/msedge"));
    std::filesystem::permissions(dir.file("bin/msedge"), std::filesystem::perms::owner_all);
  }
  // The stand-in records into `argsFile`; `display` empty means none.
  std::map<std::string, std::string> env(bool withBrowser, const std::string& argsFile,
                                         const std::string& display = "") const {
    std::map<std::string, std::string> e{
        {"HOME", dir.file("")},
        {"XDG_CONFIG_HOME", dir.file("cfg")},
        {"XDG_RUNTIME_DIR", dir.file("run")},
        {"PATH", withBrowser ? dir.file("bin") : dir.file("nobin")},
        {"ZIVRA_FAKE_BROWSER_ARGS", argsFile},
    };
    if (!display.empty()) e["DISPLAY"] = display;
    return e;
  }
  std::string log() const { return fileText(dir.file("cfg/Zivra/startup.log")); }

  TempDir dir{"zivra-ui"};
};

// What the stand-in browser recorded: its process id, then its arguments.
struct BrowserRun {
  pid_t pid = 0;
  std::vector<std::string> args;
  std::string address;  // from --app=
};

inline BrowserRun awaitBrowser(const std::string& argsFile) {
  // Bounded so that a program that never starts the browser fails the test.
  for (int i = 0; i < 600 && !std::filesystem::exists(argsFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  BrowserRun run;
  std::istringstream lines(fileText(argsFile));
  std::string line;
  if (!std::getline(lines, line)) throw Failure("the browser was not started");
  run.pid = std::stoi(line);
  while (std::getline(lines, line)) run.args.push_back(line);
  if (!run.args.empty() && run.args[0].starts_with("--app=")) run.address = run.args[0].substr(6);
  return run;
}

inline int portOf(const std::string& address) {
  const auto colon = address.rfind(':');
  return std::stoi(address.substr(colon + 1));
}

// Trades a launch key at the server on `port` for its session key, as the
// page does first; empty when the server refuses.
inline std::string tradeLaunchKey(int port, const std::string& launchKey) {
  httplib::Client c("127.0.0.1", port);
  auto res = c.Post("/session", {{"X-Zivra-Key", launchKey}}, "", "text/plain");
  if (!res || res->status != 200) return "";
  const std::string& body = res->body;  // {"key":"..."}
  const auto from = body.find(":\"") + 2;
  return body.substr(from, body.find('"', from) - from);
}

// What the browser's launch page leads to, and the session key it buys.
struct Launch {
  std::string pageFile;   // the file behind the browser's file:// address
  std::string address;    // http://127.0.0.1:PORT/#k=LAUNCHKEY
  std::string launchKey;
  int port = 0;
  std::string key;        // the session key, once traded
  httplib::Headers headers() const { return {{"X-Zivra-Key", key}}; }
};

// Reads the launch page without trading its key.
inline Launch readLaunch(const BrowserRun& run) {
  Launch l;
  if (!run.address.starts_with("file://")) throw Failure("not a launch page: " + run.address);
  l.pageFile = run.address.substr(7);  // the test folders need no percent-decoding
  const std::string page = fileText(l.pageFile);
  const auto from = page.find("url=") + 4;
  l.address = page.substr(from, page.find('"', from) - from);
  const auto fragment = l.address.find("/#k=");
  if (fragment == std::string::npos) throw Failure("no launch key in " + l.address);
  l.launchKey = l.address.substr(fragment + 4);
  l.port = portOf(l.address.substr(0, fragment));
  return l;
}

// Reads the launch page and trades its key, as the page does when it starts.
inline Launch launchOf(const BrowserRun& run) {
  Launch l = readLaunch(run);
  l.key = tradeLaunchKey(l.port, l.launchKey);
  if (l.key.empty()) throw Failure("the launch key was refused");
  return l;
}

}  // namespace zivra::testing
