// The machine root, the Z: view of the file system and the executable's path.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/layer.h"

namespace lw {
namespace {

const char kSystemRoot[] = "/var/lib/linewarden";

std::string ChooseRoot() {
  const char* set = getenv("LINEWARDEN_ROOT");
  if (set != nullptr && *set != '\0') return set;
  if (geteuid() == 0) return kSystemRoot;
  const char* state = getenv("XDG_STATE_HOME");
  if (state != nullptr && *state != '\0') return std::string(state) + "/linewarden";
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/state/linewarden";
}

}  // namespace

int MakeDirectories(const std::string& path, unsigned mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents get the ordinary mode; only the last folder gets `mode`.
    int err = MakeDirectories(path.substr(0, slash), 0755);
    if (err != 0) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    if (errno != EEXIST) return errno;
    // Made meanwhile by another thread or process: keep its mode.
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }
  chmod(path.c_str(), mode);  // mkdir's mode is narrowed by the umask
  return 0;
}

std::string MachineRoot() {
  std::string root = ChooseRoot();
  int err = MakeDirectories(root, 0755);
  if (err != 0) {
    SetLastError(ErrnoToWin32(err));
    return std::string();
  }
  return root;
}

bool MachineRootIsSystemDefault() {
  std::string root = ChooseRoot();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root == kSystemRoot;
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
