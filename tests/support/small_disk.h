// A small disk for tests of a full file system: a tmpfs of a given size
// mounted on a fresh folder, unmounted and removed when destroyed. Mounting
// needs root; when it fails, mounted() is false and the test skips.
// fill() takes every free byte with a ballast file, drain() gives them back.
// One object per test; not for concurrent use.
#pragma once

#include <cstddef>
#include <string>

#include "temp_dir.h"

namespace zivra::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  void fill();
  void drain();

 private:
  TempDir dir_{"zivra-small-disk"};
  bool mounted_ = false;
};

}  // namespace zivra::testing
