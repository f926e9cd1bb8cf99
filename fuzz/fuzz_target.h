// How a fuzz target is declared. Each target file holds one entry point over
// one parser of untrusted input, written once as
//
//   ZIVRA_FUZZ_TARGET(name) { ...; return 0; }
//
// In a libFuzzer build (clang, -fsanitize=fuzzer) that is the program's
// LLVMFuzzerTestOneInput. In the replay build (ZIVRA_FUZZ_REPLAY, the ordinary
// test build) every target file is linked into one test program, so the
// entry instead registers under its name and the test feeds it the saved
// inputs. Registration happens during static initialisation; the table is
// only read once main has started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace zivra::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

inline std::map<std::string, Entry>& targets() {
  static std::map<std::string, Entry> table;
  return table;
}

inline bool registerTarget(const char* name, Entry entry) {
  targets()[name] = entry;
  return true;
}

}  // namespace zivra::fuzz

#ifdef ZIVRA_FUZZ_REPLAY
#define ZIVRA_FUZZ_TARGET(name)                                                         \
  static int zivraFuzz_##name(const std::uint8_t* data, std::size_t size);             \
  [[maybe_unused]] static const bool zivraFuzzRegistered_##name =                      \
      ::zivra::fuzz::registerTarget(#name, zivraFuzz_##name);                          \
  static int zivraFuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define ZIVRA_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif
