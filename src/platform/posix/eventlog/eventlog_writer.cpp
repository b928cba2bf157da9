// The event log's writing side: RegisterEventSourceA, ReportEventA and
// DeregisterEventSource.
//
// Every event is one row, written in a transaction of its own on the
// process's one connection to eventlog.db (the storage helper's). The
// database runs in write-ahead-log mode with the helper's busy time-out, so
// that any number of threads and processes write at once and none loses an
// event: a writer that finds the log busy waits its turn.
//
// Each log is bounded as Windows bounds it, by the values of its key
// (EventLog\<log>): MaxSize, the bytes its events may take (20 MiB when
// unset), and Retention, 0 to overwrite the oldest events as needed,
// 0xFFFFFFFF never to overwrite (a new event is then refused with
// ERROR_LOG_FILE_FULL), any other value the seconds an event is kept at
// least. A log's size counts each event's texts and data and kRowOverhead.
// When an event would take the log past its MaxSize, the oldest events go,
// 64 at a time, until the log is down to 7/8 of it, so that the file never
// grows past the bound by more than that batch and trimming does not run
// for every event; record numbers go on counting up.
//
// On the system's own machine root (/var/lib/linewarden) each event is also
// handed to syslog, so that journald shows the service's reports beside the
// rest of the machine's, and so that users other than root, who may not
// open the private eventlog.db, can read them there; other roots (an
// operator's own, the tests') never write to syslog.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/event_log_reading.h"
#include "platform/posix/eventlog/eventlog_database.h"
#include "platform/posix/eventlog/syslog_text.h"
#include "platform/posix/layer.h"
#include "platform/posix/registry/registry_version.h"

namespace lw {
namespace eventlog {
namespace {

const char kDefaultLog[] = "Application";
const char kLogsKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";

// Windows refuses an insertion string longer than this.
constexpr size_t kMaximumStringLength = 31839;

// The log under which `source` is registered: the <log> of a key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>,
// or Application when there is none, as on Windows. Asked through the
// registry family, which keeps its own connection open, so that a service
// that registers its source for every report pays a lookup, not an open.
std::string LogOfSource(const std::string& source) {
  // A name with a backslash would reach a key further down.
  if (source.empty() || source.find('\\') != std::string::npos) return kDefaultLog;
  HKEY logs;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLogsKey, 0, KEY_READ, &logs) != ERROR_SUCCESS) {
    return kDefaultLog;
  }
  std::string found = kDefaultLog;
  char log[256];  // a key's name: at most 255 characters and the NUL
  LONG status;
  for (DWORD i = 0; (status = RegEnumKeyA(logs, i, log, sizeof log)) != ERROR_NO_MORE_ITEMS; ++i) {
    if (status != ERROR_SUCCESS) {
      if (status == ERROR_MORE_DATA) continue;
      break;
    }
    std::string path = std::string(log) + "\\" + source;
    HKEY key;
    if (RegOpenKeyExA(logs, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      RegCloseKey(key);
      found = log;
      break;
    }
  }
  RegCloseKey(logs);
  return found;
}

constexpr DWORD kDefaultMaxSize = 20u * 1024 * 1024;  // as on current Windows
constexpr DWORD kNeverOverwrite = 0xFFFFFFFFu;
constexpr int kTrimBatch = 64;

struct LogBounds {
  DWORD maxSize = kDefaultMaxSize;
  DWORD retention = 0;
};

// MaxSize and Retention of the log's key; a value that is missing, of
// another type or (for MaxSize) 0 counts as unset.
LogBounds BoundsOfLog(const std::string& log) {
  LogBounds bounds;
  std::string path = std::string(kLogsKey) + "\\" + log;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return bounds;
  }
  DWORD value = 0, type = 0, size = sizeof value;
  if (RegQueryValueExA(key, "MaxSize", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof value && value != 0) {
    bounds.maxSize = value;
  }
  size = sizeof value;
  if (RegQueryValueExA(key, "Retention", nullptr, &type, reinterpret_cast<LPBYTE>(&value),
                       &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof value) {
    bounds.retention = value;
  }
  RegCloseKey(key);
  return bounds;
}

// Where each source's events go, as last read from the registry, kept
// while the registry stands as it did then: a service registers its source
// for every event, and reading the log's keys again each time cost more
// than the event's own write. Any change to the registry, by this process
// or another, or another registry.db, makes it read afresh.
struct SourcePlace {
  std::string log;
  LogBounds bounds;
};

struct SourcePlaces {
  std::mutex lock;
  bool valid = false;
  registry::Version version;
  std::map<std::string, SourcePlace> places;  // by the source's name in lower case
};

SourcePlace PlaceOfSource(const std::string& source) {
  static SourcePlaces* cache = new SourcePlaces;  // never destroyed: writers may run at exit
  std::string key = source;
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  registry::Version now;
  const bool known = registry::CurrentVersion(&now);
  {
    std::lock_guard<std::mutex> guard(cache->lock);
    if (known && cache->valid && cache->version == now) {
      auto found = cache->places.find(key);
      if (found != cache->places.end()) return found->second;
    }
  }
  SourcePlace place;
  place.log = LogOfSource(source);
  place.bounds = BoundsOfLog(place.log);
  // Kept only when the registry did not move while it was read.
  registry::Version after;
  std::lock_guard<std::mutex> guard(cache->lock);
  if (known && registry::CurrentVersion(&after) && after == now) {
    if (!cache->valid || !(cache->version == now)) cache->places.clear();
    cache->valid = true;
    cache->version = now;
    cache->places[key] = place;
  } else {
    cache->valid = false;
    cache->places.clear();
  }
  return place;
}

// A source handle writes to the database of the machine root in which it
// was registered, under the bounds its log had then.
struct EventSourceObject : HandleObject {
  EventSourceObject() : HandleObject(HandleKind::EventSource) {}
  std::string database;
  std::string source;
  std::string log;
  LogBounds bounds;
  bool toSyslog = false;
};

// What this process knows of each log's size on its connection. Counting a
// log costs a pass over its events, so the count is kept and moved on with
// this process's own writes; it is counted again only when another
// connection has committed meanwhile (PRAGMA data_version tells), or after
// a write of this process failed. Guarded by the connection's lock.
struct LogSize {
  bool known = false;
  double bytes = 0;
  int64_t version = 0;
};

struct LogSizes {
  const store::Connection* connection = nullptr;
  dev_t device = 0;
  ino_t inode = 0;
  pid_t pid = 0;
  std::map<std::string, LogSize> logs;
};

LogSize& SizeOf(const store::Connection& d, const std::string& log) {
  static LogSizes* sizes = new LogSizes;  // never destroyed: writers may run at exit
  if (sizes->connection != &d || sizes->device != d.device || sizes->inode != d.inode ||
      sizes->pid != d.pid) {
    sizes->logs.clear();
    sizes->connection = &d;
    sizes->device = d.device;
    sizes->inode = d.inode;
    sizes->pid = d.pid;
  }
  return sizes->logs[log];
}

// One value of a single-row statement; false (with *rc) on failure.
bool StepValue(sqlite3_stmt* s, double* out, int* rc) {
  *rc = sqlite3_step(s);
  bool row = *rc == SQLITE_ROW;
  if (row) *out = sqlite3_column_double(s, 0);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (row) *rc = SQLITE_OK;
  return row;
}

// Makes room for an event of `rowBytes` in the log under its bounds, in the
// caller's transaction. ERROR_SUCCESS, ERROR_LOG_FILE_FULL when the bounds
// let nothing go, or the error of the database.
DWORD MakeRoom(store::Connection& d, const EventSourceObject& s, double rowBytes, int64_t now) {
  LogSize& size = SizeOf(d, s.log);
  int rc;
  double version = 0;
  sqlite3_stmt* query = d.Statement(kDataVersion, &rc);
  if (query == nullptr || !StepValue(query, &version, &rc)) return d.Error(rc);
  if (!size.known || static_cast<int64_t>(version) != size.version) {
    query = d.Statement(kLogBytes, &rc);
    if (query == nullptr) return d.Error(rc);
    sqlite3_bind_text(query, 1, s.log.data(), static_cast<int>(s.log.size()), SQLITE_STATIC);
    sqlite3_bind_int(query, 2, kRowOverhead);
    if (!StepValue(query, &size.bytes, &rc)) return d.Error(rc);
    size.known = true;
    size.version = static_cast<int64_t>(version);
  }
  const double bound = s.bounds.maxSize;
  if (size.bytes + rowBytes <= bound) return ERROR_SUCCESS;
  if (s.bounds.retention == kNeverOverwrite) return ERROR_LOG_FILE_FULL;
  int64_t newestThatMayGo =
      s.bounds.retention == 0 ? INT64_MAX : now - static_cast<int64_t>(s.bounds.retention);
  const double lowWater = bound - bound / 8;
  while (size.bytes + rowBytes > lowWater) {
    sqlite3_stmt* trim = d.Statement(kDeleteOldest, &rc);
    if (trim == nullptr) return d.Error(rc);
    sqlite3_bind_text(trim, 1, s.log.data(), static_cast<int>(s.log.size()), SQLITE_STATIC);
    sqlite3_bind_int(trim, 2, kTrimBatch);
    sqlite3_bind_int64(trim, 3, newestThatMayGo);
    sqlite3_bind_int(trim, 4, kRowOverhead);
    int gone = 0;
    while ((rc = sqlite3_step(trim)) == SQLITE_ROW) {
      size.bytes -= sqlite3_column_double(trim, 0);
      ++gone;
    }
    sqlite3_reset(trim);
    sqlite3_clear_bindings(trim);
    if (rc != SQLITE_DONE) return d.Error(rc);
    if (gone == 0) break;  // nothing more may go
  }
  return size.bytes + rowBytes <= bound ? ERROR_SUCCESS : ERROR_LOG_FILE_FULL;
}

// Writes one row in a transaction of its own. Returns ERROR_SUCCESS or the
// Win32 error.
DWORD InsertEvent(store::Connection& d, const EventSourceObject& s, WORD type, WORD category,
                  DWORD eventId, const std::string& strings, WORD numStrings, const void* data,
                  DWORD dataSize) {
  std::lock_guard<std::mutex> guard(d.lock);
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const double rowBytes = static_cast<double>(s.log.size() + s.source.size() + strings.size() +
                                              dataSize + kRowOverhead);
  DWORD error = store::WriteTransaction(d, [&]() -> DWORD {
    DWORD room = MakeRoom(d, s, rowBytes, now);
    if (room != ERROR_SUCCESS) return room;
    int rc;
    sqlite3_stmt* insert = d.Statement(kInsertEvent, &rc);
    if (insert == nullptr) return d.Error(rc);
    sqlite3_bind_text(insert, 1, s.log.data(), static_cast<int>(s.log.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, s.source.data(), static_cast<int>(s.source.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, type);
    sqlite3_bind_int64(insert, 4, category);
    sqlite3_bind_int64(insert, 5, static_cast<sqlite3_int64>(eventId));
    sqlite3_bind_int64(insert, 6, static_cast<sqlite3_int64>(now));
    sqlite3_bind_blob(insert, 7, strings.data(), static_cast<int>(strings.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 8, numStrings);
    if (dataSize > 0) {
      sqlite3_bind_blob(insert, 9, data, static_cast<int>(dataSize), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(insert, 9);
    }
    rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : d.Error(rc);
  });
  LogSize& size = SizeOf(d, s.log);
  if (error != ERROR_SUCCESS) {
    size.known = false;  // whatever the rolled-back trim had counted
  } else {
    size.bytes += rowBytes;
  }
  if (error == ERROR_SUCCESS) {
    // A follower (ChangeWatch) wakes on the write-ahead log's writes, but
    // SQLite publishes a commit to readers only after those, in the shared
    // memory index, which no file watch sees: a reader woken by them may
    // read before the event is there and then sleep on with it unread. A
    // change of the database's times, made once the commit is visible,
    // wakes it again.
    utimensat(AT_FDCWD, d.file.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  }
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
  std::shared_ptr<lw::store::Connection> database;
  DWORD error = lw::store::Acquire(lw::eventlog::kSchema, lw::store::Need::kWrite, &database);
  if (error != ERROR_SUCCESS) return lw::Fail(error, static_cast<HANDLE>(nullptr));
  auto source = std::make_shared<lw::eventlog::EventSourceObject>();
  source->database = database->file;
  source->source = sourceName;
  lw::eventlog::SourcePlace place = lw::eventlog::PlaceOfSource(source->source);
  source->log = place.log;
  source->bounds = place.bounds;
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
  // The connection of the root the source was registered in: a handle
  // outlives a move of the machine root (the tests move it between cases),
  // and its events never go to another root's log.
  std::shared_ptr<lw::store::Connection> database;
  DWORD error = lw::store::Acquire(lw::eventlog::kSchema, lw::store::Need::kWrite, &database);
  if (error == ERROR_SUCCESS && database->file != source->database) error = ERROR_INVALID_HANDLE;
  if (error == ERROR_SUCCESS) {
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
