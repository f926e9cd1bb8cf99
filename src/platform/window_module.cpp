// Loading the window module once, and checking that it speaks our table.
#include "platform/window_module.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/log.h"
#include "platform/platform.h"
#include "core/result.h"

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

namespace {

void keepPath(void* context, const char* path, std::size_t size) {
  static_cast<std::string*>(context)->assign(path ? path : "", path ? size : 0);
}

// Runs one of the module's choosers, turning its C answer into ours.
template <class Show>
Result<std::string> runChooser(Show show) {
  const ZivraWindowModule* module = windowModule();
  if (!module) return fail(ErrorKind::NotFound, "нет модуля окна");
  std::string path;
  if (!show(*module, &path)) return fail(ErrorKind::Invalid, "диалог выбора файла не открылся");
  return path;
}

}  // namespace

Result<std::string> pickFileDialog() {
  return runChooser([](const ZivraWindowModule& m, std::string* path) {
    return m.pickFile(keepPath, path) != 0;
  });
}

Result<std::string> saveFileDialog(const std::string& folder, const std::string& suggestedName) {
  return runChooser([&](const ZivraWindowModule& m, std::string* path) {
    return m.saveFile(folder.c_str(), suggestedName.c_str(), keepPath, path) != 0;
  });
}

bool windowModuleInstalled() {
  auto path = platform::programModulePath(kWindowModuleName);
  std::error_code ignored;
  return path && std::filesystem::is_regular_file(platform::pathOf(*path), ignored);
}

}  // namespace zivra
