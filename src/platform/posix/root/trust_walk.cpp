// The trust walk: a path followed from "/" by the trust rule, with the
// symbolic links that the rule trusts (machine_root.h).
#include "platform/posix/root/trust_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/posix/layer.h"

namespace lw {
namespace {

// How many symbolic links a walk follows above a root (or to an image)
// before it gives up, as the kernel gives up at 40.
constexpr int kMaxLinks = 40;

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

}  // namespace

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

DWORD CheckTrustedFile(const std::string& path, std::string* resolved) {
  struct stat st;
  DWORD error = ERROR_SUCCESS;
  int fd = Walk(path, false, &st, resolved, &error);
  if (fd < 0) return error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error;
  close(fd);
  return ERROR_SUCCESS;
}

}  // namespace lw
