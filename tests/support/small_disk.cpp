/*
 * Mounts a tmpfs of the given size over a TempDir folder. A failed mount leaves mounted_ false and
 * throws nothing.
 */
#include "small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace zivra::testing {

SmallDisk::SmallDisk(std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH unmounts even while files are still open. The dir_ member then removes the folder.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  const int fd = ::open(file("ballast").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> block(4096, 'b');
  // Whole blocks first, then single bytes for what a block no longer fits.
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    // A short write ends the block loop. Single bytes then take whatever remains until a write
    // fails.
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

void SmallDisk::drain() {
  std::error_code ignored;
  // Errors are ignored, so drain() without an earlier fill() does nothing.
  std::filesystem::remove(file("ballast"), ignored);
}

}  // namespace zivra::testing
