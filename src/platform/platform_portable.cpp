// The platform layer's parts that read the same on every system: the lock
// file name of a named mutex, the reading of an os-release text, and a
// folder's move across volumes (the standard library's file calls alone).
#include <sstream>

#include "platform/platform.h"

namespace zivra::platform {

std::filesystem::path pathOf(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string textOfPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

namespace {

// A value of a shell-style assignment: quotes removed, backslash escapes
// inside double quotes undone.
std::string unquote(std::string_view value) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
      out += value[++i];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Status copyFolderThenRemove(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  const fs::path source = pathOf(from);
  const fs::path target = pathOf(to);
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return fail(ErrorKind::Io, from + ": not a folder");
  // What already stands at `to` is not ours to overwrite, nor to clean up.
  if (fs::exists(fs::symlink_status(target, ec))) return fail(ErrorKind::Io, to + ": already exists");
  // Links are copied as links: what they point to is not the folder's to move.
  fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    const std::string reason = ec.message();
    std::error_code ignored;  // a half copy is worth nothing; the source is whole
    fs::remove_all(target, ignored);
    return fail(ErrorKind::Io, to + ": " + reason);
  }
  fs::remove_all(source, ec);
  if (ec) return fail(ErrorKind::Io, from + ": " + ec.message());
  return {};
}

std::string mutexFileName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return out + ".lock";
}

OsVersionInfo parseOsRelease(std::string_view text) {
  OsVersionInfo info;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    std::string key = line.substr(0, eq);
    std::string_view value = std::string_view(line).substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
    if (key == "NAME") info.productName = unquote(value);
    if (key == "VERSION_ID") info.displayVersion = unquote(value);
  }
  return info;
}

}  // namespace zivra::platform
