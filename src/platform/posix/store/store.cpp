// The storage helper of the layer (store.h).
#include "platform/posix/store/store.h"

#include <fcntl.h>
#include <malloc.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/posix/layer.h"

namespace lw {
namespace store {
namespace {

// How long a call waits for another connection's transaction to end, the
// same for every database and every wait: transactions hold their lock for
// one key or one event, so only a stalled machine reaches it.
constexpr int kBusyTimeoutMs = 10000;
constexpr int kRetryStepMs = 5;

bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

using Clock = std::chrono::steady_clock;

// The bound of this thread's waits (WaitBound); the epoch for none.
thread_local Clock::time_point waitDeadline;

// When a wait that began at `start` gives up: after the busy time-out, or
// at the thread's bound where that comes first.
Clock::time_point WaitEnd(Clock::time_point start) {
  Clock::time_point end = start + std::chrono::milliseconds(kBusyTimeoutMs);
  if (waitDeadline != Clock::time_point() && waitDeadline < end) end = waitDeadline;
  return end;
}

// SQLite's busy handler on every connection: the busy time-out, ended early
// by the thread's bound. Short steps at first, so that a lock held for a
// moment costs a moment.
int WaitWhileBusy(void*, int tries) {
  thread_local Clock::time_point start;
  const Clock::time_point now = Clock::now();
  if (tries == 0) start = now;
  const Clock::time_point end = WaitEnd(start);
  if (now >= end) return 0;
  const Clock::duration step = std::chrono::milliseconds(tries < 10 ? 1 : kRetryStepMs);
  std::this_thread::sleep_for(std::min(step, end - now));
  return 1;
}

// Steps a statement, waiting out SQLITE_BUSY where SQLite gives it without
// having waited (the recovery of a log, a change of the journal mode).
int StepPatiently(sqlite3_stmt* s) {
  const Clock::time_point end = WaitEnd(Clock::now());
  for (;;) {
    int rc = sqlite3_step(s);
    if (!IsBusy(rc) || Clock::now() >= end) return rc;
    sqlite3_reset(s);
    usleep(kRetryStepMs * 1000);
  }
}

// What the schema check finds.
enum class Found { kNoTables, kOurs, kOursWithoutIndexes, kForeign };

bool IsOurTable(const Schema& schema, const char* name) {
  for (size_t i = 0; i < schema.tableCount; ++i) {
    if (strcasecmp(schema.tables[i].name, name) == 0) return true;
  }
  return false;
}

bool SameText(const char* a, const char* b) {
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// The schema's index of that name on that table, or null.
const Index* OurIndex(const Schema& schema, const char* name, const char* table) {
  for (size_t i = 0; i < schema.indexCount; ++i) {
    const Index& index = schema.indexes[i];
    if (strcasecmp(index.name, name) == 0 && strcasecmp(index.table, table) == 0) return &index;
  }
  return nullptr;
}

// Whether the file's index of the schema's name is the schema's: with its
// key, neither unique nor partial, so that it changes neither what the
// table accepts nor what a read through it finds.
bool IndexMatches(sqlite3* db, const Index& index, int* rc) {
  sqlite3_stmt* s = nullptr;
  *rc = sqlite3_prepare_v2(db,
                           "SELECT (SELECT group_concat(ifnull(name, '()'), ',') FROM pragma_index_info(?1)), "
                           "(SELECT \"unique\" OR partial FROM pragma_index_list(?2) "
                           "WHERE name = ?1 COLLATE NOCASE)",
                           -1, &s, nullptr);
  if (*rc != SQLITE_OK) return false;
  sqlite3_bind_text(s, 1, index.name, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, index.table, -1, SQLITE_STATIC);
  *rc = StepPatiently(s);
  bool matches = false;
  if (*rc == SQLITE_ROW) {
    const char* columns = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    matches = SameText(columns, index.key) && sqlite3_column_type(s, 1) != SQLITE_NULL &&
              sqlite3_column_int64(s, 1) == 0;
    *rc = SQLITE_OK;
  }
  sqlite3_finalize(s);
  return matches;
}

// The columns of `table` in the file, compared with what the schema says.
bool TableMatches(sqlite3* db, const Table& table, int* rc) {
  sqlite3_stmt* s = nullptr;
  *rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM pragma_table_info(?1)", -1, &s, nullptr);
  if (*rc != SQLITE_OK) return false;
  sqlite3_bind_text(s, 1, table.name, -1, SQLITE_STATIC);
  *rc = StepPatiently(s);
  sqlite3_int64 count = *rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  if (*rc != SQLITE_ROW) return false;
  *rc = SQLITE_OK;
  if (count != static_cast<sqlite3_int64>(table.columnCount)) return false;
  for (size_t i = 0; i < table.columnCount; ++i) {
    const Column& want = table.columns[i];
    const char* type = nullptr;
    const char* collation = nullptr;
    int notNull = 0, primaryKey = 0, autoIncrement = 0;
    if (sqlite3_table_column_metadata(db, "main", table.name, want.name, &type, &collation,
                                      &notNull, &primaryKey, &autoIncrement) != SQLITE_OK) {
      return false;
    }
    if (!SameText(type, want.type) || !SameText(collation, want.collation) ||
        (notNull != 0) != want.notNull || (primaryKey != 0) != want.primaryKey ||
        (autoIncrement != 0) != want.autoIncrement) {
      return false;
    }
  }
  return true;
}

// Reads what the file holds, without writing anything: no tables at all,
// exactly the schema's tables (with their own indexes and the sequence table
// of AUTOINCREMENT), or anything else.
int CheckSchema(sqlite3* db, const Schema& schema, Found* found) {
  const char query[] = "SELECT type, name, tbl_name FROM sqlite_master";
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, query, -1, &s, nullptr);
  for (const Clock::time_point end = WaitEnd(Clock::now()); IsBusy(rc) && Clock::now() < end;) {
    usleep(kRetryStepMs * 1000);
    rc = sqlite3_prepare_v2(db, query, -1, &s, nullptr);
  }
  if (rc != SQLITE_OK) return rc;
  size_t entries = 0, ours = 0;
  bool foreign = false;
  std::vector<const Index*> indexes;
  while ((rc = StepPatiently(s)) == SQLITE_ROW) {
    ++entries;
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    const char* table = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    if (type == nullptr || name == nullptr || table == nullptr) {
      foreign = true;
    } else if (strcmp(type, "table") == 0 && IsOurTable(schema, name)) {
      ++ours;
    } else if (strcmp(type, "table") == 0 && strcmp(name, "sqlite_sequence") == 0) {
      // AUTOINCREMENT's own table
    } else if (strcmp(type, "index") == 0 && strncmp(name, "sqlite_autoindex_", 17) == 0 &&
               IsOurTable(schema, table)) {
      // the index of a primary key
    } else if (strcmp(type, "index") == 0 && OurIndex(schema, name, table) != nullptr) {
      indexes.push_back(OurIndex(schema, name, table));
    } else {
      foreign = true;
    }
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return rc;
  if (entries == 0) {
    *found = Found::kNoTables;
    return SQLITE_OK;
  }
  if (foreign || ours != schema.tableCount) {
    *found = Found::kForeign;
    return SQLITE_OK;
  }
  for (size_t i = 0; i < schema.tableCount; ++i) {
    if (!TableMatches(db, schema.tables[i], &rc)) {
      if (rc != SQLITE_OK) return rc;
      *found = Found::kForeign;
      return SQLITE_OK;
    }
  }
  for (const Index* index : indexes) {
    if (!IndexMatches(db, *index, &rc)) {
      if (rc != SQLITE_OK) return rc;
      *found = Found::kForeign;
      return SQLITE_OK;
    }
  }
  *found = indexes.size() == schema.indexCount ? Found::kOurs : Found::kOursWithoutIndexes;
  return SQLITE_OK;
}

// Makes sure the connection's file holds the schema. A file without tables
// is given it by a writer, in one transaction that looks again, since
// another process may be doing the same at this moment; a writer then gives
// the file the indexes it lacks. Called with the connection's lock held.
DWORD EnsureSchema(Connection& c, Need need) {
  if (!c.hasTables) {
    Found found = Found::kForeign;
    int rc = CheckSchema(c.db, c.schema, &found);
    if (rc != SQLITE_OK) return c.Error(rc);
    if (found == Found::kForeign) return ERROR_BADDB;
    if (found == Found::kNoTables) {
      if (need == Need::kRead) return kNoDatabase;
      rc = ExecPatiently(c.db, "PRAGMA journal_mode=WAL");
      if (rc != SQLITE_OK) return c.Error(rc);
      DWORD status = WriteTransaction(c, [&]() -> DWORD {
        int r = CheckSchema(c.db, c.schema, &found);
        if (r != SQLITE_OK) return c.Error(r);
        if (found == Found::kForeign) return ERROR_BADDB;
        if (found != Found::kNoTables) return ERROR_SUCCESS;
        for (size_t i = 0; i < c.schema.tableCount; ++i) {
          r = sqlite3_exec(c.db, c.schema.tables[i].create, nullptr, nullptr, nullptr);
          if (r != SQLITE_OK) return c.Error(r);
        }
        return ERROR_SUCCESS;
      });
      if (status != ERROR_SUCCESS) return status;
    } else if (found == Found::kOurs) {
      c.hasIndexes = true;
    }
    // A file that another program made keeps the journal mode it was given:
    // the layer changes no file that it did not create. The synchronous
    // setting belongs to the connection, not to the file.
    std::string pragma = std::string("PRAGMA synchronous=") + c.schema.synchronous;
    rc = sqlite3_exec(c.db, pragma.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return c.Error(rc);
    c.hasTables = true;
  }
  // The indexes serve reads alone, so a file that cannot take them (one its
  // owner made read-only) is used without them, and this connection does
  // not try again.
  if (need == Need::kWrite && !c.hasIndexes) {
    WriteTransaction(c, [&]() -> DWORD {
      for (size_t i = 0; i < c.schema.indexCount; ++i) {
        int r = sqlite3_exec(c.db, c.schema.indexes[i].create, nullptr, nullptr, nullptr);
        if (r != SQLITE_OK) return c.Error(r);
      }
      return ERROR_SUCCESS;
    });
    c.hasIndexes = true;
  }
  return ERROR_SUCCESS;
}

// Checks the database file, or its -wal or -shm, found in the root: a
// regular file with one name that passes the trust rule. *exists tells
// whether there is one, *open whether it is the effective user's and others
// may read it (made by an older copy of the layer, or under a root that was
// open): reading is enough to lock its writers out, and a descriptor opened
// then keeps that power whatever the mode becomes.
DWORD CheckFile(const RootFolder& root, const std::string& name, bool* exists, bool* open) {
  struct stat st;
  *exists = false;
  if (fstatat(root.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ERROR_SUCCESS : ErrnoToWin32(errno);
  }
  *exists = true;
  std::string path = root.path + "/" + name;
  std::string problem;
  if (!TrustedInRoot(st, &problem)) return RefusePath(path, problem);
  if (!S_ISREG(st.st_mode)) return RefusePath(path, "not a regular file");
  if (st.st_uid == geteuid() && (st.st_mode & 077) != 0) *open = true;
  return ERROR_SUCCESS;
}

// Narrows the file, where it is there, to its owner's bits alone; the
// owner's own bits stay as they are, so a file its owner made read-only
// stays read-only. Not a link and of one name (CheckFile), and nobody but
// root or this user can swap it, since the root passed the rule.
DWORD Narrow(const RootFolder& root, const std::string& name) {
  struct stat st;
  if (fstatat(root.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ERROR_SUCCESS : ErrnoToWin32(errno);
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) == 0) return ERROR_SUCCESS;
  return fchmodat(root.fd, name.c_str(), st.st_mode & 0700, 0) == 0 ? ERROR_SUCCESS
                                                                      : ErrnoToWin32(errno);
}

// How long a renewal waits to keep the writers out while it copies.
constexpr int kRenewWaitMs = 1000;

// The lock that keeps the layer's connections from opening a database of
// the root while it is renewed (taken shared by every opening, exclusively
// by a renewal): a connection that opened the fresh file beside the old
// -wal and -shm would read or write the old log into it. A flock on the
// root folder itself, which only root or its owner can open.
struct RootLock {
  RootLock(const RootFolder& root, int how) {
    fd = openat(root.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      while (flock(fd, how) != 0 && errno == EINTR) {
      }
    }
  }
  ~RootLock() {
    if (fd >= 0) close(fd);
  }
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  int fd = -1;
};

// Opens `file` for the renewal's own use; null where it cannot be.
sqlite3* OpenForRenewal(const std::string& file, int flags, const char* vfs) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, vfs) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, WaitWhileBusy, nullptr);
  return db;
}

// Replaces the schema's file with a fresh copy of all it holds (its -wal
// included), renamed over it, and removes the old -wal and -shm: no
// descriptor opened before, and no lock taken through one, reaches the
// files in use. The copy is made with the writers kept out (a transaction
// of a connection of its own), so that none commits into the file being
// left; a connection that was open on it sees at its next transaction that
// the file under the name is another (WriteTransaction) and opens it
// afresh. A hold on the writers' lock past the short wait is not a writer
// of the layer's, whose transactions last one event, but a lock taken
// through such a descriptor: nobody can write meanwhile, and the shared
// index of the log cannot be trusted, so the copy reads the file and its
// log without the shared memory, through SQLite's VFS without locks and in
// its exclusive mode, which keeps that index in the process. Another
// program's file is left byte for byte as it is; the schema check refuses
// it when it is opened. Called with the root's lock held exclusively.
DWORD Renew(const Schema& schema, const RootFolder& root) {
  struct stat old;
  if (fstatat(root.fd, schema.file, &old, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ERROR_SUCCESS : ErrnoToWin32(errno);
  }
  const std::string file = root.path + "/" + schema.file;
  const std::string fresh = std::string(schema.file) + kRenewSuffix;
  sqlite3* guard = OpenForRenewal(file, SQLITE_OPEN_READWRITE, nullptr);
  bool writersOut = false;
  if (guard != nullptr) {
    WaitBound bound(Clock::now() + std::chrono::milliseconds(kRenewWaitMs));
    writersOut = sqlite3_exec(guard, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3* from = writersOut ? OpenForRenewal(file, SQLITE_OPEN_READONLY, nullptr)
                             : OpenForRenewal(file, SQLITE_OPEN_READONLY, "unix-none");
  int rc = from != nullptr ? SQLITE_OK : SQLITE_CANTOPEN;
  if (rc == SQLITE_OK && !writersOut) {
    rc = sqlite3_exec(from, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  }
  Found found = Found::kForeign;
  if (rc == SQLITE_OK) rc = CheckSchema(from, schema, &found);
  DWORD error = rc == SQLITE_OK ? ERROR_SUCCESS : Win32Error(rc, from, schema.ioFailure);
  // A damaged file is left as it is too: a copy would carry the damage and
  // change the bytes that someone may want to recover.
  bool whole = false;
  if (error == ERROR_SUCCESS && found == Found::kOurs) {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(from, "PRAGMA quick_check(1)", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW) {
      const unsigned char* answer = sqlite3_column_text(check, 0);
      whole = answer != nullptr && strcmp(reinterpret_cast<const char*>(answer), "ok") == 0;
    }
    sqlite3_finalize(check);
  }
  const bool copy = error == ERROR_SUCCESS && (found == Found::kNoTables || whole);
  if (copy) {
    unlinkat(root.fd, fresh.c_str(), 0);  // a copy that a process left halfway
    int fd = openat(root.fd, fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    if (fd < 0) error = errno == ENOSPC ? ERROR_DISK_FULL : ErrnoToWin32(errno);
    if (fd >= 0) close(fd);
  }
  if (copy && error == ERROR_SUCCESS) {
    sqlite3* to = OpenForRenewal(root.path + "/" + fresh, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_backup* backup = to != nullptr ? sqlite3_backup_init(to, "main", from, "main") : nullptr;
    rc = SQLITE_CANTOPEN;
    if (backup != nullptr) {
      rc = sqlite3_backup_step(backup, -1);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
      int finished = sqlite3_backup_finish(backup);
      if (rc == SQLITE_OK) rc = finished;
    } else if (to != nullptr) {
      rc = sqlite3_extended_errcode(to);
    }
    if (rc != SQLITE_OK) error = Win32Error(rc, to, schema.ioFailure);
    if (sqlite3_close(to) != SQLITE_OK && error == ERROR_SUCCESS) error = schema.ioFailure;
    if (error == ERROR_SUCCESS && fchmodat(root.fd, fresh.c_str(), old.st_mode & 0700, 0) != 0) {
      error = ErrnoToWin32(errno);
    }
    if (error == ERROR_SUCCESS && renameat(root.fd, fresh.c_str(), root.fd, schema.file) != 0) {
      error = ErrnoToWin32(errno);
    }
    if (error == ERROR_SUCCESS) {
      for (const char* suffix : {"-wal", "-shm"}) {
        unlinkat(root.fd, (std::string(schema.file) + suffix).c_str(), 0);
      }
    } else {
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        unlinkat(root.fd, (fresh + suffix).c_str(), 0);
      }
    }
  }
  sqlite3_close(from);
  sqlite3_close(guard);  // with its transaction, which let nothing in
  return error;
}

// The page cache of each connection, in KiB. The service's calls touch a
// few pages each, and a reader that goes through a large log reads each
// page once; the kernel's cache of the file serves the rest.
constexpr int kCacheKiB = 256;

// The process's connections, one per schema. Never destroyed: worker
// threads may still be in a registry or event log call when the process
// ends.
struct Cache {
  std::mutex lock;
  std::map<const Schema*, std::shared_ptr<Connection>> connections;
  uint64_t opened = 0;  // connections opened by this process
  // The databases renewed in a root that this process found open (the
  // root is kept, so that another one is never taken for it).
  std::set<std::pair<std::shared_ptr<const RootFolder>, const Schema*>> renewed;
};

Cache& Connections() {
  static Cache* cache = new Cache;
  return *cache;
}

// The calls of the process that hold a connection from Acquire.
std::atomic<int> inUse{0};

// How much more than it holds now SQLite must have held since the heap was
// last trimmed before the end of a burst trims it again. Trimming walks the
// whole heap, which costs more than a small write; a burst that stayed
// below this leaves freed memory that the next one takes again.
constexpr sqlite3_int64 kTrimBytes = 64 * 1024;

// Gives back what the process's connections cache between calls, and the
// heap that this frees where it is worth it, once the last call that held a
// connection is done.
// A connection that another call has just locked again is skipped: that
// call's own end gives it back. A forked child leaves the connections it
// inherited alone, since they are its parent's.
void GiveBackMemory() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    Cache& cache = Connections();
    std::lock_guard<std::mutex> guard(cache.lock);
    for (const auto& entry : cache.connections) {
      if (entry.second && entry.second->pid == getpid()) connections.push_back(entry.second);
    }
  }
  for (const std::shared_ptr<Connection>& c : connections) {
    std::unique_lock<std::mutex> held(c->lock, std::try_to_lock);
    if (held.owns_lock() && c->db != nullptr) sqlite3_db_release_memory(c->db);
  }
  connections.clear();
  if (sqlite3_memory_highwater(0) - sqlite3_memory_used() >= kTrimBytes) {
    sqlite3_memory_highwater(1);
    malloc_trim(0);
  }
}

// Before the process's first connection: no page cache starts with a block
// of its own (SQLite's default allocates room for 20 pages at once), so
// that a call that touches a few pages allocates a few. Where the process
// had already opened a database of its own, SQLite refuses, and keeps its
// default.
bool ConfigureSqlite() {
  return sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
}

void EndUse() {
  if (inUse.fetch_sub(1, std::memory_order_acq_rel) == 1) GiveBackMemory();
}

// Opens the schema's file in `root`. A missing file is made (mode 0600)
// for a writer; for a reader it is kNoDatabase.
DWORD OpenConnection(const Schema& schema, const std::shared_ptr<const RootFolder>& folder,
                     Need need, std::shared_ptr<Connection>* out) {
  const RootFolder& root = *folder;
  bool exists, open = false;
  DWORD error = CheckFile(root, schema.file, &exists, &open);
  if (error != ERROR_SUCCESS) return error;
  if (!exists) {
    if (need == Need::kRead) return kNoDatabase;
    int fd = openat(root.fd, schema.file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return errno == ENOSPC ? ERROR_DISK_FULL : ErrnoToWin32(errno);
    if (fd >= 0) close(fd);
    error = CheckFile(root, schema.file, &exists, &open);
    if (error != ERROR_SUCCESS) return error;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    bool there;
    error = CheckFile(root, std::string(schema.file) + suffix, &there, &open);
    if (error != ERROR_SUCCESS) return error;
  }
  // A file that was open to others, or any file of a root that was, is
  // renewed once (Renew); where that fails (a full disk) it is at least
  // closed to them, and the old file goes on being used.
  Cache& cache = Connections();
  const bool renew = open || (root.wasOpen && !cache.renewed.count({folder, &schema}));
  if (renew) {
    RootLock exclusive(root, LOCK_EX);
    error = Renew(schema, root);
    if (error == ERROR_SUCCESS) {
      cache.renewed.insert({folder, &schema});
    } else {
      ReportProblem("cannot renew " + root.path + "/" + schema.file + ", which was open to "
                    "other users: error " + std::to_string(error));
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
      error = Narrow(root, std::string(schema.file) + suffix);
      if (error != ERROR_SUCCESS) return error;
    }
  }
  RootLock shared(root, LOCK_SH);
  struct stat st;
  if (fstatat(root.fd, schema.file, &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoToWin32(errno);

  auto c = std::make_shared<Connection>(schema);
  c->file = root.path + "/" + schema.file;
  c->pid = getpid();
  c->serial = ++Connections().opened;
  c->device = st.st_dev;
  c->inode = st.st_ino;
  // SQLITE_OPEN_READWRITE falls back to reading only where the file may
  // not be written; a write then fails with SQLITE_READONLY.
  int rc = sqlite3_open_v2(c->file.c_str(), &c->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return c->Error(rc);
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_handler(c->db, WaitWhileBusy, nullptr);
  std::string cacheSize = "PRAGMA cache_size=-" + std::to_string(kCacheKiB);
  sqlite3_exec(c->db, cacheSize.c_str(), nullptr, nullptr, nullptr);
  // The log files stay when the last connection closes: a follower that
  // watches them is not woken by their removal and re-creation, and a
  // reader that may not write can still open the database.
  int persist = 1;
  sqlite3_file_control(c->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  {
    std::lock_guard<std::mutex> guard(c->lock);
    error = EnsureSchema(*c, need);
  }
  if (error != ERROR_SUCCESS && error != kNoDatabase) return error;
  // What SQLite opened is what was checked: nobody but root or this user
  // can change the root between the two.
  struct stat now;
  if (fstatat(root.fd, schema.file, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    return ERROR_CANTOPEN;
  }
  *out = c;
  return error;
}

}  // namespace

Connection::Connection(const Schema& s) : schema(s), statements(s.statementCount, nullptr) {}

Connection::~Connection() {
  for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
  for (sqlite3_stmt* s : control) sqlite3_finalize(s);
  sqlite3_close_v2(db);
}

sqlite3_stmt* Connection::Statement(size_t which, int* rc) {
  sqlite3_stmt*& s = statements[which];
  if (s == nullptr) {
    *rc = sqlite3_prepare_v3(db, schema.statements[which], -1, SQLITE_PREPARE_PERSISTENT, &s,
                             nullptr);
    if (*rc != SQLITE_OK) {
      s = nullptr;
      return nullptr;
    }
  } else {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  *rc = SQLITE_OK;
  return s;
}

bool Connection::StillTheFile() const {
  struct stat st;
  return fstatat(AT_FDCWD, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device &&
         st.st_ino == inode;
}

int Connection::Run(Control which) {
  static const char* const kText[kControlCount] = {"BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};
  sqlite3_stmt*& s = control[which];
  if (s == nullptr) {
    int rc = sqlite3_prepare_v3(db, kText[which], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) {
      s = nullptr;
      return rc;
    }
  }
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

DWORD Connection::Error(int rc) const { return Win32Error(rc, db, schema.ioFailure); }

DWORD Win32Error(int rc, sqlite3* db, DWORD ioFailure) {
  int err = db != nullptr ? sqlite3_system_errno(db) : 0;
  bool denied = err == EACCES || err == EPERM || err == EROFS;
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    // The families' statements fail to prepare or run only on a file whose
    // tables have another shape.
    case SQLITE_ERROR:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT: return ERROR_BADDB;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_TIMEOUT;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE: return ERROR_INVALID_PARAMETER;
    case SQLITE_CANTOPEN:
      if (rc == SQLITE_CANTOPEN_SYMLINK || denied) return ERROR_ACCESS_DENIED;
      if (err == ENOSPC || err == EDQUOT) return ERROR_DISK_FULL;
      return ERROR_CANTOPEN;
    default:  // SQLITE_IOERR and its kin
      if (err == ENOSPC || err == EDQUOT) return ERROR_DISK_FULL;
      if (denied) return ERROR_ACCESS_DENIED;
      return ioFailure;
  }
}

int ExecPatiently(sqlite3* db, const char* sql) {
  const Clock::time_point end = WaitEnd(Clock::now());
  for (;;) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (!IsBusy(rc) || Clock::now() >= end) return rc;
    usleep(kRetryStepMs * 1000);
  }
}

WaitBound::WaitBound(std::chrono::steady_clock::time_point deadline) : previous_(waitDeadline) {
  waitDeadline = deadline;
}

WaitBound::~WaitBound() { waitDeadline = previous_; }

DWORD Acquire(const Schema& schema, Need need, std::shared_ptr<Connection>* out) {
  static const bool configured = ConfigureSqlite();
  (void)configured;
  out->reset();
  DWORD saved = GetLastError();
  std::shared_ptr<const RootFolder> root =
      OpenMachineRoot(need == Need::kWrite ? RootUse::kCreate : RootUse::kRead);
  DWORD error = root ? ERROR_SUCCESS : GetLastError();
  SetLastError(saved);
  if (!root) return error;

  std::string file = root->path + "/" + schema.file;
  std::shared_ptr<Connection> c;
  bool cached = false;
  {
    Cache& cache = Connections();
    std::lock_guard<std::mutex> guard(cache.lock);
    std::shared_ptr<Connection>& slot = cache.connections[&schema];
    struct stat st;
    if (slot && slot->pid == getpid() && slot->file == file &&
        fstatat(root->fd, schema.file, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == slot->device && st.st_ino == slot->inode) {
      c = slot;
      cached = true;
    } else {
      // A connection inherited through fork() belongs to the parent:
      // closing it here could end the parent's locks, so it is left as it
      // is. One of this process goes once the calls that hold it are done.
      if (slot && slot->pid != getpid()) new std::shared_ptr<Connection>(slot);
      slot.reset();
      error = OpenConnection(schema, root, need, &slot);
      c = slot;
    }
  }
  // The schema is looked for again only while it is missing (a reader that
  // came before the first writer), and its indexes for a writer; the lock
  // is taken outside the cache's, since its holder may be in the middle of
  // a transaction.
  if (cached && (!c->hasTables || (need == Need::kWrite && !c->hasIndexes))) {
    std::lock_guard<std::mutex> guard(c->lock);
    error = EnsureSchema(*c, need);
    if (error != ERROR_SUCCESS) return error;
  }
  if (!c) return error;
  // The caller's use ends with its last copy of the pointer, whatever the
  // result; the connection itself stays the cache's.
  inUse.fetch_add(1, std::memory_order_relaxed);
  Connection* raw = c.get();
  *out = std::shared_ptr<Connection>(raw, [c](Connection*) mutable {
    c.reset();
    EndUse();
  });
  return error;
}

}  // namespace store
}  // namespace lw
