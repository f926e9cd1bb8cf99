// The platform layer on Linux: XDG folders, POSIX files and processes.
#include "platform.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zivra::platform {
namespace {

namespace fs = std::filesystem;

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

mode_t folderMode(Access access) { return access == Access::OwnerOnly ? 0700 : 0755; }

}  // namespace

Result<std::string> userConfigDir() {
  std::string config = envText("XDG_CONFIG_HOME");
  // Relative values are invalid by the XDG rules and must be ignored.
  if (!config.empty() && config.front() == '/') return config;
  std::string home = envText("HOME");
  if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME is defined");
  return (fs::path(home) / ".config").string();
}

Result<std::string> userHomeDir() {
  std::string home = envText("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return home;
}

Status createDirs(const std::string& path, Access access) {
  if (path.empty()) return fail("empty folder path");
  // Walk down from the top so that every folder we create gets the mode,
  // not only the last one.
  fs::path partial;
  for (const fs::path& part : fs::path(path)) {
    partial /= part;
    if (part.empty() || part == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), folderMode(access)) == 0) continue;
    int err = errno;
    std::error_code ec;
    if (err == EEXIST && fs::is_directory(partial, ec)) continue;
    return fail(partial.string() + ": " + std::system_category().message(err));
  }
  return {};
}

}  // namespace zivra::platform
