// A real tmpfs of a given size, mounted for as long as the object lives, so
// that a test can fill a machine root's disk for real. The mount point
// carries the test's process id in its name; it is unmounted and removed at
// the end. Mounting needs root (see WhyNotRoot); ok() is false, and why()
// says why, when the mount failed.
#ifndef LINEWARDEN_TESTS_SUPPORT_SMALL_TMPFS_H
#define LINEWARDEN_TESTS_SUPPORT_SMALL_TMPFS_H

#include <stddef.h>

#include <string>

namespace lwtest {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(size_t bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

  // Writes a file until the file system has no block left. True when it
  // ended with ENOSPC.
  bool Fill();
  // Removes what Fill wrote, so that the file system has room again.
  void Empty();

 private:
  std::string path_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_SMALL_TMPFS_H
