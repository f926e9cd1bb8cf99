#include "temp_dir.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "core/result.h"

namespace zivra::testing {

namespace fs = std::filesystem;

// The "-" separates the prefix from the part that makeTempDir adds.
TempDir::TempDir(std::string_view prefix) {
  auto made = platform::makeTempDir(std::string(prefix) + "-");
  if (!made) throw Failure(made.error().text);
  path_ = *made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Restoring the owner's rights lets remove_all enter a folder that a test made read-only. Errors
  // are ignored, so the destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return path_.string() + "/" + name; }

SaveBlocker::SaveBlocker(std::string path) : path_(std::move(path)) {
  // These calls have no error_code, so they throw if the file is missing. The file inside the new
  // folder keeps it non-empty, which makes a rename onto it fail.
  fs::rename(path_, path_ + ".aside");
  fs::create_directory(path_);
  writeFile(path_ + "/keeps-the-folder-full", "");
}

SaveBlocker::~SaveBlocker() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  // Removes the blocking folder first, so the set-aside file can take its name back.
  fs::rename(path_ + ".aside", path_, ignored);
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& content) {
  // A temporary stream truncates the file and writes the content. A file that cannot be opened is
  // left untouched, and no error is reported.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

unsigned modeOf(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  EXPECT_FALSE(ec) << path << ": " << ec.message();
  // The mask keeps the rwx bits plus setuid, setgid and sticky. For example, 04755 stays 04755.
  return static_cast<unsigned>(status.permissions()) & 07777;
}

}  // namespace zivra::testing
