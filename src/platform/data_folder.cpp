#include "platform/data_folder.h"

#include <filesystem>

#include "platform/platform.h"

namespace zivra {

std::string appDataDir() {
  auto config = platform::userConfigDir();
  std::string base = config && !config->empty() ? *config : ".";
  std::string dir = platform::textOfPath(platform::pathOf(base) / "Zivra");
  // Tightened at every call: a folder left open to others by an older
  // version, or by hand, would show them the log and the key files.
  (void)platform::makeOwnerOnlyDir(dir);
  return dir;
}

std::string defaultStatePath() {
  return platform::textOfPath(platform::pathOf(appDataDir()) / "state.bin");
}

}  // namespace zivra
