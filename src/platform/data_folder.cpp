#include "platform/data_folder.h"

#include <filesystem>

#include "platform/platform.h"

namespace zivra {

std::string appDataDir() {
  auto config = platform::userConfigDir();
  std::string base = config && !config->empty() ? *config : ".";
  std::string dir = platform::textOfPath(platform::pathOf(base) / "Zivra");
  (void)platform::createDirs(dir, platform::Access::OwnerOnly);
  return dir;
}

std::string defaultStatePath() {
  return platform::textOfPath(platform::pathOf(appDataDir()) / "state.bin");
}

}  // namespace zivra
