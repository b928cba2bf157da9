/*
 * Writes a whole file so that its readers meet either the old content or the new. ReplaceFile
 * splits the path and has OpenFolder walk to the folder; the descriptor it gets back anchors each
 * later step, so the path is not resolved a second time. The content goes to a temporary file in
 * that folder, which is given its mode, filled, synced, closed and renamed, in that order. The
 * first error skips the steps that remain except the close, and the temporary file is removed.
 */
#include "core/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace ctl {
namespace {

// Opens the folder `path` names, component by component, refusing a
// symbolic link anywhere. Returns the descriptor, or -1 with *problem set.
int OpenFolder(const std::string& path, std::string* problem) {
  // An empty path means the current folder, which is what ReplaceFile passes for a bare file name.
  int fd = open(path.empty() || path[0] != '/' ? "." : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *problem = "cannot open the current folder: " + std::string(strerror(errno));
    return -1;
  }
  size_t at = 0;
  std::string walked = path.empty() || path[0] != '/' ? "" : "/";
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    walked += (walked.empty() || walked.back() == '/' ? "" : "/") + part;
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, because fstatat and close may change errno before the message is made.
    int error = errno;
    struct stat st;
    bool link = next < 0 && fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode);
    // The parent is closed whether or not the next folder opened, so one descriptor at most is
    // left to return.
    close(fd);
    if (next < 0) {
      *problem = "cannot write " + walked + ": " +
                 (link ? std::string("a symbolic link, which is not followed") : strerror(error));
      return -1;
    }
    fd = next;
  }
  return fd;
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& content, int mode,
                 std::string* problem) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  // For "/x" the part before the slash is empty, which OpenFolder would take for the current
  // folder.
  if (slash == 0) folder = "/";
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    *problem = "cannot write " + path + ": " + strerror(EISDIR);
    return false;
  }
  int dir = OpenFolder(folder, problem);
  if (dir < 0) return false;
  // A leading dot and no ".prom" at the end: node_exporter reads only the
  // *.prom files of its folder, so it never sees the part written so far.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != sizeof random) break;
    char suffix[16];
    snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
             random[3], random[4], random[5]);
    temporary = "." + name + "." + suffix + ".tmp";
    fd = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                mode < 0 ? 0666 : 0600);
    // Only a name already taken is worth another random suffix; any other error would come again.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *problem = "cannot write " + path + ": " + strerror(errno != 0 ? errno : EEXIST);
    close(dir);
    return false;
  }
  int error = 0;
  // The mode given to openat is cut by the umask, so the wanted one is set here. Until then the
  // file is 0600, closed to other users.
  if (mode >= 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) error = errno;
  size_t written = 0;
  while (error == 0 && written < content.size()) {
    ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
    } else {
      written += static_cast<size_t>(n);
    }
  }
  // Synced before the rename: otherwise a crash could leave the target's name on a file whose
  // content never reached the disk.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  // Both names are in one folder, hence on one file system, which the atomic rename needs.
  if (error == 0 && renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) error = errno;
  if (error != 0) {
    unlinkat(dir, temporary.c_str(), 0);
    *problem = "cannot write " + path + ": " + strerror(error);
  }
  close(dir);
  return error == 0;
}

}  // namespace ctl
