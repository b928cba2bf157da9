// The checked machine root: opened by the trust walk, what the layer keeps
// in it checked whole, kept for the process while it stays the same folder,
// and the folders inside it opened from its descriptor (machine_root.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/posix/layer.h"
#include "platform/posix/root/trust_walk.h"

namespace lw {
namespace {

// How deep the check of what a root holds goes: mailslot/ and its folders
// are the deepest part of the layout, a few levels down.
constexpr int kMaxScanDepth = 16;

DWORD CheckEntries(int fd, const std::string& path, int depth);

// Holds the entry `name` of the folder `fd` (at `path`) to the rule, and
// what a folder holds as well. A folder of the effective user's that others
// may enter or write (made by an older copy of the layer, or by hand) is
// closed again first; anything in it of another user's is then refused.
DWORD CheckEntry(int fd, const std::string& path, const char* name, int depth) {
  std::string at = path + "/" + name;
  struct stat st;
  if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ERROR_SUCCESS : ErrnoToWin32(errno);  // nothing to judge
  }
  int below = -1;
  if (S_ISDIR(st.st_mode)) {
    // A folder that this user may not read is judged by itself alone: what
    // it holds is out of this user's reach as well.
    below = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (below < 0 && errno != EACCES) return ErrnoToWin32(errno);
    if (below >= 0 && fstat(below, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) != 0 &&
        fchmod(below, 0700) == 0) {
      st.st_mode = (st.st_mode & ~07777) | 0700;
    }
  }
  std::string problem;
  DWORD error = ERROR_SUCCESS;
  if (!TrustedInRoot(st, &problem)) {
    error = RefusePath(at, problem);
  } else if (below >= 0 && depth < kMaxScanDepth) {
    error = CheckEntries(below, at, depth + 1);
  }
  if (below >= 0) close(below);
  return error;
}

// Every entry of the layer's folder `fd`, by CheckEntry.
DWORD CheckEntries(int fd, const std::string& path, int depth) {
  int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return ErrnoToWin32(errno);
  DIR* folder = fdopendir(listing);
  if (folder == nullptr) {
    close(listing);
    return ErrnoToWin32(errno);
  }
  DWORD error = ERROR_SUCCESS;
  while (error == ERROR_SUCCESS) {
    struct dirent* entry = readdir(folder);
    if (entry == nullptr) break;
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    error = CheckEntry(dirfd(folder), path, entry->d_name, depth);
  }
  closedir(folder);
  return error;
}

// Holds what the layer keeps in the root `fd` to the rule: its databases
// with their journals, and run/ and mailslot/ with all they hold. A root is
// taken whole or not at all, so that a planted entry is refused even by a
// command that would not have opened it. Other files of the root (an
// operator's) are not the layer's and are left alone.
DWORD CheckContents(int fd, const std::string& path) {
  const std::string databases[] = {kRegistryFileName, kEventLogFileName};
  for (const std::string& file : databases) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal", kRenewSuffix}) {
      DWORD error = CheckEntry(fd, path, (file + suffix).c_str(), 0);
      if (error != ERROR_SUCCESS) return error;
    }
  }
  for (const char* folder : {kRunFolderName, kMailslotFolderName}) {
    DWORD error = CheckEntry(fd, path, folder, 0);
    if (error != ERROR_SUCCESS) return error;
  }
  return ERROR_SUCCESS;
}

// Whether the folder `fd` holds nothing but what the layer keeps in a root
// (its databases and their journals, run/, mailslot/, and what the store
// leaves while it renews a database).
bool HoldsOnlyTheLayers(int fd) {
  int listing = dup(fd);
  if (listing < 0) return false;
  DIR* folder = fdopendir(listing);
  if (folder == nullptr) {
    close(listing);
    return false;
  }
  rewinddir(folder);
  bool only = true;
  const std::string databases[] = {kRegistryFileName, kEventLogFileName};
  while (struct dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == kRunFolderName || name == kMailslotFolderName) {
      continue;
    }
    bool ours = false;
    for (const std::string& file : databases) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal", kRenewSuffix}) {
        if (name == file + suffix) ours = true;
      }
    }
    if (!ours) {
      only = false;
      break;
    }
  }
  closedir(folder);
  return only;
}

// The process's checked root, reused while its name, the effective user
// and the folder found at its resolved path stay the same.
struct RootCache {
  std::mutex lock;
  std::string name;
  uid_t uid = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::shared_ptr<const RootFolder> root;
  bool pinned = false;  // PinMachineRoot: `root` is the only one there is
};

// Never destroyed: worker threads may still be in a layer call at exit.
RootCache& Cache() {
  static RootCache* cache = new RootCache;
  return *cache;
}

}  // namespace

RootFolder::~RootFolder() {
  if (fd >= 0) close(fd);
}

std::shared_ptr<const RootFolder> OpenMachineRoot(RootUse use) {
  std::string name;
  DWORD error = MachineRootName(&name);
  if (error != ERROR_SUCCESS) return Fail(error, std::shared_ptr<const RootFolder>());
  return OpenRootAt(name, use);
}

std::shared_ptr<const RootFolder> OpenRootAt(const std::string& name, RootUse use) {
  RootCache& cache = Cache();
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    struct stat st;
    bool same = cache.root && lstat(cache.root->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                st.st_dev == cache.device && st.st_ino == cache.inode;
    if (same && cache.name == name && cache.uid == geteuid()) return cache.root;
    // A pinned root that has gone is not looked for, nor made, again.
    if (cache.pinned) {
      return Fail(same ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND,
                  std::shared_ptr<const RootFolder>());
    }
  }
  struct stat st;
  std::string resolved;
  DWORD error = ERROR_SUCCESS;
  int fd = Walk(name, use == RootUse::kCreate, &st, &resolved, &error);
  if (fd < 0) {
    if (error == ERROR_FILE_NOT_FOUND) {
      ReportProblem("no machine root at " + name);
      error = ERROR_PATH_NOT_FOUND;
    }
    return Fail(error, std::shared_ptr<const RootFolder>());
  }
  if (!S_ISDIR(st.st_mode)) {
    close(fd);
    return Fail(ERROR_PATH_NOT_FOUND, std::shared_ptr<const RootFolder>());
  }
  // A root of the effective user's that others may enter (made by hand,
  // or by an older copy) is closed to them, and said to be, so that the
  // store renews what they may have opened in it meanwhile. Only a folder
  // that holds nothing but the layer's own is the layer's to close: a
  // LINEWARDEN_ROOT that names a shared folder (/var/lib, a sticky /tmp)
  // must not take it from everyone else.
  bool wasOpen = false;
  if (st.st_uid == geteuid() && (st.st_mode & 077) != 0 && (st.st_mode & S_ISVTX) == 0) {
    int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing >= 0 && HoldsOnlyTheLayers(listing) && fchmod(listing, 0700) == 0) {
      wasOpen = true;
    } else {
      char mode[8];
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      ReportProblem("the machine root " + resolved + " is open to other users (mode " + mode +
                    ") and holds what is not the layer's: it is left as it is");
    }
    if (listing >= 0) close(listing);
  }
  error = CheckContents(fd, resolved);
  if (error != ERROR_SUCCESS) {
    close(fd);
    return Fail(error, std::shared_ptr<const RootFolder>());
  }
  auto root = std::make_shared<const RootFolder>(resolved, fd, wasOpen);
  std::lock_guard<std::mutex> guard(cache.lock);
  cache.name = name;
  cache.uid = geteuid();
  cache.device = st.st_dev;
  cache.inode = st.st_ino;
  cache.root = root;
  return root;
}

void PinMachineRoot(const std::shared_ptr<const RootFolder>& root) {
  RootCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  if (!root || cache.root != root) return;
  cache.pinned = true;
}

std::string MachineRoot() {
  std::shared_ptr<const RootFolder> root = OpenMachineRoot(RootUse::kCreate);
  return root ? root->path : std::string();
}

int OpenRootFolder(const RootFolder& root, const std::string& relative, bool create, DWORD* error) {
  int fd = fcntl(root.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    *error = ErrnoToWin32(errno);
    return -1;
  }
  std::string at = root.path;
  for (const std::string& name : Components(relative)) {
    at += "/" + name;
    if (create && mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = ErrnoToWin32(errno);
      close(fd);
      return -1;
    }
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      struct stat st;
      if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        *error = RefusePath(at, "a symbolic link");
      } else {
        *error = err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(err);
      }
      close(fd);
      return -1;
    }
    close(fd);
    fd = next;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      *error = ErrnoToWin32(errno);
      close(fd);
      return -1;
    }
    // A folder of ours that has become reachable by others (made by an
    // older copy, or by hand) is closed again; one of someone else's is
    // judged as it stands.
    if (create && st.st_uid == geteuid() && (st.st_mode & 077) != 0 && fchmod(fd, 0700) == 0) {
      st.st_mode = (st.st_mode & ~07777) | 0700;
    }
    std::string problem;
    if (!Trusted(st, &problem)) {
      *error = RefusePath(at, problem);
      close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace lw
