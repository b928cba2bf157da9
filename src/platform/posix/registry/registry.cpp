// The registry family on SQLite: the database registry.db in the machine root.
//
//   CREATE TABLE key   (path TEXT PRIMARY KEY COLLATE NOCASE);
//   CREATE TABLE value (key  TEXT NOT NULL COLLATE NOCASE,
//                       name TEXT NOT NULL COLLATE NOCASE,
//                       type INTEGER NOT NULL,
//                       data BLOB NOT NULL,
//                       PRIMARY KEY (key, name));
//
// A key's path is its whole path with the root key's full name, in the case
// in which it was first created; every ancestor, the root key included, has
// a row of its own. A value's data is exactly the bytes handed to
// RegSetValueExA. Other programs (linewdctl, the tests, an operator's sqlite3)
// read and write the same file, so the layer keeps no state of its own beyond
// the one connection per process that the storage helper (store/store.h)
// keeps, with its trust rule, waits, schema check and error map.
//
// Sharing. Every process and thread works on the file at once: the database
// runs in WAL mode, so readers never wait for a writer; each write is one
// IMMEDIATE transaction, so a concurrent writer waits (busy time-out) instead
// of failing, and a reader sees a write whole or not at all. The file and its
// WAL files are private to their owner (0600).
//
// A damaged file. registry.db that is not a database, is corrupt, or holds
// tables of another shape makes every call fail with ERROR_BADDB. The layer
// never rewrites or repairs it; only a database with no tables at all (a
// missing or empty file) is given the schema. Reads never create the file,
// nor the machine root: on a root that does not exist they fail with
// ERROR_PATH_NOT_FOUND.
//
// Results. As on Windows the calls return the error code and leave the
// thread's last error alone: a missing key or value ERROR_FILE_NOT_FOUND, a
// buffer too small ERROR_MORE_DATA with the needed size and nothing written
// past the buffer, a write without write access to the file (or through a
// handle opened without the right) ERROR_ACCESS_DENIED, a handle that is not
// an open key ERROR_INVALID_HANDLE, a key deleted under an open handle
// ERROR_KEY_DELETED.
//
// Limitations, where the layer differs from Windows:
// - Names fold case in ASCII only (the NOCASE collation), as other programs
//   on the file fold it.
// - A handle names its key by path: when a key is deleted and made again
//   under the same path, an old handle reaches the new key.
// - HKEY_CLASSES_ROOT is a root of its own, not a view of the Classes keys.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/posix/layer.h"
#include "platform/registry_update.h"
#include "platform/posix/registry/registry_version.h"
#include "platform/posix/store/store.h"

namespace lw {
namespace {

// The columns, as the schema check holds the file to them: a table of
// another shape (without the NOCASE collation, say, which would make the
// registry case-sensitive) is a foreign file.
const store::Column kKeyColumns[] = {
    {"path", "TEXT", "NOCASE", false, true, false},
};
const store::Column kValueColumns[] = {
    {"key", "TEXT", "NOCASE", true, true, false},
    {"name", "TEXT", "NOCASE", true, true, false},
    {"type", "INTEGER", "BINARY", true, false, false},
    {"data", "BLOB", "BINARY", true, false, false},
};
const store::Table kTables[] = {
    {"key", "CREATE TABLE key   (path TEXT PRIMARY KEY COLLATE NOCASE)", kKeyColumns, 1},
    {"value",
     "CREATE TABLE value (key  TEXT NOT NULL COLLATE NOCASE,\n"
     "                    name TEXT NOT NULL COLLATE NOCASE,\n"
     "                    type INTEGER NOT NULL,\n"
     "                    data BLOB NOT NULL,\n"
     "                    PRIMARY KEY (key, name))",
     kValueColumns, 4},
};

// Windows' limits on the length of a key's name (each component of its
// path) and of a value's name.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;


// The predefined keys, in the order of their handle values 0x80000000 + i.
const char* const kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                  "HKEY_USERS"};

// Every statement of the family, with bound parameters only: key paths and
// value names never become part of the SQL text. The ranges `path >= ?1 AND
// path < ?2` select the descendants of a key P with ?1 = "P\" and ?2 = "P]"
// (']' follows '\'); under NOCASE they compare case-folded, so they find the
// descendants whatever their case, through the primary key's index.
enum Statement {
  kFindKey,
  kInsertKey,
  kGetValue,
  kSetValue,
  kDeleteValue,
  kSubkeys,
  kValueAt,
  kDeleteValuesOfKey,
  kDeleteValuesBelow,
  kDeleteKey,
  kDeleteKeysBelow,
  kDataVersion,
  kStatementCount
};

const char* const kStatementText[kStatementCount] = {
    "SELECT path FROM key WHERE path = ?1",
    "INSERT OR IGNORE INTO key (path) VALUES (?1)",
    "SELECT type, data FROM value WHERE key = ?1 AND name = ?2",
    // The update keeps the name's first case: only type and data change.
    ("INSERT INTO value (key, name, type, data) VALUES (?1, ?2, ?3, ?4) "
     "ON CONFLICT (key, name) DO UPDATE SET type = excluded.type, data = excluded.data"),
    "DELETE FROM value WHERE key = ?1 AND name = ?2",
    "SELECT path FROM key WHERE path >= ?1 AND path < ?2 ORDER BY path",
    // Values are enumerated in the order they were first set, as on Windows.
    "SELECT name, type, data FROM value WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2",
    "DELETE FROM value WHERE key = ?1",
    "DELETE FROM value WHERE key >= ?1 AND key < ?2",
    "DELETE FROM key WHERE path = ?1",
    "DELETE FROM key WHERE path >= ?1 AND path < ?2",
    "PRAGMA data_version",
};


// Every change is made durable before the call returns: FULL, since a
// registry write is rare and what it stores (a service's ImagePath, its
// parameters) must survive a power loss.
const store::Schema kSchema = {
    kRegistryFileName, kTables, 2, "FULL", kStatementText, kStatementCount,
    ERROR_REGISTRY_IO_FAILED,
};

using Database = store::Connection;

// A status that means "there is no registry.db yet": reads then see the
// predefined keys only. Never returned to a caller.
constexpr LONG kNoDatabase = static_cast<LONG>(store::kNoDatabase);

LONG MapSqlite(int rc, const Database* d) { return static_cast<LONG>(d->Error(rc)); }

// One call's use of the process's connection to registry.db: acquired from
// the storage helper and locked until the call returns.
struct Session {
  std::shared_ptr<Database> connection;
  std::unique_lock<std::mutex> held;

  // `forWrite`: the call is about to write, so a missing root or file is
  // made; otherwise a missing or empty file gives kNoDatabase.
  LONG Open(bool forWrite, Database** out) {
    *out = nullptr;
    if (held.owns_lock()) held.unlock();
    DWORD status = store::Acquire(kSchema, forWrite ? store::Need::kWrite : store::Need::kRead,
                                  &connection);
    if (status != ERROR_SUCCESS) return static_cast<LONG>(status);
    held = std::unique_lock<std::mutex>(connection->lock);
    *out = connection.get();
    return ERROR_SUCCESS;
  }
};

// A prepared statement of the connection, reset and with no bindings.
int Prepare(Database* d, Statement which, sqlite3_stmt** out) {
  int rc;
  *out = d->Statement(which, &rc);
  return rc;
}


void BindText(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Runs a statement that yields no rows; SQLITE_DONE becomes SQLITE_OK.
int Run(Database* d, Statement which, const std::string& a, const std::string* b = nullptr) {
  sqlite3_stmt* s;
  int rc = Prepare(d, which, &s);
  if (rc != SQLITE_OK) return rc;
  BindText(s, 1, a);
  if (b != nullptr) BindText(s, 2, *b);
  rc = sqlite3_step(s);
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}


bool IsRootPath(const std::string& path) { return path.find('\\') == std::string::npos; }

// Looks a key up; *found tells whether it exists and *stored receives its
// path in the stored case. The predefined keys always exist.
LONG FindKey(Database* d, const std::string& path, bool* found, std::string* stored) {
  *found = false;
  if (IsRootPath(path)) {
    *found = true;
    if (stored != nullptr) *stored = path;
    return ERROR_SUCCESS;
  }
  if (d == nullptr) return ERROR_SUCCESS;
  sqlite3_stmt* s;
  int rc = Prepare(d, kFindKey, &s);
  if (rc != SQLITE_OK) return MapSqlite(rc, d);
  BindText(s, 1, path);
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    *found = true;
    if (stored != nullptr) {
      *stored = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                            static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    }
    rc = SQLITE_DONE;
  }
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc, d);
}


// Runs `body` (which returns a Win32 code) as one IMMEDIATE transaction,
// committed only when it succeeds.
template <typename Body>
LONG WriteTransaction(Database* d, Body body) {
  return static_cast<LONG>(store::WriteTransaction(*d, body));
}


// The object behind an HKEY that RegOpenKeyExA or RegCreateKeyA returned.
struct KeyObject : HandleObject {
  KeyObject(std::string p, REGSAM a) : HandleObject(HandleKind::RegistryKey), path(std::move(p)), access(a) {}
  const std::string path;  // the whole path, in the stored case
  const REGSAM access;     // the rights asked for when it was opened
};

struct KeyRef {
  std::string path;
  REGSAM access = 0;
};

// The key that a handle names: a predefined key (with every right; the
// file's permissions decide) or an open key handle.
LONG ResolveKey(HKEY key, KeyRef* ref) {
  for (DWORD i = 0; i < 4; ++i) {
    if (key == reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000000u + i)))) {
      ref->path = kRootNames[i];
      ref->access = KEY_ALL_ACCESS;
      return ERROR_SUCCESS;
    }
  }
  auto object = LookupAs<KeyObject>(reinterpret_cast<HANDLE>(key), HandleKind::RegistryKey);
  if (!object) return ERROR_INVALID_HANDLE;
  ref->path = object->path;
  ref->access = object->access;
  return ERROR_SUCCESS;
}

// The path of `subKey` below `base`. An empty or null subKey is the base
// itself; trailing backslashes are ignored; a leading backslash or an empty
// name between two backslashes is not a path; a name longer than Windows
// allows (kMaxKeyName) is ERROR_INVALID_PARAMETER, as there.
LONG JoinPath(const std::string& base, LPCSTR subKey, std::string* path) {
  *path = base;
  if (subKey == nullptr || *subKey == '\0') return ERROR_SUCCESS;
  size_t length = strlen(subKey);
  while (length > 0 && subKey[length - 1] == '\\') --length;
  if (subKey[0] == '\\') return ERROR_BAD_PATHNAME;
  size_t nameLength = 0;
  for (size_t i = 0; i < length; ++i) {
    if (subKey[i] != '\\') {
      if (++nameLength > kMaxKeyName) return ERROR_INVALID_PARAMETER;
      continue;
    }
    if (i > 0 && subKey[i - 1] == '\\') return ERROR_BAD_PATHNAME;
    nameLength = 0;
  }
  if (length == 0) return ERROR_SUCCESS;
  path->append("\\");
  path->append(subKey, length);
  return ERROR_SUCCESS;
}

LONG NewKeyHandle(const std::string& path, REGSAM access, PHKEY result) {
  DWORD savedError = GetLastError();
  HANDLE h = InsertHandle(std::make_shared<KeyObject>(path, access));
  SetLastError(savedError);
  if (h == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *result = reinterpret_cast<HKEY>(h);
  return ERROR_SUCCESS;
}

// The status of a call on a key that is gone: its handle's key was deleted.
LONG MissingKeyStatus(const std::string& path) {
  return IsRootPath(path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

// The key that a handle names, where the handle grants `rights`.
LONG ResolveKeyWith(HKEY key, REGSAM rights, KeyRef* ref) {
  LONG status = ResolveKey(key, ref);
  if (status != ERROR_SUCCESS) return status;
  if ((ref->access & rights) != rights) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// What a lookup in the key at `path` that found nothing gives: `absent`
// while the key exists, ERROR_KEY_DELETED once it is gone (a handle that
// outlived its key).
LONG NothingFoundStatus(Database* d, const std::string& path, LONG absent) {
  bool found;
  LONG status = FindKey(d, path, &found, nullptr);
  if (status != ERROR_SUCCESS) return status;
  return found ? absent : ERROR_KEY_DELETED;
}

// Opens the database to read or change what the existing key at `path`
// holds. Where there is none yet, no key but the root keys exists: a root
// key gives `rootStatus`, any other ERROR_KEY_DELETED. Called with
// the session's lock held.
LONG OpenKeyDatabase(Session* session, const std::string& path, LONG rootStatus, Database** d) {
  LONG status = session->Open(false, d);
  if (status == kNoDatabase) return IsRootPath(path) ? rootStatus : ERROR_KEY_DELETED;
  return status;
}

// The descendants' range bounds of a key (see kStatementText).
std::string Below(const std::string& path) { return path + "\\"; }
std::string Beyond(const std::string& path) { return path + "]"; }

// Hands out the value of a row (its type in `typeColumn`, its data in the
// next) as RegQueryValueExA and RegEnumValueA do: the type where asked for;
// the data where a buffer is given and it fits, else ERROR_MORE_DATA with
// the buffer untouched; the size of the data in every case.
LONG ReturnValue(sqlite3_stmt* s, int typeColumn, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  const DWORD valueType = static_cast<DWORD>(sqlite3_column_int64(s, typeColumn));
  const void* bytes = sqlite3_column_blob(s, typeColumn + 1);
  const DWORD size = static_cast<DWORD>(sqlite3_column_bytes(s, typeColumn + 1));
  LONG status = ERROR_SUCCESS;
  if (type != nullptr) *type = valueType;
  if (data != nullptr && *dataSize < size) {
    status = ERROR_MORE_DATA;
  } else if (data != nullptr && size > 0) {
    memcpy(data, bytes, size);
  }
  if (dataSize != nullptr) *dataSize = size;
  return status;
}

}  // namespace
}  // namespace lw

LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  lw::LayerCall call;
  (void)options;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  lw::KeyRef base;
  LONG status = lw::ResolveKey(key, &base);
  if (status != ERROR_SUCCESS) return status;
  std::string path;
  status = lw::JoinPath(base.path, subKey, &path);
  if (status != ERROR_SUCCESS) return status;
  lw::Session session;
  lw::Database* d;
  status = session.Open(false, &d);
  if (status != ERROR_SUCCESS && status != lw::kNoDatabase) return status;
  bool found;
  std::string stored;
  status = lw::FindKey(d, path, &found, &stored);
  if (status != ERROR_SUCCESS) return status;
  if (!found) return ERROR_FILE_NOT_FOUND;
  return lw::NewKeyHandle(stored, access, result);
}

// Opens the key, creating it and every missing ancestor in one transaction.
// An empty subKey returns the handle passed in, as on Windows. Creating a key
// needs KEY_CREATE_SUB_KEY on the handle; opening an existing one does not.
LSTATUS WINAPI RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  lw::LayerCall call;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  lw::KeyRef base;
  LONG status = lw::ResolveKey(key, &base);
  if (status != ERROR_SUCCESS) {
    *result = nullptr;
    return status;
  }
  std::string path;
  status = lw::JoinPath(base.path, subKey, &path);
  if (status != ERROR_SUCCESS) {
    *result = nullptr;
    return status;
  }
  if (path == base.path) {
    *result = key;
    return ERROR_SUCCESS;
  }
  *result = nullptr;
  lw::Session session;
  lw::Database* d;
  status = session.Open(false, &d);
  if (status != ERROR_SUCCESS && status != lw::kNoDatabase) return status;
  bool found = false;
  std::string stored;
  if (status == ERROR_SUCCESS) {
    status = lw::FindKey(d, path, &found, &stored);
    if (status != ERROR_SUCCESS) return status;
  }
  if (!found) {
    if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    status = session.Open(true, &d);
    if (status != ERROR_SUCCESS) return status;
    status = lw::WriteTransaction(d, [&]() -> LONG {
      bool baseFound;
      LONG s = lw::FindKey(d, base.path, &baseFound, nullptr);
      if (s != ERROR_SUCCESS) return s;
      if (!baseFound) return lw::MissingKeyStatus(base.path);
      // Every ancestor from the root key down, each in the case of whoever
      // made it first: an existing one keeps its stored case, which the
      // path of its subkeys then repeats.
      size_t at = path.find('\\');
      stored = path.substr(0, at);
      int rc = lw::Run(d, lw::kInsertKey, stored);
      while (rc == SQLITE_OK && at != std::string::npos) {
        size_t next = path.find('\\', at + 1);
        std::string candidate = stored + path.substr(at, next == std::string::npos ? next : next - at);
        rc = lw::Run(d, lw::kInsertKey, candidate);
        if (rc != SQLITE_OK) break;
        LONG s2 = lw::FindKey(d, candidate, &found, &stored);
        if (s2 != ERROR_SUCCESS) return s2;
        if (!found) return ERROR_BADDB;
        at = next;
      }
      return lw::MapSqlite(rc, d);
    });
    if (status != ERROR_SUCCESS) return status;
  }
  return lw::NewKeyHandle(stored, KEY_ALL_ACCESS, result);
}

// Without a data buffer only the size (and type) is given. Where the buffer
// is too small: ERROR_MORE_DATA, *dataSize the size needed, the buffer
// untouched.
LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                LPBYTE data, LPDWORD dataSize) {
  lw::LayerCall call;
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
  lw::KeyRef ref;
  LONG status = lw::ResolveKeyWith(key, KEY_QUERY_VALUE, &ref);
  if (status != ERROR_SUCCESS) return status;
  std::string name = valueName != nullptr ? valueName : "";
  lw::Session session;
  lw::Database* d;
  status = lw::OpenKeyDatabase(&session, ref.path, ERROR_FILE_NOT_FOUND, &d);
  if (status != ERROR_SUCCESS) return status;
  sqlite3_stmt* s;
  int rc = lw::Prepare(d, lw::kGetValue, &s);
  if (rc != SQLITE_OK) return lw::MapSqlite(rc, d);
  lw::BindText(s, 1, ref.path);
  lw::BindText(s, 2, name);
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    status = lw::ReturnValue(s, 0, type, data, dataSize);
    sqlite3_reset(s);
    return status;
  }
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return lw::MapSqlite(rc, d);
  return lw::NothingFoundStatus(d, ref.path, ERROR_FILE_NOT_FOUND);
}

namespace lw {
namespace {

// Whether the value `name` of the key at `path` is as `read` says, inside
// the caller's transaction.
LONG ValueIs(Database* d, const std::string& path, const std::string& name,
             const registry::ValueAsRead& read, bool* same) {
  sqlite3_stmt* s;
  int rc = Prepare(d, kGetValue, &s);
  if (rc != SQLITE_OK) return MapSqlite(rc, d);
  BindText(s, 1, path);
  BindText(s, 2, name);
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    const DWORD type = static_cast<DWORD>(sqlite3_column_int64(s, 0));
    const void* bytes = sqlite3_column_blob(s, 1);
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(s, 1));
    *same = read.status == ERROR_SUCCESS && read.type == type && read.data.size() == size &&
            (size == 0 || memcmp(read.data.data(), bytes, size) == 0);
  } else if (rc == SQLITE_DONE) {
    *same = read.status == ERROR_FILE_NOT_FOUND;
  }
  sqlite3_reset(s);
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc, d);
}

// RegSetValueExA, and with `read` (not null) SetValueIfUnchanged.
LONG SetValue(HKEY key, LPCSTR valueName, DWORD type, const BYTE* data, DWORD dataSize,
              const registry::ValueAsRead* read, bool* changed) {
  KeyRef ref;
  LONG status = ResolveKeyWith(key, KEY_SET_VALUE, &ref);
  if (status != ERROR_SUCCESS) return status;
  if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
  if (dataSize > 0x7fffffffu) return ERROR_INVALID_PARAMETER;
  std::string name = valueName != nullptr ? valueName : "";
  if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  Session session;
  Database* d;
  status = session.Open(true, &d);
  if (status != ERROR_SUCCESS) return status;
  return WriteTransaction(d, [&]() -> LONG {
    bool found;
    std::string stored;
    LONG s = FindKey(d, ref.path, &found, &stored);
    if (s != ERROR_SUCCESS) return s;
    if (!found) return ERROR_KEY_DELETED;
    if (read != nullptr) {
      bool same = false;
      s = ValueIs(d, stored, name, *read, &same);
      if (s != ERROR_SUCCESS) return s;
      *changed = !same;
      if (!same) return ERROR_SUCCESS;  // nothing written: the commit is empty
    }
    int rc = SQLITE_OK;
    if (IsRootPath(stored)) rc = Run(d, kInsertKey, stored);
    if (rc != SQLITE_OK) return MapSqlite(rc, d);
    sqlite3_stmt* st;
    rc = Prepare(d, kSetValue, &st);
    if (rc != SQLITE_OK) return MapSqlite(rc, d);
    BindText(st, 1, stored);
    BindText(st, 2, name);
    sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(type));
    // A zero-length blob, not NULL, for empty data.
    if (dataSize == 0) {
      sqlite3_bind_zeroblob(st, 4, 0);
    } else {
      sqlite3_bind_blob(st, 4, data, static_cast<int>(dataSize), SQLITE_TRANSIENT);
    }
    rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc, d);
  });
}

}  // namespace
}  // namespace lw

// Stores the value's type and exactly `dataSize` bytes; a value that exists
// keeps the case of its name.
LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                              const BYTE* data, DWORD dataSize) {
  lw::LayerCall call;
  (void)reserved;
  return lw::SetValue(key, valueName, type, data, dataSize, nullptr, nullptr);
}

// The tool's conditional change (platform/registry_update.h).
LONG lw::registry::SetValueIfUnchanged(HKEY key, LPCSTR valueName, const ValueAsRead& read,
                                       DWORD type, const BYTE* data, DWORD dataSize,
                                       bool* changed) {
  lw::LayerCall call;
  if (changed == nullptr) return ERROR_INVALID_PARAMETER;
  *changed = false;
  return lw::SetValue(key, valueName, type, data, dataSize, &read, changed);
}

// Closing a predefined key succeeds and changes nothing, as on Windows.
LSTATUS WINAPI RegCloseKey(HKEY key) {
  lw::LayerCall call;
  lw::KeyRef ref;
  LONG status = lw::ResolveKey(key, &ref);
  if (status != ERROR_SUCCESS) return status;
  if (lw::RemoveHandle(reinterpret_cast<HANDLE>(key), lw::HandleKind::RegistryKey)) {
    return ERROR_SUCCESS;
  }
  return lw::IsRootPath(ref.path) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName) {
  lw::LayerCall call;
  lw::KeyRef ref;
  LONG status = lw::ResolveKeyWith(key, KEY_SET_VALUE, &ref);
  if (status != ERROR_SUCCESS) return status;
  std::string name = valueName != nullptr ? valueName : "";
  lw::Session session;
  lw::Database* d;
  status = lw::OpenKeyDatabase(&session, ref.path, ERROR_FILE_NOT_FOUND, &d);
  if (status != ERROR_SUCCESS) return status;
  return lw::WriteTransaction(d, [&]() -> LONG {
    bool found;
    LONG s = lw::FindKey(d, ref.path, &found, nullptr);
    if (s != ERROR_SUCCESS) return s;
    if (!found) return ERROR_KEY_DELETED;
    int rc = lw::Run(d, lw::kDeleteValue, ref.path, &name);
    if (rc != SQLITE_OK) return lw::MapSqlite(rc, d);
    return sqlite3_changes(d->db) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

// With a subKey: that key, its values and all its subkeys go. Without one:
// the values and subkeys of `key` go and the key stays; the handle then
// needs DELETE, KEY_ENUMERATE_SUB_KEYS and KEY_QUERY_VALUE, as on Windows.
LSTATUS WINAPI RegDeleteTreeA(HKEY key, LPCSTR subKey) {
  lw::LayerCall call;
  lw::KeyRef ref;
  LONG status = lw::ResolveKey(key, &ref);
  if (status != ERROR_SUCCESS) return status;
  std::string path;
  status = lw::JoinPath(ref.path, subKey, &path);
  if (status != ERROR_SUCCESS) return status;
  bool keepKey = path == ref.path;
  const REGSAM needed = DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
  if (keepKey && (ref.access & needed) != needed) return ERROR_ACCESS_DENIED;
  lw::Session session;
  lw::Database* d;
  status = session.Open(false, &d);
  if (status == lw::kNoDatabase) {
    return keepKey && lw::IsRootPath(path) ? ERROR_SUCCESS
           : keepKey                       ? ERROR_KEY_DELETED
                                           : ERROR_FILE_NOT_FOUND;
  }
  if (status != ERROR_SUCCESS) return status;
  return lw::WriteTransaction(d, [&]() -> LONG {
    bool found;
    std::string stored;
    LONG s = lw::FindKey(d, path, &found, &stored);
    if (s != ERROR_SUCCESS) return s;
    if (!found) return keepKey ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    std::string below = lw::Below(stored), beyond = lw::Beyond(stored);
    int rc = lw::Run(d, lw::kDeleteValuesBelow, below, &beyond);
    if (rc == SQLITE_OK) rc = lw::Run(d, lw::kDeleteKeysBelow, below, &beyond);
    if (rc == SQLITE_OK) rc = lw::Run(d, lw::kDeleteValuesOfKey, stored);
    if (rc == SQLITE_OK && !keepKey) rc = lw::Run(d, lw::kDeleteKey, stored);
    return lw::MapSqlite(rc, d);
  });
}

// Subkeys come in the order of their names, compared case-folded. A name
// that does not fit (with its NUL) gives ERROR_MORE_DATA and writes nothing.
LSTATUS WINAPI RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameSize) {
  lw::LayerCall call;
  lw::KeyRef ref;
  LONG status = lw::ResolveKeyWith(key, KEY_ENUMERATE_SUB_KEYS, &ref);
  if (status != ERROR_SUCCESS) return status;
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  lw::Session session;
  lw::Database* d;
  status = lw::OpenKeyDatabase(&session, ref.path, ERROR_NO_MORE_ITEMS, &d);
  if (status != ERROR_SUCCESS) return status;
  bool found;
  status = lw::FindKey(d, ref.path, &found, nullptr);
  if (status != ERROR_SUCCESS) return status;
  if (!found) return ERROR_KEY_DELETED;
  sqlite3_stmt* s;
  int rc = lw::Prepare(d, lw::kSubkeys, &s);
  if (rc != SQLITE_OK) return lw::MapSqlite(rc, d);
  std::string below = lw::Below(ref.path), beyond = lw::Beyond(ref.path);
  lw::BindText(s, 1, below);
  lw::BindText(s, 2, beyond);
  DWORD seen = 0;
  status = ERROR_NO_MORE_ITEMS;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const char* path = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    size_t length = static_cast<size_t>(sqlite3_column_bytes(s, 0));
    if (length <= below.size()) continue;
    const char* child = path + below.size();
    size_t childLength = length - below.size();
    if (memchr(child, '\\', childLength) != nullptr) continue;  // a grandchild
    if (seen++ < index) continue;
    if (childLength + 1 > nameSize) {
      status = ERROR_MORE_DATA;
    } else {
      memcpy(name, child, childLength);
      name[childLength] = '\0';
      status = ERROR_SUCCESS;
    }
    rc = SQLITE_DONE;
    break;
  }
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return lw::MapSqlite(rc, d);
  return status;
}

// Values come in the order in which they were first set. A name that does
// not fit gives ERROR_MORE_DATA and writes nothing; data that does not fit
// gives ERROR_MORE_DATA with the name, the type and the size needed.
LSTATUS WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize,
                             LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  lw::LayerCall call;
  if (valueName == nullptr || valueNameSize == nullptr || reserved != nullptr ||
      (data != nullptr && dataSize == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  lw::KeyRef ref;
  LONG status = lw::ResolveKeyWith(key, KEY_QUERY_VALUE, &ref);
  if (status != ERROR_SUCCESS) return status;
  lw::Session session;
  lw::Database* d;
  status = lw::OpenKeyDatabase(&session, ref.path, ERROR_NO_MORE_ITEMS, &d);
  if (status != ERROR_SUCCESS) return status;
  sqlite3_stmt* s;
  int rc = lw::Prepare(d, lw::kValueAt, &s);
  if (rc != SQLITE_OK) return lw::MapSqlite(rc, d);
  lw::BindText(s, 1, ref.path);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(index));
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    const char* n = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    size_t nameLength = static_cast<size_t>(sqlite3_column_bytes(s, 0));
    if (nameLength + 1 > *valueNameSize) {
      status = ERROR_MORE_DATA;
    } else {
      memcpy(valueName, n, nameLength);
      valueName[nameLength] = '\0';
      *valueNameSize = static_cast<DWORD>(nameLength);
      status = lw::ReturnValue(s, 1, type, data, dataSize);
    }
    sqlite3_reset(s);
    return status;
  }
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return lw::MapSqlite(rc, d);
  return lw::NothingFoundStatus(d, ref.path, ERROR_NO_MORE_ITEMS);
}

namespace lw {
namespace registry {

bool CurrentVersion(Version* out) {
  Session session;
  Database* d = nullptr;
  if (session.Open(false, &d) != ERROR_SUCCESS) return false;
  int rc;
  sqlite3_stmt* s = d->Statement(kDataVersion, &rc);
  if (s == nullptr) return false;
  rc = sqlite3_step(s);
  const bool row = rc == SQLITE_ROW;
  if (row) out->others = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  if (!row) return false;
  out->device = d->device;
  out->inode = d->inode;
  out->pid = d->pid;
  out->connection = d->serial;
  out->own = sqlite3_total_changes64(d->db);
  return true;
}

}  // namespace registry
}  // namespace lw
