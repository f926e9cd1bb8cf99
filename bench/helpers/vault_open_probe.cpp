// Opens a vault in a process of its own and ends, so that store_bench can
// time an open as a starting program meets it: a cold heap, libraries set up
// on first use, the file read from the start.
//
//   vault_open_probe open PATH PASSWORD    the program's own open
//   vault_open_probe floor PATH PASSWORD   what any open must do: read the
//       file, find its members with one scan, decode them, derive the key
//       with the file's iteration count and open the sealed text once
//
// Prints the process's peak resident set in kB (VmHWM) and ends with status
// 0 when the vault opened, 1 when it did not, 2 on bad use. The peak is read
// here because the parent's own figure for a child started by posix_spawn
// counts the memory the two shared before the program was replaced.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "floor.h"
#include "platform/platform.h"
#include "vault/store.h"

namespace zivra {
namespace {

bool openAsTheProgramDoes(const std::string& path, std::string_view password) {
  return OpenVault(path, password).has_value();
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

void printPeak() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) std::printf("%lld\n", std::stoll(line.substr(6)));
  }
}

}  // namespace
}  // namespace zivra

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: vault_open_probe open|floor PATH PASSWORD\n", stderr);
    return 2;
  }
  const std::string_view mode = argv[1];
  try {
    bool opened = false;
    if (mode == "open") {
      opened = zivra::openAsTheProgramDoes(argv[2], argv[3]);
    } else if (mode == "floor") {
      opened = zivra::openTheFloor(argv[2], argv[3]);
    } else {
      return 2;
    }
    zivra::printPeak();
    return opened ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vault_open_probe: %s\n", e.what());
    return 1;
  }
}
