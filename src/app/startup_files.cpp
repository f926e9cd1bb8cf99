/*
 * Sets up what start-up keeps in the data folder: setupLog makes the size-capped startup.log the
 * log's destination and writes a banner to it, and singleInstance claims the session's named
 * mutex.
 */
#include "app/startup_files.h"

#include <filesystem>

#include "platform/log.h"
#include "platform/platform.h"
#include "core/version.h"
#include "app/startup_checks.h"

namespace zivra {

void setupLog() {
  std::string dir = appDataDir();
  std::string path = startupLogPath();
  if (auto file = platform::AppendFile::open(path, platform::Access::OthersRead)) {
    auto size = file->size();
    // Emptied once past the limit; if its size cannot be read, the file is kept as it is.
    if (size && *size > kLogSizeLimit) (void)file->truncate();
    logToFile(std::move(*file));
  }
  setLogPrefix(LogPrefix::DateTime);
  logLine("=== Zivra ", appVersion, " (", buildStamp, ")");
  logLine("данные: ", dir);
  std::string runtime = webRuntimeVersion();
  logLine(platform::webViewRuntimeName(), ": ", runtime.empty() ? std::string("не найден") : runtime);
}

InstanceGuard singleInstance() {
  auto runtime = platform::userRuntimeDir();
  // Uses the data folder when the user has no runtime folder.
  std::string dir = runtime ? *runtime : appDataDir();
  auto claim = platform::claimNamedMutex(std::string(kSingleInstanceName), dir);
  // Only AlreadyClaimed counts as another copy; any other outcome lets this one run.
  return InstanceGuard{claim == platform::MutexClaim::AlreadyClaimed};
}

}  // namespace zivra
