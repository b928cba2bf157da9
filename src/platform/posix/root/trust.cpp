// The trust rule itself (machine_root.h): what a file's owner and mode must
// be for the layer to act on it, and how a refusal is told.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/posix/layer.h"
#include "platform/posix/root/trust_walk.h"

namespace lw {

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

bool TrustedInRoot(const struct stat& st, std::string* problem) {
  if (!Trusted(st, problem)) return false;
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
    *problem = "a file with " + std::to_string(st.st_nlink) + " hard links";
    return false;
  }
  return true;
}

DWORD RefusePath(const std::string& path, const std::string& problem) {
  ReportProblem("untrusted path " + path + ": " + problem);
  return ERROR_ACCESS_DENIED;
}

}  // namespace lw
