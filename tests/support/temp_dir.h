// A temporary folder for one test, and whole-file reading and writing and
// the permission bits of what the test puts in it.
//
// TempDir makes a fresh folder under the system's temporary directory when
// constructed (throwing Failure if it cannot) and removes it with everything
// in it when destroyed, after giving the owner back full rights to the folder
// itself, so a test that made it read-only still leaves nothing behind.
// One object owns one folder; it is neither copyable nor movable. Not for
// concurrent use; the helper functions are as thread-safe as the files they
// touch.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zivra::testing {

class TempDir {
 public:
  // `prefix` starts the folder's name, to tell which test left it if one does.
  explicit TempDir(std::string_view prefix = "zivra-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder, as text.
  std::string file(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// While it lives, every replacement of the file at `path` fails: the file
// steps aside and a folder that is not empty takes its name, so the rename
// that ends a save is refused (tests run as root, which ignores an
// unwritable folder). The file comes back when it ends.
class SaveBlocker {
 public:
  explicit SaveBlocker(std::string path);
  ~SaveBlocker();
  SaveBlocker(const SaveBlocker&) = delete;
  SaveBlocker& operator=(const SaveBlocker&) = delete;

 private:
  std::string path_;
};

// The whole content of a file, or empty text when it cannot be read.
std::string fileText(const std::filesystem::path& path);

// Replaces a file's content with `content`, byte for byte.
void writeFile(const std::filesystem::path& path, const std::string& content);

// The permission bits of a file or folder (setuid, setgid and sticky
// included); records a test failure when it cannot be examined.
unsigned modeOf(const std::filesystem::path& path);

}  // namespace zivra::testing
