// The event log family: RegisterEventSourceA, ReportEventA and
// DeregisterEventSource on the SQLite database eventlog.db of the machine
// root, and the reading side of eventlog_store.h for the tools.
//
// Every event is one row, written in a transaction of its own. The database
// runs in write-ahead-log mode with a generous busy timeout, so that any
// number of threads and processes write at once and none loses an event:
// a writer that finds the log busy waits its turn. All values reach SQLite
// as bound parameters; no SQL text is ever built from a caller's data.
//
// On the system's own machine root (/var/lib/linewarden) each event is also
// handed to syslog, so that journald shows the service's reports beside the
// rest of the machine's; other roots (an operator's own, the tests') never
// write to syslog.
#include <sqlite3.h>
#include <sys/inotify.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/posix/eventlog/eventlog_store.h"
#include "platform/posix/layer.h"

namespace lw {
namespace eventlog {
namespace {

const char kDatabaseName[] = "eventlog.db";
const char kDefaultLog[] = "Application";
const char kSourcesKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

// Windows refuses an insertion string longer than this.
constexpr size_t kMaximumStringLength = 31839;

// How long a writer waits for another one to finish. Transactions hold the
// lock for a single insert, so only a badly stalled machine ever reaches it.
constexpr int kBusyTimeoutMs = 30000;

// The table as the tools and the tests rely on it, stored in this wording.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS event (record         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                    log            TEXT NOT NULL,     -- 'Application'\n"
    "                    source         TEXT NOT NULL,\n"
    "                    type           INTEGER NOT NULL,  -- EVENTLOG_*_TYPE\n"
    "                    category       INTEGER NOT NULL,\n"
    "                    event_id       INTEGER NOT NULL,  -- the full 32-bit id, unsigned\n"
    "                    time_generated INTEGER NOT NULL,  -- calendar seconds\n"
    "                    strings        BLOB NOT NULL,     -- each insertion string followed by "
    "one NUL\n"
    "                    num_strings    INTEGER NOT NULL,\n"
    "                    data           BLOB);";

const char kInsert[] =
    "INSERT INTO event (log, source, type, category, event_id, time_generated, strings, "
    "num_strings, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// The Win32 error for a failed SQLite call: what the file system said where
// it said something, else a fault of the kind of access that failed.
DWORD SqliteError(sqlite3* db, int rc, DWORD fallback) {
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return ERROR_TIMEOUT;
  if (primary == SQLITE_NOMEM) return ERROR_NOT_ENOUGH_MEMORY;
  if (primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_AUTH) {
    return ERROR_ACCESS_DENIED;
  }
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return ERROR_INVALID_DATA;
  int err = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (err != 0) return ErrnoToWin32(err);
  return fallback;
}

// Runs SQL without parameters, waiting out a busy database even where
// SQLite does not call its busy handler (a change of journal mode, the
// recovery of a log that another process left behind).
int ExecPatiently(sqlite3* db, const char* sql) {
  int rc = SQLITE_OK;
  for (int waited = 0; waited < kBusyTimeoutMs; waited += 10) {
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) return rc;
    usleep(10000);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// The writer's connection. Opening eventlog.db costs more than writing one
// event, and every report of the service registers its source afresh, so the
// process keeps one connection to the database of the current machine root
// and hands it to every source handle. It is opened again when the root
// moves (the tests give each case its own) or when the file was replaced
// or removed underneath it, so that no event goes to an unlinked file.
// ---------------------------------------------------------------------------
struct Database {
  std::mutex lock;  // one transaction at a time on this connection
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  sqlite3* db = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;

  ~Database() {
    sqlite3_finalize(begin);
    sqlite3_finalize(insert);
    sqlite3_finalize(commit);
    sqlite3_finalize(rollback);
    sqlite3_close_v2(db);
  }
};

bool SameFile(const std::string& path, dev_t device, ino_t inode) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

bool TableExists(sqlite3* db, bool* exists) {
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'event'",
                         -1, &query, nullptr) != SQLITE_OK) {
    return false;
  }
  int rc = sqlite3_step(query);
  sqlite3_finalize(query);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
  *exists = rc == SQLITE_ROW;
  return true;
}

// Opens (creating where needed) the database at `path` for writing.
std::shared_ptr<Database> OpenForWriting(const std::string& path, DWORD* error) {
  auto d = std::make_shared<Database>();
  d->path = path;
  int rc = sqlite3_open_v2(path.c_str(), &d->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    *error = SqliteError(d->db, rc, ERROR_WRITE_FAULT);
    return nullptr;
  }
  sqlite3_busy_timeout(d->db, kBusyTimeoutMs);
  // NORMAL keeps every committed event through a crash of the process; only
  // a power loss can take the last few. Full syncs would cost a disk flush
  // per event on the sweep's path.
  rc = ExecPatiently(d->db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  bool exists = false;
  if (rc == SQLITE_OK && !TableExists(d->db, &exists)) rc = sqlite3_errcode(d->db);
  if (rc == SQLITE_OK && !exists) {
    std::string create = std::string("BEGIN IMMEDIATE; ") + kSchema + " COMMIT;";
    rc = ExecPatiently(d->db, create.c_str());
    if (rc != SQLITE_OK) sqlite3_exec(d->db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(d->db, "BEGIN IMMEDIATE", -1, &d->begin, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(d->db, kInsert, -1, &d->insert, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(d->db, "COMMIT", -1, &d->commit, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(d->db, "ROLLBACK", -1, &d->rollback, nullptr);
  struct stat st;
  if (rc == SQLITE_OK && stat(path.c_str(), &st) != 0) rc = SQLITE_CANTOPEN;
  if (rc != SQLITE_OK) {
    *error = SqliteError(d->db, rc, ERROR_WRITE_FAULT);
    return nullptr;
  }
  d->device = st.st_dev;
  d->inode = st.st_ino;
  return d;
}

struct DatabaseCache {
  std::mutex lock;
  std::shared_ptr<Database> current;
};

// Never destroyed: worker threads may still write when the process ends.
DatabaseCache& Cache() {
  static DatabaseCache* cache = new DatabaseCache;
  return *cache;
}

// The connection to the database at `path`.
std::shared_ptr<Database> AcquireDatabase(const std::string& path, DWORD* error) {
  DatabaseCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  if (cache.current && cache.current->path == path &&
      SameFile(path, cache.current->device, cache.current->inode)) {
    return cache.current;
  }
  std::shared_ptr<Database> opened = OpenForWriting(path, error);
  if (opened) cache.current = opened;
  return opened;
}

// The log under which `source` is registered: the <log> of a key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>
// in registry.db, or Application when there is none, as on Windows.
std::string LogOfSource(const std::string& root, const std::string& source) {
  std::string log = kDefaultLog;
  std::string path = root + "/registry.db";
  if (access(path.c_str(), F_OK) != 0) return log;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return log;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_stmt* query = nullptr;
  const size_t prefix = sizeof kSourcesKey - 1;
  if (sqlite3_prepare_v2(db,
                         "SELECT path FROM key WHERE length(path) > ?1 AND "
                         "substr(path, 1, ?1) = ?2 COLLATE NOCASE ORDER BY path",
                         -1, &query, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(query, 1, static_cast<sqlite3_int64>(prefix));
    sqlite3_bind_text(query, 2, kSourcesKey, static_cast<int>(prefix), SQLITE_STATIC);
    while (sqlite3_step(query) == SQLITE_ROW) {
      const char* found = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
      if (found == nullptr) continue;
      std::string rest = found + prefix;  // <log>\<source>
      size_t slash = rest.find('\\');
      if (slash == 0 || slash == std::string::npos) continue;
      std::string name = rest.substr(slash + 1);
      if (name.size() == source.size() && strcasecmp(name.c_str(), source.c_str()) == 0) {
        log = rest.substr(0, slash);
        break;
      }
    }
  }
  sqlite3_finalize(query);
  sqlite3_close_v2(db);
  return log;
}

// A source handle writes to the database of the machine root in which it
// was registered.
struct EventSourceObject : HandleObject {
  EventSourceObject() : HandleObject(HandleKind::EventSource) {}
  std::string database;
  std::string source;
  std::string log;
  bool toSyslog = false;
};

// Writes one row in a transaction of its own. Returns ERROR_SUCCESS or the
// Win32 error.
DWORD InsertEvent(Database& d, const EventSourceObject& s, WORD type, WORD category, DWORD eventId,
                  const std::string& strings, WORD numStrings, const void* data, DWORD dataSize) {
  std::lock_guard<std::mutex> guard(d.lock);
  int rc = sqlite3_step(d.begin);
  sqlite3_reset(d.begin);
  if (rc != SQLITE_DONE) return SqliteError(d.db, rc, ERROR_WRITE_FAULT);
  sqlite3_bind_text(d.insert, 1, s.log.data(), static_cast<int>(s.log.size()), SQLITE_STATIC);
  sqlite3_bind_text(d.insert, 2, s.source.data(), static_cast<int>(s.source.size()), SQLITE_STATIC);
  sqlite3_bind_int64(d.insert, 3, type);
  sqlite3_bind_int64(d.insert, 4, category);
  sqlite3_bind_int64(d.insert, 5, static_cast<sqlite3_int64>(eventId));
  sqlite3_bind_int64(d.insert, 6, static_cast<sqlite3_int64>(time(nullptr)));
  sqlite3_bind_blob(d.insert, 7, strings.data(), static_cast<int>(strings.size()), SQLITE_STATIC);
  sqlite3_bind_int64(d.insert, 8, numStrings);
  if (dataSize > 0) {
    sqlite3_bind_blob(d.insert, 9, data, static_cast<int>(dataSize), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(d.insert, 9);
  }
  rc = sqlite3_step(d.insert);
  sqlite3_reset(d.insert);
  sqlite3_clear_bindings(d.insert);
  if (rc == SQLITE_DONE) {
    rc = sqlite3_step(d.commit);
    sqlite3_reset(d.commit);
    if (rc == SQLITE_DONE) {
      // A follower (ChangeWatch) wakes on the write-ahead log's writes, but
      // SQLite publishes a commit to readers only after those, in the shared
      // memory index, which no file watch sees: a reader woken by them may
      // read before the event is there and then sleep on with it unread. A
      // change of the database's times, made once the commit is visible,
      // wakes it again.
      utimensat(AT_FDCWD, d.path.c_str(), nullptr, 0);
      return ERROR_SUCCESS;
    }
  }
  DWORD error = SqliteError(d.db, rc, ERROR_WRITE_FAULT);
  sqlite3_step(d.rollback);
  sqlite3_reset(d.rollback);
  return error;
}

// syslog's ident is process-wide, so sources take turns.
std::mutex& SyslogLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Hands the event to syslog, its text as SyslogMessage makes it.
void SendToSyslog(const EventSourceObject& s, WORD type, const std::string& strings) {
  int priority = SyslogPriority(type);
  std::string message = SyslogMessage(strings);
  std::lock_guard<std::mutex> guard(SyslogLock());
  openlog(s.source.c_str(), LOG_PID, LOG_DAEMON);
  syslog(LOG_DAEMON | priority, "%s", message.c_str());
  closelog();
}

}  // namespace

std::string SyslogMessage(const std::string& strings) {
  std::string message;
  for (size_t i = 0; i < strings.size(); ++i) {
    char c = strings[i];
    if (c == '\r') continue;
    if (c == '\0') {
      if (i + 1 < strings.size()) message += ' ';
      continue;
    }
    message += c;
  }
  return message;
}

int SyslogPriority(WORD type) {
  if (type == EVENTLOG_ERROR_TYPE) return LOG_ERR;
  if (type == EVENTLOG_WARNING_TYPE) return LOG_WARNING;
  return LOG_INFO;
}

std::string DatabasePath() {
  std::string root = MachineRoot();
  if (root.empty()) return root;
  return DatabasePath(root);
}

std::string DatabasePath(const std::string& root) { return root + "/" + kDatabaseName; }

EventReader::~EventReader() { sqlite3_close_v2(db); }

DWORD EventReader::Read(int64_t afterRecord, const std::string& source,
                        std::vector<EventRecord>* out) {
  if (db == nullptr) {
    std::string path = DatabasePath();
    if (path.empty()) return GetLastError();
    if (access(path.c_str(), F_OK) != 0) return ERROR_SUCCESS;  // never written
    // Read-write without create: SQLite falls back to reading alone where
    // the file is not writable, and a reader of a write-ahead log may need
    // to set up its index.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      DWORD error = SqliteError(db, rc, ERROR_READ_FAULT);
      sqlite3_close_v2(db);
      db = nullptr;
      return error;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
  }
  bool exists = false;
  if (!TableExists(db, &exists)) return SqliteError(db, sqlite3_errcode(db), ERROR_READ_FAULT);
  if (!exists) return ERROR_SUCCESS;  // created by a writer that has not made its table yet
  sqlite3_stmt* query = nullptr;
  int rc = sqlite3_prepare_v2(db,
                              "SELECT record, log, source, type, category, event_id, "
                              "time_generated, strings, num_strings, data FROM event WHERE record "
                              "> ?1 AND (?2 IS NULL OR source = ?2 COLLATE NOCASE) ORDER BY record",
                              -1, &query, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(query, 1, afterRecord);
    if (source.empty()) {
      sqlite3_bind_null(query, 2);
    } else {
      sqlite3_bind_text(query, 2, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
    }
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
      EventRecord r;
      r.record = sqlite3_column_int64(query, 0);
      const unsigned char* text = sqlite3_column_text(query, 1);
      if (text != nullptr) r.log = reinterpret_cast<const char*>(text);
      text = sqlite3_column_text(query, 2);
      if (text != nullptr) r.source = reinterpret_cast<const char*>(text);
      r.type = static_cast<WORD>(sqlite3_column_int64(query, 3));
      r.category = static_cast<WORD>(sqlite3_column_int64(query, 4));
      r.eventId = static_cast<DWORD>(sqlite3_column_int64(query, 5));
      r.timeGenerated = sqlite3_column_int64(query, 6);
      const char* blob = static_cast<const char*>(sqlite3_column_blob(query, 7));
      int size = sqlite3_column_bytes(query, 7);
      int64_t count = sqlite3_column_int64(query, 8);
      int at = 0;
      for (int64_t k = 0; k < count && at < size; ++k) {
        int end = at;
        while (end < size && blob[end] != '\0') ++end;
        r.strings.emplace_back(blob + at, static_cast<size_t>(end - at));
        at = end + 1;
      }
      if (sqlite3_column_type(query, 9) != SQLITE_NULL) {
        r.hasData = true;
        const char* data = static_cast<const char*>(sqlite3_column_blob(query, 9));
        r.data.assign(data != nullptr ? data : "",
                      static_cast<size_t>(sqlite3_column_bytes(query, 9)));
      }
      out->push_back(std::move(r));
    }
  }
  DWORD error = (rc == SQLITE_DONE) ? ERROR_SUCCESS : SqliteError(db, rc, ERROR_READ_FAULT);
  sqlite3_finalize(query);
  return error;
}

DWORD ReadEvents(int64_t afterRecord, const std::string& source, std::vector<EventRecord>* out) {
  EventReader reader;
  return reader.Read(afterRecord, source, out);
}

ChangeWatch::~ChangeWatch() {
  if (fd >= 0) close(fd);
}

DWORD ChangeWatch::Open() {
  std::string root = MachineRoot();
  if (root.empty()) return GetLastError();
  fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return ErrnoToWin32(errno);
  // A watch on the folder sees the database and its log being created as
  // well as written; changes to other files of the root are sorted out below.
  if (inotify_add_watch(fd, root.c_str(),
                        IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    DWORD error = ErrnoToWin32(errno);
    close(fd);
    fd = -1;
    return error;
  }
  return ERROR_SUCCESS;
}

bool ChangeWatch::Wait(int milliseconds) {
  if (fd < 0) return false;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int left = -1;
    if (milliseconds >= 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
      left = spent >= milliseconds ? 0 : static_cast<int>(milliseconds - spent);
    }
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, left);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) return false;
    bool relevant = false;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (e->len > 0 && strncmp(e->name, kDatabaseName, sizeof kDatabaseName - 1) == 0) {
          const char* tail = e->name + sizeof kDatabaseName - 1;
          if (*tail == '\0' || strcmp(tail, "-wal") == 0) relevant = true;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    if (relevant) return true;
    if (left == 0) return false;
  }
}

}  // namespace eventlog
}  // namespace lw

// Only the local computer's log is kept: a server name other than none (or
// the empty text) is refused with ERROR_NOT_SUPPORTED. The source need not
// be registered; its events then go to the Application log, as on Windows.
HANDLE WINAPI RegisterEventSourceA(LPCSTR serverName, LPCSTR sourceName) {
  lw::LayerCall call;
  if (sourceName == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  if (serverName != nullptr && *serverName != '\0') {
    return lw::Fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));
  }
  std::string root = lw::MachineRoot();
  if (root.empty()) return static_cast<HANDLE>(nullptr);  // the root's last error
  std::string database = lw::eventlog::DatabasePath(root);
  DWORD error = ERROR_SUCCESS;
  if (!lw::eventlog::AcquireDatabase(database, &error)) {
    return lw::Fail(error, static_cast<HANDLE>(nullptr));
  }
  auto source = std::make_shared<lw::eventlog::EventSourceObject>();
  source->database = database;
  source->source = sourceName;
  source->log = lw::eventlog::LogOfSource(root, source->source);
  source->toSyslog = lw::MachineRootIsSystemDefault();
  return lw::InsertHandle(source);
}

// The user SID is not recorded: the layer keeps no accounts. Each string is
// stored byte for byte and followed by one NUL; the raw data, when there is
// any, is stored as given.
BOOL WINAPI ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid,
                         WORD numStrings, DWORD dataSize, LPCSTR* strings, LPVOID rawData) {
  lw::LayerCall call;
  (void)userSid;
  auto source = lw::LookupAs<lw::eventlog::EventSourceObject>(eventLog, lw::HandleKind::EventSource);
  if (!source) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  if ((numStrings > 0 && strings == nullptr) || (dataSize > 0 && rawData == nullptr)) {
    return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  std::string packed;
  for (WORD i = 0; i < numStrings; ++i) {
    if (strings[i] == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
    size_t length = strlen(strings[i]);
    if (length > lw::eventlog::kMaximumStringLength) return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
    packed.append(strings[i], length);
    packed.push_back('\0');
  }
  if (source->toSyslog) lw::eventlog::SendToSyslog(*source, type, packed);
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<lw::eventlog::Database> database = lw::eventlog::AcquireDatabase(source->database, &error);
  if (database) {
    error = lw::eventlog::InsertEvent(*database, *source, type, category, eventId, packed,
                                      numStrings, rawData, dataSize);
  }
  if (error != ERROR_SUCCESS) return lw::Fail(error, FALSE);
  return TRUE;
}

BOOL WINAPI DeregisterEventSource(HANDLE eventLog) {
  lw::LayerCall call;
  if (!lw::RemoveHandle(eventLog, lw::HandleKind::EventSource)) {
    return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  }
  return TRUE;
}
