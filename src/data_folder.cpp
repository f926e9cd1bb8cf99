/*
 * Finds the per-user data folder, creating it owner-only, and the state file path inside it.
 */
#include "data_folder.h"

#include <filesystem>

#include "platform.h"

namespace zivra {

std::string appDataDir() {
  auto config = platform::userConfigDir();
  // A missing or empty configuration folder falls back to the current folder.
  std::string base = config && !config->empty() ? *config : ".";
  std::string dir = (std::filesystem::path(base) / "Zivra").string();
  (void)platform::createDirs(dir, platform::Access::OwnerOnly);
  return dir;
}

std::string defaultStatePath() {
  return (std::filesystem::path(appDataDir()) / "state.bin").string();
}

}  // namespace zivra
