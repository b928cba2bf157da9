#include "support/small_tmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace lwtest {

SmallTmpfs::SmallTmpfs(size_t bytes) {
  static std::atomic<int> serial{0};
  const char* tmp = getenv("TMPDIR");
  path_ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/linewarden-tmpfs-" +
          std::to_string(getpid()) + "-" + std::to_string(serial++);
  if (mkdir(path_.c_str(), 0700) != 0) {
    why_ = "cannot create " + path_ + ": " + strerror(errno);
    return;
  }
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = "cannot mount a tmpfs on " + path_ + ": " + strerror(errno);
    rmdir(path_.c_str());
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  rmdir(path_.c_str());
}

bool SmallTmpfs::Fill() {
  int fd = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ENOSPC;
  std::vector<char> block(4096, 'x');
  int err = 0;
  for (;;) {
    ssize_t n = write(fd, block.data(), block.size());
    if (n < 0) {
      err = errno;
      break;
    }
  }
  // The last bytes of a partly used page.
  while (write(fd, block.data(), 1) == 1) {
  }
  close(fd);
  return err == ENOSPC;
}

void SmallTmpfs::Empty() { unlink((path_ + "/filler").c_str()); }

}  // namespace lwtest
