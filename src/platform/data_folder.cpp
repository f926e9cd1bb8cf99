#include "platform/data_folder.h"

#include <filesystem>

#include "platform/log.h"
#include "platform/platform.h"

namespace zivra {

namespace {

std::string zivraDirIn(const Result<std::string>& base) {
  std::string dir = platform::textOfPath(platform::pathOf(base && !base->empty() ? *base : ".") / "Zivra");
  // Tightened at every call: a folder left open to others by an older
  // version, or by hand, would show them the log and the key files.
  (void)platform::makeOwnerOnlyDir(dir);
  return dir;
}

}  // namespace

std::string appDataDir() { return zivraDirIn(platform::userConfigDir()); }

std::string localDataDir() { return zivraDirIn(platform::userLocalDataDir()); }

std::string relocatedFolder(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path source = platform::pathOf(from);
  const fs::path target = platform::pathOf(to);
  if (source != target && !fs::exists(target, ec) && fs::is_directory(source, ec)) {
    // The parent first: a move creates no folders on its way.
    (void)platform::makeOwnerOnlyDir(platform::textOfPath(target.parent_path()));
    if (auto moved = platform::moveFolder(from, to); moved) {
      logLine("папка перенесена: ", from, " -> ", to);
    } else {
      logLine("не удалось перенести папку ", from, " в ", to, ": ", moved.error().text,
              " — начинаю с пустой");
    }
  }
  (void)platform::makeOwnerOnlyDir(to);
  return to;
}

std::string defaultStatePath() {
  return platform::textOfPath(platform::pathOf(appDataDir()) / "state.bin");
}

}  // namespace zivra
