// What a vault save and open cost as the history grows, each printed beside
// its floor measured in the same run ("floor_ms", and "x_floor" the ratio):
// for a save, sealing the same inner text with AES-GCM and writing and
// flushing it; for a start (the open and the chat list), timed in a fresh
// process as a starting program meets it, the same file read, its members
// found by a scan, the one PBKDF2 derivation with the program's iteration
// count and the sealed text opened (bench/helpers/vault_open_probe.cpp does
// either in a process of its own). An open also reports the memory it leaves
// and its peak, per stored message, and the peak resident set of the fresh
// process beside the floor's; the same probe gives the resident set of a
// started program at rest and after a few sends, and the time and memory of
// the newest page of a long chat, cold and once in memory. A
// change (one message added, recorded in the journal) is timed against
// sealing, appending and flushing the same record's bytes, and reports the
// process's resident set once the changes are done.
//
// The vaults are shaped like a long-used account: chats of 500 messages with
// short Russian and Latin texts, every 25th message a file with its key, and
// a few dozen sessions each holding skipped message keys.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "floor.h"
#include "platform/platform.h"
#include "sample_history.h"
#include "vault/journal.h"
#include "vault/store.h"

namespace zivra {
namespace {

constexpr const char* kPassword = "пароль для замера";

Vault makeVault(int messages, int perChat = 500) {
  Vault v;
  v.Server = "https://chat.example.test/";
  v.Login = "bench_user";
  v.UID = "u_bench";
  v.Token = toB64(Bytes(32, 3));
  v.Device = 2;
  v.Keys = generateDeviceKeys(12345, 678);
  for (int i = 0; i < 50; ++i) v.OTKs[2 * i + 1] = Bytes(32, std::uint8_t(i));
  for (int s = 0; s < 40; ++s) {
    SessionState st;
    st.SessionID = "s_" + toB64(Bytes(9, std::uint8_t(s)));
    st.PeerUID = "u_peer" + itoa(s);
    st.PeerDevice = 1 + s % 3;
    st.RootKey = st.SendChain = st.RecvChain = st.DhSelfPriv = st.DhSelfPub = st.DhPeerPub = Bytes(32, 5);
    for (int k = 0; k < 50; ++k) st.Skipped.push_back({st.DhPeerPub, k, Bytes(32, std::uint8_t(k))});
    v.putSession(st);
  }
  addHistory(v, messages, perChat);
  return v;
}

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vaultbenchXXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw Failure("cannot create a temporary folder");
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

std::shared_ptr<Store> storeWith(const TempFolder& tmp, int messages, int perChat = 500) {
  auto store = NewVault((tmp.path / "state.bin").string(), kPassword);
  if (!store) throw Failure(store.error().text);
  Vault v = makeVault(messages, perChat);
  (void)(*store)->Do([&](Vault& in) {
    in = std::move(v);
    return Status{};
  });
  return *store;
}

void setBytes(benchmark::State& state, std::size_t bytes) {
  state.counters["json_bytes"] = double(bytes);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

void BM_VaultToJSON(benchmark::State& state) {
  Vault v = makeVault(int(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) size = vaultToJSON(v).size();
  setBytes(state, size);
}

void BM_VaultFromJSON(benchmark::State& state) {
  std::string text = vaultToJSON(makeVault(int(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(vaultFromJSON(text));
  setBytes(state, text.size());
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Times the operation and its floor back to back in every iteration, so both
// see the same machine load; the benchmark's own time is the operation's,
// the floor and the ratio are counters beside it. What op returns lives to
// the end of the iteration, so taking an opened vault apart is not timed.
template <class Op, class Floor>
void timeAgainstFloor(benchmark::State& state, Op op, Floor floor) {
  double opTotal = 0, floorTotal = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    const auto result = op();
    const double opSeconds = secondsSince(t);
    if (!result) return state.SkipWithError("operation failed");
    t = Clock::now();
    if (!floor()) return state.SkipWithError("floor failed");
    floorTotal += secondsSince(t);
    opTotal += opSeconds;
    state.SetIterationTime(opSeconds);
  }
  state.counters["floor_ms"] = floorTotal * 1000 / double(state.iterations());
  state.counters["x_floor"] = opTotal / floorTotal;
}

bool writeDurably(const std::string& file, const Bytes& bytes) {
  int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Save, against its floor: sealing the same inner text with AES-GCM and
// writing and flushing the sealed bytes.
void BM_Save(benchmark::State& state) {
  TempFolder tmp;
  auto store = storeWith(tmp, int(state.range(0)));
  Bytes plain;
  store->View([&](const Vault& v) { plain = bytesOf(vaultToJSON(v)); });
  Bytes key = random(32);
  std::string floorFile = (tmp.path / "floor.bin").string();
  timeAgainstFloor(
      state, [&] { return store->Save(); },
      [&] {
        auto sealed = aesSeal(key, plain, {});
        return sealed && writeDurably(floorFile, *sealed);
      });
  setBytes(state, plain.size());
}

// Idle memory after a few changes: what the process holds with the store
// open and nothing going on, in MB.
double residentMB();

// One change, a message of ours added to a chat that holds the whole
// history, against its floor: the very record bytes the change writes (the
// small members and that one message), sealed with AES-GCM under a reused
// context, appended and flushed. BM_Change says what it touched, as the
// program's sends and polls do; BM_ChangeCompared does not, so its record is
// found by comparing every message with what the disk holds.
void changeAgainstFloor(benchmark::State& state, bool declared) {
  TempFolder tmp;
  const int messages = int(state.range(0));
  auto store = storeWith(tmp, messages, messages);
  (void)store->Save();
  std::string conv;
  JournalRecord rec;
  store->View([&](const Vault& v) {
    conv = v.Chats.begin()->first;
    Vault& small = rec.changed;  // what every record repeats
    small.Server = v.Server, small.Login = v.Login, small.UID = v.UID, small.Token = v.Token;
    small.Device = v.Device, small.Keys = v.Keys, small.SyncCursor = v.SyncCursor, small.Held = v.Held;
    small.OwnKeys = v.OwnKeys, small.OwnDevices = v.OwnDevices, small.OwnDeviceAt = v.OwnDeviceAt;
  });
  std::int64_t seq = 1 << 30;
  auto next = [&] {
    return Message{.Seq = ++seq, .Mine = true, .Kind = "text", .Body = "привет, как дела?", .CreatedAt = nowMs(),
                   .ClientID = "0123456789abcdef0123456789abcdef", .Unconfirmed = true};
  };
  Chat part;
  store->View([&](const Vault& v) {
    const Chat& c = v.Chats.at(conv);
    part.Conv = c.Conv, part.PeerUID = c.PeerUID, part.UpdatedAt = c.UpdatedAt;
  });
  part.Messages.push_back(next());
  rec.changed.Chats.emplace(conv, part);
  rec.keptMessages.emplace_back(conv, messages);
  const Bytes plain = encodeRecord(rec);
  const std::string floorFile = (tmp.path / "floor.bin").string();
  const int floorFd = ::open(floorFile.c_str(), O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0600);
  bench::RawPrims raw;
  bench::Key32 key{};
  Bytes sealed;
  malloc_trim(0);
  const double before = residentMB();
  timeAgainstFloor(
      state,
      [&] {
        Message m = next();
        if (declared) {
          return store->Do([&](Vault& v, Touched& touched) {
            Chat& c = v.Chats.at(conv);
            touched.chat(conv, c.Messages.size());
            c.Messages.push_back(std::move(m));
            return Status{};
          });
        }
        return store->Do([&](Vault& v) {
          v.Chats.at(conv).Messages.push_back(std::move(m));
          return Status{};
        });
      },
      [&] {
        raw.seal(key, plain, {}, sealed);
        return ::write(floorFd, sealed.data(), sealed.size()) == ssize_t(sealed.size()) && ::fdatasync(floorFd) == 0;
      });
  ::close(floorFd);
  state.counters["record_B"] = double(plain.size());
  malloc_trim(0);
  state.counters["idle_RSS_MB"] = residentMB();
  state.counters["RSS_before_MB"] = before;
  state.counters["file_MB"] = double(std::filesystem::file_size(store->path())) / (1 << 20);
}

void BM_Change(benchmark::State& state) { changeAgainstFloor(state, true); }
void BM_ChangeCompared(benchmark::State& state) { changeAgainstFloor(state, false); }

// A figure of this process from /proc/self/status, in bytes.
double statusBytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) * 1024;
  }
  return 0;
}

double residentMB() { return statusBytes("VmRSS:") / (1 << 20); }

struct OpenMemory {
  double kept = 0;  // anonymous memory the open left, the store included
  double peak = 0;  // the most the process held above its start during the open
};

// Measured in a child process whose free heap was first handed back, so what
// earlier iterations left behind cannot hide the open's own cost.
OpenMemory measureOpen(const std::string& path) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak count
    const double anon = statusBytes("RssAnon:"), rss = statusBytes("VmRSS:");
    auto opened = OpenVault(path, kPassword);
    OpenMemory m{statusBytes("RssAnon:") - anon, statusBytes("VmHWM:") - rss};
    if (!opened || ::write(out[1], &m, sizeof m) != ssize_t(sizeof m)) _exit(1);
    _exit(0);
  }
  ::close(out[1]);
  OpenMemory m;
  if (child < 0 || ::read(out[0], &m, sizeof m) != ssize_t(sizeof m)) m = {};
  ::close(out[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return m;
}

// One run of the probe beside this benchmark: its wall time from start to
// end, and the figures it printed (its peak resident set in kB first);
// seconds < 0 when it failed.
struct ProbeRun {
  double seconds = -1;
  std::vector<double> figures;
  double peakRSS() const { return figures.empty() ? 0 : figures[0] * 1024; }
};

ProbeRun runProbe(const char* mode, const std::string& path) {
  static const std::string probe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vault_open_probe").string();
  std::string args[] = {probe, mode, path, kPassword};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string printed;
  char buffer[64];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return {};
  const double seconds = secondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || printed.empty()) return {};
  ProbeRun run{seconds, {}};
  std::istringstream figures(printed);
  for (double x; figures >> x;) run.figures.push_back(x);
  return run;
}

// A vault of `messages` in chats of perChat, closed so that the probe may
// take its lock; its inner text's size in textSize.
std::string closedVault(const TempFolder& tmp, int messages, int perChat, std::size_t& textSize) {
  auto store = storeWith(tmp, messages, perChat);
  store->View([&](const Vault& v) { textSize = vaultToJSON(v).size(); });
  return store->path();
}

// A start (the open and the chat list), against the open's floor, each in a
// fresh process and alternating, so both see the same machine load and the
// same file in the page cache.
void BM_Open(benchmark::State& state) {
  TempFolder tmp;
  std::size_t textSize = 0;
  const std::string path = closedVault(tmp, int(state.range(0)), 500, textSize);
  double opTotal = 0, floorTotal = 0, opPeak = 0, floorPeak = 0;
  for (auto _ : state) {
    const ProbeRun open = runProbe("open", path);
    const ProbeRun floor = runProbe("floor", path);
    if (open.seconds < 0) return state.SkipWithError("the open failed");
    if (floor.seconds < 0) return state.SkipWithError("the floor failed");
    opTotal += open.seconds, floorTotal += floor.seconds;
    opPeak = std::max(opPeak, open.peakRSS()), floorPeak = std::max(floorPeak, floor.peakRSS());
    state.SetIterationTime(open.seconds);
  }
  state.counters["floor_ms"] = floorTotal * 1000 / double(state.iterations());
  state.counters["x_floor"] = opTotal / floorTotal;
  state.counters["peak_MB"] = opPeak / (1 << 20);
  state.counters["floor_peak_MB"] = floorPeak / (1 << 20);
  setBytes(state, textSize);
  OpenMemory m = measureOpen(path);
  state.counters["kept_B_per_msg"] = m.kept / double(state.range(0));
  state.counters["peak_B_per_msg"] = m.peak / double(state.range(0));
}

// What a started program holds with nothing going on, and after twenty
// sends to five chats, beside the floor's process once it holds nothing
// (the libraries' own share of any process).
void BM_Idle(benchmark::State& state) {
  TempFolder tmp;
  std::size_t textSize = 0;
  const std::string path = closedVault(tmp, int(state.range(0)), 500, textSize);
  ProbeRun idle, floor;
  for (auto _ : state) {
    idle = runProbe("idle", path);
    floor = runProbe("floor", path);
    if (idle.figures.size() != 3) return state.SkipWithError("the probe failed");
    if (floor.figures.size() != 2) return state.SkipWithError("the floor failed");
    state.SetIterationTime(idle.seconds);
  }
  state.counters["idle_MB"] = idle.figures[1] / 1024;
  state.counters["after_sends_MB"] = idle.figures[2] / 1024;
  state.counters["floor_idle_MB"] = floor.figures[1] / 1024;
  state.counters["peak_MB"] = idle.figures[0] / 1024;
  state.counters["file_MB"] = double(std::filesystem::file_size(path)) / (1 << 20);
}

// The newest page of a chat of state.range(0) messages, in a started
// program: the first reading as the user meets it, against the same reading
// once the chat is in memory; with the memory the first one left and the
// most it held on the way.
void BM_FirstPage(benchmark::State& state) {
  TempFolder tmp;
  std::size_t textSize = 0;
  const int messages = int(state.range(0));
  const std::string path = closedVault(tmp, messages, messages, textSize);
  double first = 0, again = 0, kept = 0, peak = 0;
  for (auto _ : state) {
    const ProbeRun run = runProbe("page", path);
    if (run.figures.size() != 5) return state.SkipWithError("the probe failed");
    first += run.figures[1], again += run.figures[2];
    kept = std::max(kept, run.figures[3]), peak = std::max(peak, run.figures[4]);
    state.SetIterationTime(run.figures[1] / 1000);
  }
  const double n = double(state.iterations());
  state.counters["page_ms"] = first / n;
  state.counters["floor_ms"] = again / n;
  state.counters["x_floor"] = first / again;
  state.counters["kept_MB"] = kept / 1024;
  state.counters["peak_MB"] = peak / 1024;
}

#define VAULT_SIZES ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_VaultToJSON) VAULT_SIZES;
BENCHMARK(BM_VaultFromJSON) VAULT_SIZES;
BENCHMARK(BM_Change)->Arg(1000)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeCompared)->Arg(1000)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Open)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Idle)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FirstPage)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zivra

BENCHMARK_MAIN();
