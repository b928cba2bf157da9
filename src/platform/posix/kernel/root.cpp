// The machine root: its name, the trust rule (machine_root.h), the Z: view
// of the file system and the executable's path.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "platform/posix/layer.h"

namespace lw {
namespace {

// How many symbolic links a walk follows above a root (or to an image)
// before it gives up, as the kernel gives up at 40.
constexpr int kMaxLinks = 40;

// Guards the texts that ReportProblem has written.
std::mutex& ProblemLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}


std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

std::string UidText(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  std::string text = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    text += " (" + std::string(found->pw_name) + ")";
  }
  return text;
}

// One step of a walk: the folder reached so far.
struct Step {
  int fd;
  struct stat st;
  std::string path;  // "" for "/"
};

void CloseSteps(std::vector<Step>* steps) {
  for (Step& s : *steps) close(s.fd);
  steps->clear();
}

// Walks the absolute `path` from "/" by the trust rule, following the
// symbolic links that the rule trusts. Every component but the last must
// be a folder; with `create`, missing components are made as folders of
// mode 0700. Returns an O_PATH descriptor of what `path` names, with its
// stat in *st and its path without links in *resolved; or -1 with *error.
int Walk(const std::string& path, bool create, struct stat* st, std::string* resolved,
         DWORD* error) {
  std::vector<Step> steps;
  auto fail = [&](DWORD code) {
    CloseSteps(&steps);
    *error = code;
    return -1;
  };
  auto start = [&]() -> bool {
    CloseSteps(&steps);
    Step top{open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), {}, ""};
    if (top.fd < 0) return false;
    if (fstat(top.fd, &top.st) != 0) {
      close(top.fd);
      return false;
    }
    steps.push_back(top);
    return true;
  };
  if (path.empty() || path[0] != '/') return fail(ERROR_PATH_NOT_FOUND);
  if (!start()) return fail(ErrnoToWin32(errno));
  std::string problem;
  if (!Trusted(steps.back().st, &problem)) return fail(RefusePath("/", problem));
  std::deque<std::string> todo = Components(path);
  int links = 0;
  while (!todo.empty()) {
    std::string name = todo.front();
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (steps.size() > 1) {
        close(steps.back().fd);
        steps.pop_back();
      }
      continue;
    }
    Step& folder = steps.back();
    std::string at = folder.path + "/" + name;
    bool made = false;
    int next = openat(folder.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // Made here, or by someone else at the same moment: either way the
      // folder now found under the name is checked below like any other,
      // so one that another user slipped in is refused.
      if (mkdirat(folder.fd, name.c_str(), 0700) == 0) made = true;
      else if (errno != EEXIST) return fail(ErrnoToWin32(errno));
      next = openat(folder.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int err = errno;
      if (err == ENOENT) return fail(todo.empty() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
      return fail(err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(err));
    }
    Step step{next, {}, at};
    if (fstat(next, &step.st) != 0) {
      close(next);
      return fail(ErrnoToWin32(errno));
    }
    if (S_ISLNK(step.st.st_mode)) {
      // A link is followed only where the rule trusts whoever made it.
      if (step.st.st_uid != geteuid() && step.st.st_uid != 0) {
        close(next);
        return fail(RefusePath(at, "a symbolic link owned by " + UidText(step.st.st_uid) +
                                       ", neither root nor the effective user"));
      }
      char target[4096];
      ssize_t n = readlinkat(next, "", target, sizeof target - 1);
      close(next);
      if (n < 0) return fail(ErrnoToWin32(errno));
      if (++links > kMaxLinks) return fail(ERROR_PATH_NOT_FOUND);
      target[n] = '\0';
      std::deque<std::string> more = Components(target);
      todo.insert(todo.begin(), more.begin(), more.end());
      if (target[0] == '/' && !start()) return fail(ErrnoToWin32(errno));
      continue;
    }
    if (made && step.st.st_uid == geteuid() && (step.st.st_mode & 07777) != 0700) {
      // mkdir's mode is narrowed by the umask, never widened: this only
      // restores the owner's own rights where a umask took them.
      int writable = openat(next, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (writable >= 0) {
        fchmod(writable, 0700);
        fstat(writable, &step.st);
        close(writable);
      }
    }
    if (!Trusted(step.st, &problem)) {
      close(next);
      return fail(RefusePath(at, problem));
    }
    if (!todo.empty() && !S_ISDIR(step.st.st_mode)) {
      close(next);
      return fail(ERROR_PATH_NOT_FOUND);
    }
    steps.push_back(step);
  }
  Step last = steps.back();
  steps.pop_back();
  CloseSteps(&steps);
  *st = last.st;
  *resolved = last.path.empty() ? "/" : last.path;
  return last.fd;
}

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
  if (!Trusted(st, &problem)) {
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
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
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

void ReportProblem(const std::string& text) {
  static std::set<std::string>* told = new std::set<std::string>;
  std::lock_guard<std::mutex> guard(ProblemLock());
  if (!told->insert(text).second) return;
  fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
  fflush(stderr);
}

RootFolder::~RootFolder() {
  if (fd >= 0) close(fd);
}

bool Trusted(const struct stat& st, std::string* problem) {
  uid_t self = geteuid();
  if (S_ISLNK(st.st_mode)) {
    *problem = "a symbolic link";
    return false;
  }
  if (st.st_uid != self && st.st_uid != 0) {
    *problem = "owned by " + UidText(st.st_uid) + ", neither root nor the effective user, " +
               UidText(self);
    return false;
  }
  // A sticky folder lets others add entries but not touch those of root or
  // the effective user, which are all that the rule accepts inside it.
  bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (!sticky && (st.st_mode & S_IWOTH) != 0) {
    *problem = "writable by every user";
    return false;
  }
  if (!sticky && (st.st_mode & S_IWGRP) != 0) {
    *problem = "writable by its group, gid " + std::to_string(st.st_gid);
    return false;
  }
  return true;
}

DWORD RefusePath(const std::string& path, const std::string& problem) {
  ReportProblem("untrusted path " + path + ": " + problem);
  return ERROR_ACCESS_DENIED;
}

DWORD MachineRootName(std::string* name) {
  const char* set = getenv("LINEWARDEN_ROOT");
  if (set != nullptr) {
    if (*set == '\0') {
      ReportProblem("LINEWARDEN_ROOT is set but empty: name the machine root by its absolute path, "
                    "or unset it for the default");
      return ERROR_INVALID_PARAMETER;
    }
    if (set[0] != '/') {
      ReportProblem(std::string("LINEWARDEN_ROOT is not an absolute path: ") + set);
      return ERROR_INVALID_PARAMETER;
    }
    *name = Trimmed(set);
    return ERROR_SUCCESS;
  }
  if (geteuid() == 0) {
    *name = kSystemRootPath;
    return ERROR_SUCCESS;
  }
  // A relative XDG_STATE_HOME is invalid and ignored, as the XDG base
  // directory rules say.
  const char* state = getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    *name = Trimmed(std::string(state) + "/linewarden");
    return ERROR_SUCCESS;
  }
  const char* home = getenv("HOME");
  std::string folder = home != nullptr && home[0] == '/' ? home : "";
  if (folder.empty()) {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      folder = found->pw_dir;
    }
  }
  if (folder.empty()) {
    ReportProblem("no machine root: HOME is not an absolute path; set LINEWARDEN_ROOT");
    return ERROR_INVALID_PARAMETER;
  }
  *name = Trimmed(folder + "/.local/state/linewarden");
  return ERROR_SUCCESS;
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
  error = CheckContents(fd, resolved);
  if (error != ERROR_SUCCESS) {
    close(fd);
    return Fail(error, std::shared_ptr<const RootFolder>());
  }
  auto root = std::make_shared<const RootFolder>(resolved, fd);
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

bool MachineRootIsSystemDefault() {
  std::string name;
  DWORD saved = GetLastError();
  bool system = MachineRootName(&name) == ERROR_SUCCESS && name == kSystemRootPath;
  SetLastError(saved);
  return system;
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

DWORD CheckTrustedFile(const std::string& path, std::string* resolved) {
  struct stat st;
  DWORD error = ERROR_SUCCESS;
  int fd = Walk(path, false, &st, resolved, &error);
  if (fd < 0) return error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error;
  close(fd);
  return ERROR_SUCCESS;
}

std::string UnixToDosPath(const std::string& unixPath) {
  std::string dos = "Z:";
  for (char c : unixPath) dos += (c == '/') ? '\\' : c;
  if (dos.size() == 2) dos += '\\';
  return dos;
}

std::string DosToUnixPath(const std::string& dosPath) {
  std::string path = dosPath;
  if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path.erase(0, 2);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty()) path = "/";
  return path;
}

}  // namespace lw

// The executable's full path in the Z: form. A Unix path that holds a `\`
// or a `"` has no Z: form that reads back as the same file (`\` reads back
// as `/`, a quote ends a quoted ImagePath), so it is refused with
// ERROR_INVALID_NAME rather than named wrongly. As on Windows, a path that does
// not fit is cut to size-1 characters and NUL-terminated, the result is
// `size` and the last error ERROR_INSUFFICIENT_BUFFER. Only the running
// executable (module NULL) is known; any other module is not found.
DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  lw::LayerCall call;
  if (module != nullptr) return lw::Fail(ERROR_MOD_NOT_FOUND, DWORD{0});
  char target[4096];
  ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
  if (n < 0) return lw::Fail(lw::ErrnoToWin32(errno), DWORD{0});
  target[n] = '\0';
  if (strpbrk(target, "\\\"") != nullptr) return lw::Fail(ERROR_INVALID_NAME, DWORD{0});
  std::string dos = lw::UnixToDosPath(target);
  if (size == 0) return lw::Fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
  if (dos.size() + 1 > size) {
    memcpy(fileName, dos.data(), size - 1);
    fileName[size - 1] = '\0';
    return lw::Fail(ERROR_INSUFFICIENT_BUFFER, size);
  }
  memcpy(fileName, dos.c_str(), dos.size() + 1);
  return static_cast<DWORD>(dos.size());
}
