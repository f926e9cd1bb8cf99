/*
 * Creates one uniquely named temporary folder per process on first call, preferring /dev/shm, and
 * registers an exit handler that deletes it with its contents.
 */
#include "scratch_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/result.h"

namespace zivra::fuzz {

namespace {

std::string makeScratch() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  // mkdtemp replaces the six trailing X characters in place, so pattern itself becomes the new
  // folder's path.
  std::string pattern = (base / "zivra-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw Failure("no scratch folder under " + base.string());
  return pattern;
}

}  // namespace

const std::string& scratchDir() {
  // Never destroyed, so the exit handler can still read it.
  static const std::string* const dir = [] {
    auto* made = new std::string(makeScratch());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return made;
  }();
  return *dir;
}

}  // namespace zivra::fuzz
