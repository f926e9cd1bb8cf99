/*
 * Prepares start-up logging into the data folder and claims the named mutex that tells whether
 * another copy is already running.
 */
#include "main.h"

#include <filesystem>

#include "log.h"
#include "platform.h"
#include "version.h"
#include "winstartup.h"

namespace zivra {

void setupLog() {
  std::string dir = appDataDir();
  std::string path = platform::textOfPath(platform::pathOf(dir) / "startup.log");
  if (auto file = platform::AppendFile::open(path, platform::Access::OthersRead)) {
    auto size = file->size();
    // A file past the size limit is emptied first; a failed size query or truncate is ignored and
    // appending continues.
    if (size && *size > kLogSizeLimit) (void)file->truncate();
    logToFile(std::move(*file));
  }
  setLogPrefix(LogPrefix::DateTime);
  logLine("=== Zivra ", appVersion, " (", buildStamp, ")");
  logLine("данные: ", dir);
  std::string runtime = webView2Version();
  logLine(runtime.empty() ? std::string("WebView2: не найден") : "WebView2: " + runtime);
}

InstanceGuard singleInstance() {
  auto runtime = platform::userRuntimeDir();
  // Without a runtime folder, the mutex is claimed in the data folder.
  std::string dir = runtime ? *runtime : appDataDir();
  auto claim = platform::claimNamedMutex(std::string(kSingleInstanceName), dir);
  return InstanceGuard{claim == platform::MutexClaim::AlreadyClaimed};
}

}  // namespace zivra
