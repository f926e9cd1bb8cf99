// A long delivery run on a bad network, outside the test command
// (scripts/soak-delivery.sh starts it):
//
//   delivery_soak [--minutes M] [--seed S] [--kills K]
//   delivery_soak --catch-up VAULT     (its own child: see below)
//
// The dev server runs as a real process behind a FaultProxy that drops,
// resets, truncates, delays or loses the answer of 15% of requests. Two
// installs, A and B, chat for M minutes, each sending texts with unique
// bodies at random intervals: a send the page leaves unconfirmed is sent
// again with `resend` until confirmed, one that failed outright is typed anew
// as a user would (a new message). Meanwhile A also writes to a third account,
// C, whose receiving program is a child process (this program with
// --catch-up over C's vault) killed with SIGKILL K times at random moments;
// after the run C catches up once more, uninterrupted.
//
// At the end it prints, per direction, what the sender was told (sent,
// unconfirmed then confirmed, failed) and what the receiver shows against it
// (lost, duplicated, undecryptable, failed yet shown), and the proxy's
// counters; it exits 1 when any of those faults happened, 2 when the run
// itself could not be set up.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/quicklogin.h"
#include "devserver_process.h"
#include "fault_proxy.h"
#include "temp_dir.h"

extern char** environ;

namespace zivra::soak {
namespace {

using nlohmann::json;
using testing::FaultProxy;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse";

json dataOrNull(const std::string& envelope) {
  const json answer = json::parse(envelope, nullptr, false);
  if (answer.is_discarded() || !answer.value("ok", false)) return nullptr;
  return answer.contains("data") ? answer["data"] : json::object();
}

std::string errorText(const std::string& envelope) {
  const json answer = json::parse(envelope, nullptr, false);
  return answer.is_discarded() ? envelope : answer.value("error", "");
}

// ---- The catch-up child ----

// Resumes the sign-in C's vault keeps and lets its engine run until killed.
int catchUp(const std::string& vault) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the run
  Bridge bridge(vault);
  if (auto resumed = resumeSignIn(bridge); !resumed) {
    std::fprintf(stderr, "catch-up: %s\n", resumed.error().text.c_str());
    return 3;
  }
  for (;;) pause();
}

// ---- One install ----

struct Install {
  std::string name, login, vault;
  std::unique_ptr<Bridge> bridge;

  std::string call(const std::string& method, const std::vector<std::string>& args) {
    return bridge->call(method, args);
  }

  // How often each text body from the peer shows in the chat, and the notices.
  void tally(const std::string& conv, std::map<std::string, int>& bodies, int& notices) const {
    bridge->store()->View([&](const Vault& v) {
      for (const auto& [id, chat] : v.Chats) {
        for (const Message& m : chat.Messages) {
          if (m.Kind == "notice") ++notices;
          if (id == conv && !m.Mine && m.Kind == "text") ++bodies[m.Body];
        }
      }
    });
  }
};

// ---- One direction of chat, driven by one thread ----

struct Outgoing {
  std::string body, cid;
  enum State { Sent, Unconfirmed, Confirmed, Failed } state = Sent;
};

struct Direction {
  std::string name;  // "A→B"
  std::string tag;   // "ab": starts its client ids, which are ASCII
  Install* from = nullptr;
  std::string conv;
  std::vector<Outgoing> out;  // only the driving thread touches it until joined

  // What the sender's history says of a message that was not told sent.
  Outgoing::State settle(const std::string& cid) {
    const json history = dataOrNull(from->call("phoneHistory", {conv}));
    if (!history.is_array()) return Outgoing::Unconfirmed;  // cannot tell yet: ask again later
    for (const json& m : history) {
      if (m.value("cid", "") != cid) continue;
      return m.value("unconfirmed", false) ? Outgoing::Unconfirmed : Outgoing::Confirmed;
    }
    return Outgoing::Failed;
  }

  // Sends a new message; one that failed outright is typed again as a new
  // message, a few times at most, as a user would before giving up.
  void send(const std::string& body) {
    std::string text = body;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (sendOnce(text) != Outgoing::Failed) return;
      text = body + " (again " + std::to_string(attempt + 1) + ")";
    }
  }

  Outgoing::State sendOnce(const std::string& body) {
    Outgoing m{body, tag + "-" + std::to_string(out.size()) + "-" + std::to_string(::getpid())};
    const json sent = dataOrNull(from->call("send", {conv, body, m.cid}));
    if (sent.is_null() || sent.value("unconfirmed", false)) {
      m.state = settle(m.cid);
      if (m.state == Outgoing::Confirmed) m.state = Outgoing::Sent;  // filed as sent after all
    }
    out.push_back(m);
    return m.state;
  }

  // Sends again, under the same id, what waits unconfirmed.
  void resendPending() {
    std::vector<std::string> retype;
    for (Outgoing& m : out) {
      if (m.state != Outgoing::Unconfirmed) continue;
      const json sent = dataOrNull(from->call("resend", {conv, m.cid}));
      m.state = !sent.is_null() && !sent.value("unconfirmed", false) ? Outgoing::Confirmed : settle(m.cid);
      if (m.state == Outgoing::Failed) retype.push_back(m.body + " (again)");
    }
    for (const std::string& body : retype) send(body);
  }

  int pending() const {
    int n = 0;
    for (const Outgoing& m : out) n += m.state == Outgoing::Unconfirmed;
    return n;
  }

  // Sends until the deadline at random intervals, retrying what is pending.
  void run(Clock::time_point until, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    int n = 0;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 2000)(random)));
      resendPending();
      send(name + " #" + std::to_string(++n) + " " + std::to_string(random()));
    }
  }
};

// What one receiver shows against what its sender was told.
struct Figures {
  int sent = 0, confirmed = 0, failed = 0, unconfirmed = 0;
  int lost = 0, duplicated = 0, undecryptable = 0, dishonest = 0;

  int faults() const { return lost + duplicated + undecryptable + dishonest + unconfirmed; }
};

Figures figuresOf(const Direction& d, const Install& receiver) {
  std::map<std::string, int> shown;
  Figures f;
  receiver.tally(d.conv, shown, f.undecryptable);
  for (const Outgoing& m : d.out) {
    const int times = shown.contains(m.body) ? shown.at(m.body) : 0;
    switch (m.state) {
      case Outgoing::Sent: ++f.sent; break;
      case Outgoing::Confirmed: ++f.confirmed; break;
      case Outgoing::Failed: ++f.failed; break;
      case Outgoing::Unconfirmed: ++f.unconfirmed; break;
    }
    if ((m.state == Outgoing::Sent || m.state == Outgoing::Confirmed) && times == 0) ++f.lost;
    if (m.state == Outgoing::Failed && times > 0) ++f.dishonest;
  }
  for (const auto& [body, times] : shown) f.duplicated += times > 1 ? times - 1 : 0;
  return f;
}

bool allShown(const Direction& d, const Install& receiver) {
  std::map<std::string, int> shown;
  int notices = 0;
  receiver.tally(d.conv, shown, notices);
  for (const Outgoing& m : d.out) {
    if ((m.state == Outgoing::Sent || m.state == Outgoing::Confirmed) && !shown.contains(m.body)) return false;
  }
  return true;
}

// ---- The killed receiver ----

pid_t spawnCatchUp(const std::string& vault) {
  const std::string self = "/proc/self/exe";
  std::vector<std::string> args{"delivery_soak", "--catch-up", vault};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

struct Kills {
  int done = 0;
  int refusedStarts = 0;  // a catch-up that ended on its own: its vault would not resume
};

// Starts C's receiving program and kills it `count` times, spread evenly
// over the run with a random moment within each share.
Kills killRepeatedly(const std::string& vault, int count, Clock::duration run, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const auto share = std::chrono::duration_cast<std::chrono::milliseconds>(run) / std::max(1, count);
  Kills kills;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = spawnCatchUp(vault);
    if (pid < 0) {
      ++kills.refusedStarts;
      continue;
    }
    const auto wait = std::uniform_int_distribution<long>(share.count() / 4, share.count() * 7 / 4)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ++kills.refusedStarts;
      continue;
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ++kills.done;
  }
  return kills;
}

// ---- The run ----

struct Options {
  double minutes = 30;
  std::uint64_t seed = 0;
  int kills = 200;
};

Install signUp(const std::string& name, const std::string& dir, const std::string& server) {
  static const std::string run = std::to_string(::getpid());
  Install in{name, "soak" + name + run, dir + "/" + name + ".vault", nullptr};
  in.bridge = std::make_unique<Bridge>(in.vault, server);
  const std::string answer = in.call("quickLogin", {in.login, kPassword, "", "register"});
  if (dataOrNull(answer).is_null()) throw Failure("sign-up of " + name + ": " + errorText(answer));
  return in;
}

std::string openChat(Install& from, const Install& to) {
  const json chat = dataOrNull(from.call("startChat", {to.login}));
  if (chat.is_null()) throw Failure("startChat " + from.name + "→" + to.name);
  return chat["conv"];
}

void print(const Direction& d, const Figures& f, const char* receiver) {
  std::printf("%s: told sent %d, unconfirmed then confirmed %d, failed %d, still unconfirmed %d\n",
              d.name.c_str(), f.sent, f.confirmed, f.failed, f.unconfirmed);
  std::printf("  at %s: lost %d, duplicated %d, undecryptable %d, failed yet shown %d\n", receiver, f.lost,
              f.duplicated, f.undecryptable, f.dishonest);
}

int soak(const Options& o) {
  const auto runFor = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.minutes * 60));
  std::printf("delivery soak: %.1f min, seed %llu, %d kills, 15%% faults\n", o.minutes,
              static_cast<unsigned long long>(o.seed), o.kills);
  std::fflush(stdout);

  testing::TempDir dir("zivra-soak");
  DevServerProcess server({"--pbkdf2-iterations", "1000"});
  FaultProxy proxy(server.port());
  Install a = signUp("a", dir.path().string(), proxy.url());
  Install b = signUp("b", dir.path().string(), proxy.url());
  Install c = signUp("c", dir.path().string(), proxy.url());
  c.bridge.reset();  // C receives only in its child processes from now on

  Direction ab{"A→B", "ab", &a, openChat(a, b), {}};
  Direction ba{"B→A", "ba", &b, ab.conv, {}};
  Direction ac{"A→C", "ac", &a, openChat(a, c), {}};

  proxy.setRule(testing::randomFaults(0.15, o.seed));
  const auto until = Clock::now() + runFor;
  Kills kills;
  {
    std::jthread killer([&] { kills = killRepeatedly(c.vault, o.kills, runFor, o.seed + 3); });
    std::jthread t1([&] { ab.run(until, o.seed + 1); });
    std::jthread t2([&] { ba.run(until, o.seed + 2); });
    std::jthread t3([&] { ac.run(until, o.seed + 4); });
  }
  const testing::FaultCounts during = proxy.counts();

  // The network heals: what is pending is sent again, C catches up once more.
  proxy.setRule({});
  for (int round = 0; round < 20 && ab.pending() + ba.pending() + ac.pending() > 0; ++round) {
    for (Direction* d : {&ab, &ba, &ac}) d->resendPending();
  }
  c.bridge = std::make_unique<Bridge>(c.vault);
  bool resumed = true;
  if (auto r = resumeSignIn(*c.bridge); !r) {
    std::printf("final catch-up refused: %s\n", r.error().text.c_str());
    resumed = false;
  } else {
    // Read at once, before the engine's first poll can answer: what the
    // killed programs had filed between them.
    std::map<std::string, int> shown;
    int notices = 0;
    c.tally(ac.conv, shown, notices);
    std::printf("C before its last catch-up: %zu texts filed by the killed programs (A tried %zu)\n", shown.size(),
                ac.out.size());
  }
  const auto settleBy = Clock::now() + 3min;
  while (Clock::now() < settleBy &&
         !(allShown(ab, b) && allShown(ba, a) && (!resumed || allShown(ac, c)))) {
    std::this_thread::sleep_for(500ms);
  }

  const Figures fab = figuresOf(ab, b), fba = figuresOf(ba, a);
  Figures fac;
  if (resumed) fac = figuresOf(ac, c);
  print(ab, fab, "B");
  print(ba, fba, "A");
  print(ac, fac, "C");
  std::printf("catch-up kills: %d, starts that ended on their own: %d\n", kills.done, kills.refusedStarts);
  std::printf("proxy during the run: %s\n", during.text().c_str());

  const int faults = fab.faults() + fba.faults() + fac.faults() + kills.refusedStarts + (resumed ? 0 : 1);
  std::printf("%s: %d fault(s)\n", faults == 0 ? "PASS" : "FAIL", faults);
  return faults == 0 ? 0 : 1;
}

}  // namespace
}  // namespace zivra::soak

int main(int argc, char** argv) {
  using namespace zivra::soak;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  o.seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--catch-up" && value) return catchUp(value);
    if (arg == "--minutes" && value) o.minutes = std::atof(argv[++i]);
    else if (arg == "--seed" && value) o.seed = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--kills" && value) o.kills = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: delivery_soak [--minutes M] [--seed S] [--kills K]\n");
      return 2;
    }
  }
  try {
    return soak(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "delivery soak: %s\n", e.what());
    return 2;
  }
}
