// The executable's path, in the drive letter view of the file system.
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/posix/layer.h"
#include "platform/posix/testing.h"

namespace {

// Set by the test-only switch; empty for the executable's own path.
std::string& ModuleFileNameOverride() {
  static std::string* path = new std::string;  // never destroyed: threads may run at exit
  return *path;
}

}  // namespace

void lw::testing::SetModuleFileName(const char* path) {
  ModuleFileNameOverride() = path != nullptr ? path : "";
}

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
  std::string dos = ModuleFileNameOverride();
  if (dos.empty()) {
    char target[4096];
    ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
    if (n < 0) return lw::Fail(lw::ErrnoToWin32(errno), DWORD{0});
    target[n] = '\0';
    if (strpbrk(target, "\\\"") != nullptr) return lw::Fail(ERROR_INVALID_NAME, DWORD{0});
    dos = lw::UnixToDosPath(target);
  }
  if (size == 0) return lw::Fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
  if (dos.size() + 1 > size) {
    memcpy(fileName, dos.data(), size - 1);
    fileName[size - 1] = '\0';
    return lw::Fail(ERROR_INSUFFICIENT_BUFFER, size);
  }
  memcpy(fileName, dos.c_str(), dos.size() + 1);
  return static_cast<DWORD>(dos.size());
}
