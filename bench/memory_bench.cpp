// What the real program holds in memory while it sits idle in browser mode
// with its vault unlocked: resident set (VmRSS) and anonymous memory (from
// smaps_rollup), for vaults of 10k and 100k messages (chats of 500) beside
// the same program on an empty vault as the floor, and the anonymous memory each stored message
// costs over that floor.
//
// Each run starts the built program beside this one (the build folder) with
// a stand-in browser that only records its address, unlocks the vault
// through the page's own call, lets the sync engine poll once against an
// address where no server listens, and reads the figures. DISPLAY is set, as
// on any desktop, to a display nobody serves: browser mode must not need one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "sample_history.h"
#include "vault/store.h"

namespace zivra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "пароль для замера";

// Stands in for the browser: records its process id and arguments, then
// stays open as an application window does.
constexpr const char* kFakeBrowser = R"(#!/bin/sh
PATH=/usr/bin:/bin
{ echo "$$"; printf '%s\n' "$@"; } > "$ZIVRA_FAKE_BROWSER_ARGS.tmp" && mv "$ZIVRA_FAKE_BROWSER_ARGS.tmp" "$ZIVRA_FAKE_BROWSER_ARGS"
exec sleep 100000
)";

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Chats of 500 messages with short Russian and Latin texts, every 25th a file.
Vault vaultWith(int messages) {
  Vault v;
  // Nothing listens there: the sync engine's polls fail at once and change nothing.
  v.Server = "http://127.0.0.1:9";
  v.Login = "bench_user";
  v.UID = "u_bench";
  v.Token = toB64(Bytes(32, 3));
  v.Device = 2;
  v.Keys = generateDeviceKeys(12345, 678);
  addHistory(v, messages);
  return v;
}

// A home for one run of the program: configuration, run-time folder, the
// stand-in browser as "msedge", and the vault.
class Home {
 public:
  explicit Home(int messages) {
    std::string tmpl = (fs::temp_directory_path() / "zivra-memXXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw Failure("cannot create a temporary folder");
    root_ = tmpl;
    for (const char* d : {"cfg", "run", "bin"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    std::ofstream(root_ / "bin/msedge") << kFakeBrowser;
    fs::permissions(root_ / "bin/msedge", fs::perms::owner_all);
    auto store = NewVault(vault(), kPassword);
    if (!store) throw Failure(store.error().text);
    Vault v = vaultWith(messages);
    Status saved = (*store)->Do([&](Vault& in) {
      in = std::move(v);
      return Status{};
    });
    if (!saved) throw Failure(saved.error().text);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string vault() const { return (root_ / "state.bin").string(); }
  std::string browserArgs() const { return (root_ / "browser.args").string(); }
  std::vector<std::string> env() const {
    return {"HOME=" + root_.string(),
            "XDG_CONFIG_HOME=" + (root_ / "cfg").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin",
            "ZIVRA_FAKE_BROWSER_ARGS=" + browserArgs(),
            "DISPLAY=:4321"};
  }

 private:
  fs::path root_;
};

// The built program, which lives beside this benchmark.
std::string programPath() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "zivra").string();
}

pid_t spawnWith(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  for (auto& s : e) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw Failure("cannot start " + args[0]);
  return pid;
}

// The stand-in's record: its process id, then --app=ADDRESS and the rest.
struct Browser {
  pid_t pid = 0;
  std::string address;
};

Browser awaitBrowser(const std::string& argsFile) {
  for (int i = 0; i < 600 && !fs::exists(argsFile); ++i) std::this_thread::sleep_for(50ms);
  std::istringstream lines(readText(argsFile));
  Browser b;
  std::string line;
  if (!std::getline(lines, line)) throw Failure("the browser was not started");
  b.pid = std::stoi(line);
  if (std::getline(lines, line) && line.starts_with("--app=")) b.address = line.substr(6);
  return b;
}

// Trades the launch page's key for the session key and unlocks the vault
// with it, as the page does.
void unlock(const Browser& browser) {
  if (!browser.address.starts_with("file://")) throw Failure("not a launch page: " + browser.address);
  const std::string page = readText(browser.address.substr(7));
  const auto from = page.find("url=") + 4;
  const std::string launch = page.substr(from, page.find('"', from) - from);
  const std::string origin = launch.substr(0, launch.find("/#k="));
  httplib::Client client(origin);
  auto traded = client.Post("/session", {{"X-Zivra-Key", launch.substr(origin.size() + 4)}}, "", "text/plain");
  if (!traded || traded->status != 200) throw Failure("the launch key was refused");
  client.set_default_headers({{"X-Zivra-Key", nlohmann::json::parse(traded->body).at("key").get<std::string>()}});
  client.set_read_timeout(60, 0);
  const nlohmann::json call = {{"method", "unlockVault"}, {"args", {kPassword}}};
  auto answer = client.Post("/rpc", call.dump(), "application/json");
  if (!answer || !nlohmann::json::parse(answer->body).value("ok", false)) {
    throw Failure("unlock failed: " + (answer ? answer->body : std::string("no answer")));
  }
}

// A "Name:   123 kB" line of a /proc file, in kB.
double procField(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + name.size() + 2));
}

struct Idle {
  double rssKB = 0;
  double anonKB = 0;
};

Idle measureIdle(int messages) {
  Home home(messages);
  const pid_t program = spawnWith({programPath(), "--state", home.vault(), "-window=browser"}, home.env());
  const Browser browser = awaitBrowser(home.browserArgs());
  unlock(browser);
  std::this_thread::sleep_for(3s);  // past the sync engine's first polls
  const std::string proc = "/proc/" + std::to_string(program);
  Idle idle{procField("\n" + readText(proc + "/status"), "VmRSS"),
            procField("\n" + readText(proc + "/smaps_rollup"), "Anonymous")};
  ::kill(browser.pid, SIGTERM);  // the user closes the window: the program ends
  ::waitpid(program, nullptr, 0);
  return idle;
}

void report(benchmark::State& state, const Idle& idle) {
  state.counters["rss_MB"] = idle.rssKB / 1024;
  state.counters["anon_MB"] = idle.anonKB / 1024;
}

// The floor: the same program, unlocked on a vault without messages.
void BM_IdleBrowserModeEmptyVault(benchmark::State& state) {
  Idle idle;
  for (auto _ : state) idle = measureIdle(0);
  report(state, idle);
}

void BM_IdleBrowserModeMessages(benchmark::State& state) {
  const int messages = int(state.range(0));
  Idle idle, floor;
  for (auto _ : state) {
    idle = measureIdle(messages);
    floor = measureIdle(0);
  }
  report(state, idle);
  state.counters["floor_rss_MB"] = floor.rssKB / 1024;
  state.counters["anon_B_per_msg"] = (idle.anonKB - floor.anonKB) * 1024 / messages;
}

BENCHMARK(BM_IdleBrowserModeEmptyVault)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleBrowserModeMessages)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zivra

BENCHMARK_MAIN();
