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
// one connection per process.
//
// Sharing. Every process and thread works on the file at once: the database
// runs in WAL mode, so readers never wait for a writer; each write is one
// IMMEDIATE transaction, so a concurrent writer waits (busy time-out) instead
// of failing, and a reader sees a write whole or not at all. The WAL files are
// kept when the last connection closes, so that a user who may read the file
// but not write it (an administrator's registry read by anyone) can still open
// it.
//
// A damaged file. registry.db that is not a database, is corrupt, or holds
// tables of another shape makes every call fail with ERROR_BADDB. The layer
// never rewrites or repairs it; only a database with no tables at all (a
// missing or empty file) is given the schema. Reads never create the file.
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

namespace lw {
namespace {

// The schema, as other programs that share the file rely on it.
const char kCreateKeyTable[] = "CREATE TABLE key   (path TEXT PRIMARY KEY COLLATE NOCASE)";
const char kCreateValueTable[] =
    "CREATE TABLE value (key  TEXT NOT NULL COLLATE NOCASE,\n"
    "                    name TEXT NOT NULL COLLATE NOCASE,\n"
    "                    type INTEGER NOT NULL,\n"
    "                    data BLOB NOT NULL,\n"
    "                    PRIMARY KEY (key, name))";

// How long a write waits for another process's transaction to end.
constexpr int kBusyTimeoutMs = 10000;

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
};

// The process's connection to the registry.db of one machine root.
struct Database {
  std::string file;
  pid_t pid = 0;  // a connection is never used across fork()
  dev_t device = 0;
  ino_t inode = 0;
  sqlite3* db = nullptr;
  sqlite3_stmt* statements[kStatementCount] = {};
};

// Guards `current` and every use of its connection. Never destroyed: worker
// threads may still be in a registry call when the process ends.
std::mutex& RegistryLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
Database* current = nullptr;

// A status that means "there is no registry.db yet": reads then see the
// predefined keys only. Never returned to a caller.
constexpr LONG kNoDatabase = -1;

// The Win32 code for a SQLite result.
LONG MapSqlite(int rc, sqlite3* db) {
  int err = db != nullptr ? sqlite3_system_errno(db) : 0;
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return ERROR_SUCCESS;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    // The family's statements fail to prepare or run only against a database
    // whose tables have another shape.
    case SQLITE_ERROR:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT: return ERROR_BADDB;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_TIMEOUT;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
    case SQLITE_CANTOPEN:
      if (err == EACCES || err == EPERM || err == EROFS) return ERROR_ACCESS_DENIED;
      return ERROR_CANTOPEN;
    default:
      if (err == EACCES || err == EPERM || err == EROFS) return ERROR_ACCESS_DENIED;
      return ERROR_REGISTRY_IO_FAILED;
  }
}

void CloseDatabase(Database* d) {
  for (sqlite3_stmt*& s : d->statements) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  sqlite3_close_v2(d->db);
  delete d;
}

// A prepared statement of the connection, reset and with no bindings.
int Prepare(Database* d, Statement which, sqlite3_stmt** out) {
  sqlite3_stmt*& s = d->statements[which];
  if (s == nullptr) {
    int rc = sqlite3_prepare_v3(d->db, kStatementText[which], -1, SQLITE_PREPARE_PERSISTENT, &s,
                                nullptr);
    if (rc != SQLITE_OK) return rc;
  } else {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  *out = s;
  return SQLITE_OK;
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

int Exec(Database* d, const char* sql) { return sqlite3_exec(d->db, sql, nullptr, nullptr, nullptr); }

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
  if (rc != SQLITE_OK) return MapSqlite(rc, d->db);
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
  return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc, d->db);
}

// Counts the tables of the file: ours (0, 1 or 2) and all of them.
int CountTables(Database* d, int* ours, int* all) {
  sqlite3_stmt* s;
  int rc = sqlite3_prepare_v2(
      d->db,
      "SELECT count(*), coalesce(sum(name IN ('key', 'value')), 0) FROM sqlite_master "
      "WHERE type = 'table'",
      -1, &s, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    *all = sqlite3_column_int(s, 0);
    *ours = sqlite3_column_int(s, 1);
    rc = SQLITE_OK;
  }
  sqlite3_finalize(s);
  return rc;
}

// Gives a database without tables the schema, inside one transaction that
// checks again, since another process may do the same at the same moment.
int CreateSchema(Database* d) {
  int rc = Exec(d, "PRAGMA journal_mode=WAL");
  if (rc != SQLITE_OK) return rc;
  rc = Exec(d, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  int ours = 0, all = 0;
  rc = CountTables(d, &ours, &all);
  if (rc == SQLITE_OK && all == 0) {
    rc = Exec(d, kCreateKeyTable);
    if (rc == SQLITE_OK) rc = Exec(d, kCreateValueTable);
  } else if (rc == SQLITE_OK && ours != 2) {
    rc = SQLITE_NOTADB;
  }
  if (rc == SQLITE_OK) rc = Exec(d, "COMMIT");
  if (rc != SQLITE_OK) Exec(d, "ROLLBACK");
  return rc;
}

// Opens registry.db for one call, reusing the process's connection while it
// still names the same file. `forWrite`: the call is about to write, so a
// missing file is created; otherwise a missing or empty file gives
// kNoDatabase. Called with RegistryLock() held.
LONG OpenDatabase(bool forWrite, Database** out) {
  *out = nullptr;
  DWORD savedError = GetLastError();
  std::string root = MachineRoot();
  if (root.empty()) {
    LONG code = static_cast<LONG>(GetLastError());
    SetLastError(savedError);
    return code != ERROR_SUCCESS ? code : ERROR_ACCESS_DENIED;
  }
  std::string file = root + "/registry.db";
  struct stat st;
  bool exists = stat(file.c_str(), &st) == 0;
  int statError = exists ? 0 : errno;
  if (current != nullptr && current->pid == getpid() && current->file == file && exists &&
      current->device == st.st_dev && current->inode == st.st_ino) {
    *out = current;
    return ERROR_SUCCESS;
  }
  if (current != nullptr) {
    // A connection inherited through fork() belongs to the parent: leave it
    // untouched (closing it here could end the parent's locks).
    if (current->pid == getpid()) CloseDatabase(current);
    current = nullptr;
  }
  if (!exists && !forWrite) return statError == ENOENT ? kNoDatabase : static_cast<LONG>(ErrnoToWin32(statError));

  Database* d = new Database;
  d->file = file;
  d->pid = getpid();
  // SQLITE_OPEN_READWRITE falls back to reading only where the file is not
  // writable; a write then fails with SQLITE_READONLY.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (forWrite ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(file.c_str(), &d->db, flags, nullptr);
  LONG status = ERROR_SUCCESS;
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(d->db, 1);
    sqlite3_busy_timeout(d->db, kBusyTimeoutMs);
    int persist = 1;
    sqlite3_file_control(d->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    int ours = 0, all = 0;
    rc = CountTables(d, &ours, &all);
    if (rc == SQLITE_OK && ours != 2) {
      if (all != 0) {
        status = ERROR_BADDB;
      } else if (!forWrite) {
        status = kNoDatabase;
      } else {
        rc = CreateSchema(d);
      }
    }
    // A file that another program made keeps the journal mode it was given:
    // the layer does not change a file that it did not create.
    if (rc == SQLITE_OK && status == ERROR_SUCCESS) rc = Exec(d, "PRAGMA synchronous=FULL");
  }
  if (rc != SQLITE_OK) status = MapSqlite(rc, d->db);
  if (status == ERROR_SUCCESS && stat(file.c_str(), &st) != 0) status = ERROR_CANTOPEN;
  if (status != ERROR_SUCCESS) {
    CloseDatabase(d);
    return status;
  }
  d->device = st.st_dev;
  d->inode = st.st_ino;
  current = d;
  *out = d;
  return ERROR_SUCCESS;
}

// Runs `body` (which returns a Win32 code) as one IMMEDIATE transaction,
// committed only when it succeeds.
template <typename Body>
LONG WriteTransaction(Database* d, Body body) {
  int rc = Exec(d, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return MapSqlite(rc, d->db);
  LONG status = body();
  if (status == ERROR_SUCCESS) {
    rc = Exec(d, "COMMIT");
    if (rc != SQLITE_OK) status = MapSqlite(rc, d->db);
  }
  if (status != ERROR_SUCCESS) Exec(d, "ROLLBACK");
  return status;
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
// name between two backslashes is not a path.
LONG JoinPath(const std::string& base, LPCSTR subKey, std::string* path) {
  *path = base;
  if (subKey == nullptr || *subKey == '\0') return ERROR_SUCCESS;
  size_t length = strlen(subKey);
  while (length > 0 && subKey[length - 1] == '\\') --length;
  if (subKey[0] == '\\') return ERROR_BAD_PATHNAME;
  for (size_t i = 1; i < length; ++i) {
    if (subKey[i] == '\\' && subKey[i - 1] == '\\') return ERROR_BAD_PATHNAME;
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
// RegistryLock() held.
LONG OpenKeyDatabase(const std::string& path, LONG rootStatus, Database** d) {
  LONG status = OpenDatabase(false, d);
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
  std::lock_guard<std::mutex> guard(lw::RegistryLock());
  lw::Database* d;
  status = lw::OpenDatabase(false, &d);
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
  std::lock_guard<std::mutex> guard(lw::RegistryLock());
  lw::Database* d;
  status = lw::OpenDatabase(false, &d);
  if (status != ERROR_SUCCESS && status != lw::kNoDatabase) return status;
  bool found = false;
  std::string stored;
  if (status == ERROR_SUCCESS) {
    status = lw::FindKey(d, path, &found, &stored);
    if (status != ERROR_SUCCESS) return status;
  }
  if (!found) {
    if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    status = lw::OpenDatabase(true, &d);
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
      return lw::MapSqlite(rc, d->db);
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
  std::lock_guard<std::mutex> guard(lw::RegistryLock());
  lw::Database* d;
  status = lw::OpenKeyDatabase(ref.path, ERROR_FILE_NOT_FOUND, &d);
  if (status != ERROR_SUCCESS) return status;
  sqlite3_stmt* s;
  int rc = lw::Prepare(d, lw::kGetValue, &s);
  if (rc != SQLITE_OK) return lw::MapSqlite(rc, d->db);
  lw::BindText(s, 1, ref.path);
  lw::BindText(s, 2, name);
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    status = lw::ReturnValue(s, 0, type, data, dataSize);
    sqlite3_reset(s);
    return status;
  }
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return lw::MapSqlite(rc, d->db);
  return lw::NothingFoundStatus(d, ref.path, ERROR_FILE_NOT_FOUND);
}

// Stores the value's type and exactly `dataSize` bytes; a value that exists
// keeps the case of its name.
LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                              const BYTE* data, DWORD dataSize) {
  lw::LayerCall call;
  (void)reserved;
  lw::KeyRef ref;
  LONG status = lw::ResolveKeyWith(key, KEY_SET_VALUE, &ref);
  if (status != ERROR_SUCCESS) return status;
  if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
  if (dataSize > 0x7fffffffu) return ERROR_INVALID_PARAMETER;
  std::string name = valueName != nullptr ? valueName : "";
  std::lock_guard<std::mutex> guard(lw::RegistryLock());
  lw::Database* d;
  status = lw::OpenDatabase(true, &d);
  if (status != ERROR_SUCCESS) return status;
  return lw::WriteTransaction(d, [&]() -> LONG {
    bool found;
    std::string stored;
    LONG s = lw::FindKey(d, ref.path, &found, &stored);
    if (s != ERROR_SUCCESS) return s;
    if (!found) return ERROR_KEY_DELETED;
    int rc = SQLITE_OK;
    if (lw::IsRootPath(stored)) rc = lw::Run(d, lw::kInsertKey, stored);
    if (rc != SQLITE_OK) return lw::MapSqlite(rc, d->db);
    sqlite3_stmt* st;
    rc = lw::Prepare(d, lw::kSetValue, &st);
    if (rc != SQLITE_OK) return lw::MapSqlite(rc, d->db);
    lw::BindText(st, 1, stored);
    lw::BindText(st, 2, name);
    sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(type));
    // A zero-length blob, not NULL, for empty data.
    if (dataSize == 0) {
      sqlite3_bind_zeroblob(st, 4, 0);
    } else {
      sqlite3_bind_blob(st, 4, data, static_cast<int>(dataSize), SQLITE_TRANSIENT);
    }
    rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : lw::MapSqlite(rc, d->db);
  });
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
  std::lock_guard<std::mutex> guard(lw::RegistryLock());
  lw::Database* d;
  status = lw::OpenKeyDatabase(ref.path, ERROR_FILE_NOT_FOUND, &d);
  if (status != ERROR_SUCCESS) return status;
  return lw::WriteTransaction(d, [&]() -> LONG {
    bool found;
    LONG s = lw::FindKey(d, ref.path, &found, nullptr);
    if (s != ERROR_SUCCESS) return s;
    if (!found) return ERROR_KEY_DELETED;
    int rc = lw::Run(d, lw::kDeleteValue, ref.path, &name);
    if (rc != SQLITE_OK) return lw::MapSqlite(rc, d->db);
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
  std::lock_guard<std::mutex> guard(lw::RegistryLock());
  lw::Database* d;
  status = lw::OpenDatabase(false, &d);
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
    return lw::MapSqlite(rc, d->db);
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
  std::lock_guard<std::mutex> guard(lw::RegistryLock());
  lw::Database* d;
  status = lw::OpenKeyDatabase(ref.path, ERROR_NO_MORE_ITEMS, &d);
  if (status != ERROR_SUCCESS) return status;
  bool found;
  status = lw::FindKey(d, ref.path, &found, nullptr);
  if (status != ERROR_SUCCESS) return status;
  if (!found) return ERROR_KEY_DELETED;
  sqlite3_stmt* s;
  int rc = lw::Prepare(d, lw::kSubkeys, &s);
  if (rc != SQLITE_OK) return lw::MapSqlite(rc, d->db);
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
  if (rc != SQLITE_DONE) return lw::MapSqlite(rc, d->db);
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
  std::lock_guard<std::mutex> guard(lw::RegistryLock());
  lw::Database* d;
  status = lw::OpenKeyDatabase(ref.path, ERROR_NO_MORE_ITEMS, &d);
  if (status != ERROR_SUCCESS) return status;
  sqlite3_stmt* s;
  int rc = lw::Prepare(d, lw::kValueAt, &s);
  if (rc != SQLITE_OK) return lw::MapSqlite(rc, d->db);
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
  if (rc != SQLITE_DONE) return lw::MapSqlite(rc, d->db);
  return lw::NothingFoundStatus(d, ref.path, ERROR_NO_MORE_ITEMS);
}
