// Loading and letting go of SQLite (sqlite_library.h).
#include "platform/posix/store/sqlite_library.h"

#include <dlfcn.h>

namespace lw {
namespace sql {

Entries entries;

namespace {
// The library's file name, as the dynamic loader looks it up: Debian's
// libsqlite3-0.
const char kLibrary[] = "libsqlite3.so.0";
void* handle = nullptr;
}  // namespace

// The library is found as the program's own libraries are (the loader's
// search path), so it is the same file that linking to it would have
// taken. RTLD_LOCAL keeps its names out of the process's lookup scope, so
// that a later dlclose leaves nothing behind that refers to it.
bool Load(std::string* why) {
  if (handle != nullptr) return true;
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* said = dlerror();
    *why = said != nullptr ? said : kLibrary;
    return false;
  }
  Entries loaded;
  const char* missing = nullptr;
#define LW_SQLITE_LOOKUP(name)                                                       \
  loaded.name = reinterpret_cast<decltype(loaded.name)>(dlsym(library, "sqlite3_" #name)); \
  if (loaded.name == nullptr && missing == nullptr) missing = "sqlite3_" #name;
  LW_SQLITE_ENTRIES(LW_SQLITE_LOOKUP)
#undef LW_SQLITE_LOOKUP
  if (missing != nullptr) {
    *why = std::string(kLibrary) + " has no " + missing + " (SQLite 3.37 or later is needed)";
    dlclose(library);
    return false;
  }
  entries = loaded;
  handle = library;
  return true;
}

void Unload() {
  if (handle == nullptr) return;
  entries.shutdown();
  entries = Entries();
  dlclose(handle);
  handle = nullptr;
}

}  // namespace sql
}  // namespace lw
