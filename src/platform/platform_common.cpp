/*
 * Keeps two replaceable file-dialog routines behind one mutex and picks the folder offered for
 * downloads. Each hook call copies the current routine under the lock and runs it after releasing,
 * so a routine may replace a hook itself; an empty routine yields an empty string.
 */
#include "platform/platform_common.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/platform.h"

namespace zivra {
namespace {

std::mutex gHookMu;
PickFileRoutine gPickFile;
SaveFileRoutine gSaveFile;

}  // namespace

std::string pickFileHook() {
  PickFileRoutine routine;
  {
    std::lock_guard lock(gHookMu);
    routine = gPickFile;
  }
  return routine ? routine() : std::string();
}

std::string saveFileHook(const std::string& suggestedName) {
  SaveFileRoutine routine;
  {
    std::lock_guard lock(gHookMu);
    routine = gSaveFile;
  }
  return routine ? routine(suggestedName) : std::string();
}

void setPickFileHook(PickFileRoutine routine) {
  std::lock_guard lock(gHookMu);
  gPickFile = std::move(routine);
}

void setSaveFileHook(SaveFileRoutine routine) {
  std::lock_guard lock(gHookMu);
  gSaveFile = std::move(routine);
}

std::string docsPath() {
  auto home = platform::userHomeDir();
  if (!home) return ".";
  auto downloads = platform::userDownloadsDir();
  std::error_code ec;
  // The error_code overload makes an unreadable path count as no folder instead of throwing; with
  // no Downloads folder, /home/u gives /home/u.
  if (downloads && std::filesystem::is_directory(platform::pathOf(*downloads), ec)) return *downloads;
  return *home;
}

}  // namespace zivra
