// The one careful way into a database of the machine root, for every family
// that keeps one (the registry's registry.db, the event log's eventlog.db).
//
// - The trust rule (root/machine_root.h): the root is checked, the file is
//   opened without following links (SQLITE_OPEN_NOFOLLOW) and must itself
//   pass the rule, and a new file is made 0600 before SQLite sees it, so
//   that its -wal and -shm files (which SQLite makes with the database's
//   mode) are private too: read access to an SQLite file is enough to take
//   the locks that its writers need. A file with a second hard link is
//   refused like a link.
// - Renewal: a database found open to other users, or in a root that was
//   (RootFolder::wasOpen), is replaced by a fresh copy of itself before it
//   is used, its -wal and -shm going with the old file, so that no
//   descriptor that another user opened meanwhile reaches, reads or locks
//   the files in use; the modes alone would take nothing from such a
//   descriptor.
// - One busy time-out, and the waits that SQLite does not do itself: the
//   change to write-ahead logging and the first read of a log that another
//   process is recovering return SQLITE_BUSY without calling the handler.
// - One schema check: a file with tables is accepted only when it holds
//   exactly the family's tables, column for column (declared type,
//   collation, NOT NULL, primary key, AUTOINCREMENT), and no index but the
//   family's own, each with its key. Anything else is a foreign file,
//   ERROR_BADDB, and not a byte of it is changed. A file with no tables
//   (new, or empty) is given the schema when the caller writes; a file of
//   the family's that lacks one of its indexes (made before the index was)
//   is given it by the first writer, and reads as it is meanwhile.
// - One map from SQLite's results to Win32 errors.
// - One connection per database per process, kept open with its prepared
//   statements and reused by later calls; opened again after fork() (the
//   parent's connection is left alone) and when the file under the name is
//   no longer the one the connection holds (removed, replaced, another
//   machine root).
// - Memory given back after a burst: each connection keeps a small page
//   cache, and the call that ends the process's last use of a connection
//   hands every connection's cached pages back to SQLite's allocator and the
//   freed heap back to the system, in its own thread. The service uses its
//   databases in bursts (its start, a reload, a sweep's events) with long
//   waits between them, and waits holding no more than SQLite itself needs.
#ifndef LINEWARDEN_PLATFORM_POSIX_STORE_STORE_H
#define LINEWARDEN_PLATFORM_POSIX_STORE_STORE_H

#include <sqlite3.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace lw {
namespace store {

// A column as the schema check expects it.
struct Column {
  const char* name;
  const char* type;       // the declared type, compared without case
  const char* collation;  // "BINARY" unless declared otherwise
  bool notNull;
  bool primaryKey;  // part of the primary key
  bool autoIncrement;
};

struct Table {
  const char* name;
  const char* create;  // the CREATE TABLE statement that makes it
  const Column* columns;
  size_t columnCount;
};

// An index that the family keeps on a table, for its reads.
struct Index {
  const char* name;
  const char* table;
  // Its key, as the check compares it: the columns' names, joined by
  // commas, with "()" for an expression.
  const char* key;
  const char* create;  // the CREATE INDEX IF NOT EXISTS statement that makes it
};

// What a family keeps in its database.
struct Schema {
  const char* file;  // the layout's name of the file in the root
  const Table* tables;
  size_t tableCount;
  const char* synchronous;  // the PRAGMA synchronous of the family's writes
  const char* const* statements;  // the family's SQL, prepared on first use
  size_t statementCount;
  DWORD ioFailure;  // the error of an I/O failure that says nothing better
  const Index* indexes = nullptr;
  size_t indexCount = 0;
};

// The process's connection to one database. Whoever uses `db` or a
// statement holds `lock` for as long as it does (a transaction included).
struct Connection {
  explicit Connection(const Schema& s);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Statement `which` of the schema, prepared once, reset and unbound; null
  // when it cannot be prepared (*rc then says why).
  sqlite3_stmt* Statement(size_t which, int* rc);
  // The Win32 error for a result of this connection.
  DWORD Error(int rc) const;

  // The statements of every transaction, kept prepared like the family's.
  enum Control { kBegin, kCommit, kRollback, kControlCount };
  // Runs one of them; SQLITE_OK or the failure.
  int Run(Control which);
  // Whether the file under the connection's name is still the one it holds
  // (a renewal replaces it).
  bool StillTheFile() const;

  const Schema& schema;
  std::mutex lock;
  std::string file;
  pid_t pid = 0;
  // This process's count of connections opened, from 1: SQLite's counts of
  // changes start again with each connection.
  uint64_t serial = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::atomic<bool> hasTables{false};  // the schema is there (checked or made)
  std::atomic<bool> hasIndexes{false};  // and its indexes too (made by a writer)
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> statements;
  sqlite3_stmt* control[kControlCount] = {};
};

// What the caller is about to do.
enum class Need {
  kRead,   // a missing root is ERROR_PATH_NOT_FOUND; a missing or empty file kNoDatabase
  kWrite,  // the root, the file and the schema are made where missing
};

// Acquire's result for a read where there is no database yet: no file, or
// a file without tables. Never handed to a caller of the layer.
constexpr DWORD kNoDatabase = 0xFFFFFFFFu;

// The connection to the schema's file in the machine root. Returns
// ERROR_SUCCESS, kNoDatabase (reads only), or the Win32 error: that of the
// root (machine_root.h), ERROR_ACCESS_DENIED for a file that the trust rule
// refuses, ERROR_BADDB for a foreign or damaged file. The caller's use of
// the connection lasts until its last copy of *out is gone, and it gives up
// the connection's lock before then.
DWORD Acquire(const Schema& schema, Need need, std::shared_ptr<Connection>* out);

// The Win32 error for a SQLite result: ERROR_BADDB for a damaged or foreign
// file, ERROR_ACCESS_DENIED for one that may not be written, ERROR_TIMEOUT
// for a lock that was not given up in time, ERROR_DISK_FULL for a full disk,
// else what the file system said, else `ioFailure`.
DWORD Win32Error(int rc, sqlite3* db, DWORD ioFailure);

// Runs SQL without parameters, waiting out a busy database for as long as
// the busy time-out, including where SQLite does not call its handler.
int ExecPatiently(sqlite3* db, const char* sql);

// While one lives, every wait of this thread's calls for a busy or locked
// database (SQLite's busy handler and the waits that SQLite leaves to the
// helper) ends at `deadline`, if that comes before the busy time-out: the
// event writer holds its caller no longer than its short wait. An inner
// bound holds until it goes, then the outer one again.
class WaitBound {
 public:
  explicit WaitBound(std::chrono::steady_clock::time_point deadline);
  ~WaitBound();
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

 private:
  std::chrono::steady_clock::time_point previous_;
};

// Runs `body` (which returns a Win32 code) in one IMMEDIATE transaction,
// committed only when it succeeds. The caller holds the connection's lock.
// A connection whose file was renewed while it waited for the transaction
// writes nothing into the file left behind: that is ERROR_CANTOPEN, and the
// next Acquire opens the fresh file.
template <typename Body>
DWORD WriteTransaction(Connection& c, Body body) {
  int rc = c.Run(Connection::kBegin);
  if (rc != SQLITE_OK) return c.Error(rc);
  if (!c.StillTheFile()) {
    c.Run(Connection::kRollback);
    return ERROR_CANTOPEN;
  }
  DWORD status = body();
  if (status == ERROR_SUCCESS) {
    rc = c.Run(Connection::kCommit);
    if (rc != SQLITE_OK) status = c.Error(rc);
  }
  if (status != ERROR_SUCCESS) c.Run(Connection::kRollback);
  return status;
}

}  // namespace store
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_STORE_STORE_H
