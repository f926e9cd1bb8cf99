// The platform layer's pure text work, the same on every system: the lock
// file name of a named mutex and the reading of an os-release text.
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
