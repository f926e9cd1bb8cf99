// Loading the window module once, and checking that it speaks our table.
#include "window_module.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "log.h"
#include "platform.h"
#include "result.h"

namespace zivra {

namespace {

std::atomic<const ZivraWindowModule*> loaded{nullptr};

}  // namespace

Result<const ZivraWindowModule*> openWindowModule() {
  auto module = platform::loadProgramModule(kWindowModuleName);
  if (!module) return std::unexpected(module.error());
  auto entry = reinterpret_cast<ZivraWindowModuleEntryFn>(module->symbol(kWindowModuleEntry));
  const ZivraWindowModule* table = entry ? entry(kWindowModuleVersion) : nullptr;
  if (!table || table->version != kWindowModuleVersion) {
    return fail(ErrorKind::Damaged, std::string(kWindowModuleName) + ": другая версия, нужна " +
                                        std::to_string(kWindowModuleVersion));
  }
  return table;
}

const ZivraWindowModule* windowModule() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto table = openWindowModule();
    if (table) {
      loaded = *table;
    } else if (table.error().kind != ErrorKind::NotFound) {
      // Missing is an ordinary build without the embedded window; only a
      // module that is there and will not serve deserves a line.
      logLine("модуль окна: ", table.error().text);
    }
  });
  return loaded;
}

const ZivraWindowModule* loadedWindowModule() { return loaded; }

bool windowModuleInstalled() {
  auto path = platform::programModulePath(kWindowModuleName);
  std::error_code ignored;
  return path && std::filesystem::is_regular_file(*path, ignored);
}

}  // namespace zivra
