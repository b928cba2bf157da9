// The machine root's name: LINEWARDEN_ROOT, or the default for the
// effective user (platform/machine_root_name.h).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/machine_root_name.h"
#include "platform/posix/layer.h"

namespace lw {
namespace {

// Settles where the machine root lies from the environment and the effective user, and the first
// source that applies wins: LINEWARDEN_ROOT, the system path for uid 0, XDG_STATE_HOME, then the
// home folder. The owner lookup and the system default test both start from that choice. Nothing
// is kept between calls, so a changed environment changes the next answer.
std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

DWORD MachineRootName(std::string* name) {
  const char* set = getenv("LINEWARDEN_ROOT");
  if (set != nullptr) {
    // A value that is set but unusable ends the call instead of falling through to a default,
    // which would put the caller on a different root.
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
  // Tested before XDG_STATE_HOME and HOME, so a root process that inherited another user's
  // environment still gets the system path.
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
    // A uid without an entry also returns 0, with `found` left null.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      // Copied here because pw_dir points into `buffer`, which ends with this block.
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

DWORD MachineRootOwner(std::string* name, unsigned long* uid) {
  DWORD error = MachineRootName(name);
  if (error != ERROR_SUCCESS) return error;
  struct stat st;
  // On failure *name is already filled in, but *uid is untouched.
  if (stat(name->c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
  *uid = st.st_uid;
  return ERROR_SUCCESS;
}

bool MachineRootIsSystemDefault() {
  std::string name;
  DWORD saved = GetLastError();
  bool system = MachineRootName(&name) == ERROR_SUCCESS && name == kSystemRootPath;
  SetLastError(saved);
  return system;
}

}  // namespace lw
