// Opens a vault in a process of its own and ends, so that store_bench can
// time an open as a starting program meets it: a cold heap, libraries set up
// on first use, the file read from the start.
//
//   vault_open_probe open PATH PASSWORD    the program's own start: the open
//       and the chat list the page shows first
//   vault_open_probe floor PATH PASSWORD   what any open must do: read the
//       file, find its members with one scan, decode them, derive the key
//       with the file's iteration count and open the sealed text once
//   vault_open_probe idle PATH PASSWORD    the start, then the resident set
//       with nothing going on, then again after a few sends
//   vault_open_probe page PATH PASSWORD    the start, then the newest page of
//       the longest chat, read twice: the first reading as the user meets it,
//       the second once the chat is in memory
//
// Prints one line of figures, the process's peak resident set in kB (VmHWM)
// first; floor adds its resident set once it holds nothing; idle adds the resident set after the start and after the sends, in
// kB (free heap handed back first); page adds both readings' time in ms and
// the memory the first one left and peaked at, in kB. Ends with status 0
// when the vault opened, 1 when it did not, 2 on bad use. The figures are
// read here because the parent's own figure for a child started by
// posix_spawn counts the memory the two shared before the program was
// replaced.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "bridge/chats.h"
#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "floor.h"
#include "platform/platform.h"
#include "vault/store.h"

namespace zivra {
namespace {

using Clock = std::chrono::steady_clock;

long long statusKB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
  }
  return 0;
}

long long idleKB() {
  malloc_trim(0);
  return statusKB("VmRSS:");
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The program's start as far as the vault goes: the open, then the chat list.
std::shared_ptr<Store> start(const std::string& path, std::string_view password) {
  auto store = OpenVault(path, password);
  if (!store) return nullptr;
  if (Chats(**store).empty()) return nullptr;
  return *store;
}

bool openTheFloor(const std::string& path, std::string_view password) {
  auto file = platform::readWholeFile(path);
  if (!file) return false;
  const std::string_view record(reinterpret_cast<const char*>(file->data()), file->size());
  auto salt = fromB64(bench::plainMember(record, "salt"));
  auto sealed = fromB64(bench::plainMember(record, "data"));
  const std::string iter(bench::plainMember(record, "iter"));
  if (!salt || !sealed || iter.empty()) return false;
  const Bytes key = deriveVaultKey(password, *salt, std::stoll(iter));
  bench::RawPrims raw;
  Bytes plain;
  raw.open(key.data(), sealed->data(), sealed->size(), {}, plain);
  return !plain.empty();
}

// Twenty messages of ours, spread over five chats, each a change of its own
// as a send records it.
bool sendSome(Store& store) {
  std::vector<std::string> convs;
  store.View([&](const Vault& v) {
    for (const auto& [conv, chat] : v.Chats) {
      if (convs.size() < 5) convs.push_back(conv);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const std::string& conv = convs[std::size_t(i) % convs.size()];
    Status st = store.Do([&](Vault& v, Touched& touched) {
      Chat& c = v.Chats.at(conv);
      touched.chat(conv, c.Messages.size());
      c.Messages.push_back(Message{.Mine = true, .Kind = "text", .Body = "привет, как дела?", .CreatedAt = nowMs(),
                                   .ClientID = "0123456789abcdef0123456789abcd" + itoa(10 + i),
                                   .Unconfirmed = true});
      return Status{};
    });
    if (!st) return false;
  }
  return true;
}

bool idle(const std::string& path, std::string_view password) {
  auto store = start(path, password);
  if (!store) return false;
  const long long opened = idleKB();
  if (!sendSome(*store)) return false;
  const long long sent = idleKB();
  std::printf("%lld %lld %lld\n", statusKB("VmHWM:"), opened, sent);
  return true;
}

bool page(const std::string& path, std::string_view password) {
  auto store = start(path, password);
  if (!store) return false;
  std::string longest;
  std::size_t most = 0;
  store->View([&](const Vault& v) {
    for (const auto& [conv, chat] : v.Chats) {
      if (chat.Messages.size() > most) most = chat.Messages.size(), longest = conv;
    }
  });
  const long long before = idleKB();
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak count
  auto t = Clock::now();
  const bool first = readChat(*store, longest).size() == kHistoryPage;
  const double firstMs = msSince(t);
  const long long peak = statusKB("VmHWM:") - before;
  const long long kept = idleKB() - before;
  t = Clock::now();
  const bool again = readChat(*store, longest).size() == kHistoryPage;
  const double againMs = msSince(t);
  std::printf("%lld %.3f %.3f %lld %lld\n", statusKB("VmHWM:"), firstMs, againMs, kept, peak);
  return first && again;
}

void printPeak() { std::printf("%lld\n", statusKB("VmHWM:")); }

}  // namespace
}  // namespace zivra

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: vault_open_probe open|floor|idle|page PATH PASSWORD\n", stderr);
    return 2;
  }
  const std::string_view mode = argv[1];
  try {
    bool opened = false;
    if (mode == "open") {
      opened = zivra::start(argv[2], argv[3]) != nullptr;
      zivra::printPeak();
    } else if (mode == "floor") {
      opened = zivra::openTheFloor(argv[2], argv[3]);
      std::printf("%lld %lld\n", zivra::statusKB("VmHWM:"), zivra::idleKB());
    } else if (mode == "idle") {
      opened = zivra::idle(argv[2], argv[3]);
    } else if (mode == "page") {
      opened = zivra::page(argv[2], argv[3]);
    } else {
      return 2;
    }
    return opened ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vault_open_probe: %s\n", e.what());
    return 1;
  }
}
