// The event log's writing side: RegisterEventSourceA, ReportEventA and
// DeregisterEventSource.
//
// Every event is one row, written in a transaction of its own on the
// process's one connection to eventlog.db (the storage helper's). The
// database runs in write-ahead-log mode, so that any number of threads and
// processes write at once.
//
// The writer stands in for Windows' event log service, which accepts an
// event and lets its caller go on. An event is written at once, on the
// caller's thread, when the log takes it within kShortWaitMs; when it does
// not (another process holds it past that wait, the disk is full, the file
// fails its I/O) the event waits, with the time it was raised, in the
// bounded queue of eventlog_queue.h, and ReportEventA returns TRUE as for a
// written one. A thread of the writer's own then writes the queue in order
// as soon as the log takes writes again, first of all an event that records
// how many did not fit. While any event waits, new ones go behind it, so
// that none lands before one raised earlier. A caller is never held longer
// than the short wait by the log, however long the log stays held.
//
// The process's orderly end (exit, ExitProcess) and a service's stopped
// report wait, for kEndWaitMs at most, until the queue is written; only a
// crash of the process, or a log that stays held past that wait, loses
// what waits. DeregisterEventSource does not wait: the service registers
// and deregisters its source around every report, on the sweep's thread
// and under its lock, which a wait there would hold for as long as the log
// is held.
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
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/event_log_reading.h"
#include "platform/posix/eventlog/eventlog_database.h"
#include "platform/posix/eventlog/eventlog_queue.h"
#include "platform/posix/eventlog/eventlog_writer.h"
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

// Hands the name of each log registered under `logs`, the handle of the
// logs' key, to `each` in the registry's order, until `each` returns
// false. A name longer than a key's is passed over. Returns ERROR_SUCCESS
// or the registry's error.
template <typename Each>
LONG ForEachRegisteredLog(HKEY logs, Each each) {
  char log[256];  // a key's name: at most 255 characters and the NUL
  LONG status;
  for (DWORD i = 0; (status = RegEnumKeyA(logs, i, log, sizeof log)) != ERROR_NO_MORE_ITEMS; ++i) {
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return status;
    if (!each(std::string(log))) break;
  }
  return ERROR_SUCCESS;
}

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
  ForEachRegisteredLog(logs, [&](const std::string& log) {
    std::string path = log + "\\" + source;
    HKEY key;
    if (RegOpenKeyExA(logs, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
    RegCloseKey(key);
    found = log;
    return false;
  });
  RegCloseKey(logs);
  return found;
}

constexpr int kTrimBatch = 64;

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

// Makes room for an event of `rowBytes` in `log` under its bounds, in the
// caller's transaction. ERROR_SUCCESS, ERROR_LOG_FILE_FULL when the bounds
// let nothing go, or the error of the database.
DWORD MakeRoom(store::Connection& d, const std::string& log, const LogBounds& bounds,
               double rowBytes, int64_t now) {
  LogSize& size = SizeOf(d, log);
  int rc;
  double version = 0;
  sqlite3_stmt* query = d.Statement(kDataVersion, &rc);
  if (query == nullptr || !StepValue(query, &version, &rc)) return d.Error(rc);
  if (!size.known || static_cast<int64_t>(version) != size.version) {
    query = d.Statement(kLogBytes, &rc);
    if (query == nullptr) return d.Error(rc);
    sqlite3_bind_text(query, 1, log.data(), static_cast<int>(log.size()), SQLITE_STATIC);
    sqlite3_bind_int(query, 2, kRowOverhead);
    if (!StepValue(query, &size.bytes, &rc)) return d.Error(rc);
    size.known = true;
    size.version = static_cast<int64_t>(version);
  }
  const double bound = bounds.maxSize;
  if (size.bytes + rowBytes <= bound) return ERROR_SUCCESS;
  if (bounds.retention == kNeverOverwrite) return ERROR_LOG_FILE_FULL;
  int64_t newestThatMayGo =
      bounds.retention == 0 ? INT64_MAX : now - static_cast<int64_t>(bounds.retention);
  const double lowWater = bound - bound / 8;
  while (size.bytes + rowBytes > lowWater) {
    sqlite3_stmt* trim = d.Statement(kDeleteOldest, &rc);
    if (trim == nullptr) return d.Error(rc);
    sqlite3_bind_text(trim, 1, log.data(), static_cast<int>(log.size()), SQLITE_STATIC);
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

// Writes the event as one row in a transaction of its own, with the time it
// was raised. Returns ERROR_SUCCESS or the Win32 error.
DWORD InsertEvent(store::Connection& d, const PendingEvent& e) {
  std::lock_guard<std::mutex> guard(d.lock);
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const double rowBytes = static_cast<double>(e.log.size() + e.source.size() + e.strings.size() +
                                              e.data.size() + kRowOverhead);
  DWORD error = store::WriteTransaction(d, [&]() -> DWORD {
    DWORD room = MakeRoom(d, e.log, e.bounds, rowBytes, now);
    if (room != ERROR_SUCCESS) return room;
    int rc;
    sqlite3_stmt* insert = d.Statement(kInsertEvent, &rc);
    if (insert == nullptr) return d.Error(rc);
    sqlite3_bind_text(insert, 1, e.log.data(), static_cast<int>(e.log.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, e.source.data(), static_cast<int>(e.source.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, e.type);
    sqlite3_bind_int64(insert, 4, e.category);
    sqlite3_bind_int64(insert, 5, static_cast<sqlite3_int64>(e.eventId));
    sqlite3_bind_int64(insert, 6, static_cast<sqlite3_int64>(e.raised));
    sqlite3_bind_blob(insert, 7, e.strings.data(), static_cast<int>(e.strings.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 8, e.numStrings);
    if (!e.data.empty()) {
      sqlite3_bind_blob(insert, 9, e.data.data(), static_cast<int>(e.data.size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(insert, 9);
    }
    rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : d.Error(rc);
  });
  LogSize& size = SizeOf(d, e.log);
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

using Clock = std::chrono::steady_clock;

void WritePendingEventsAtEnd() { WritePendingEvents(kEndWaitMs); }

// The longest a caller waits for the log before its event is queued. A
// sweep that reports an outage is held no longer than this by the log.
constexpr int kShortWaitMs = 100;
// How long the queue's writer waits for the log at each try, and how long
// it then pauses (doubling from the first to the last) while the log stays
// held; the pause ends early for the process's end, which tries at once.
constexpr int kDrainWaitMs = 1000;
constexpr int kFirstPauseMs = 10;
constexpr int kLastPauseMs = 1000;
// The failures after which an event waits for the log rather than fail:
// those that pass by themselves (another process's hold, a full disk, an
// I/O failure, no memory). A foreign file, a refused path or a full log
// that never overwrites stay as they are, and fail the call as before.
bool Passes(DWORD error) {
  return error == ERROR_TIMEOUT || error == ERROR_DISK_FULL || error == kSchema.ioFailure ||
         error == ERROR_CANTOPEN || error == ERROR_NOT_ENOUGH_MEMORY;
}

// The process's writer: the queue and the right to write into the logs.
struct Writer {
  // Whoever holds `turn` writes into the logs: a caller trying its direct
  // write, or the drain. A caller writes directly only while nothing waits,
  // and what it cannot write it queues before it lets the turn go, so the
  // drain never writes an event raised later than one still in a caller's
  // hands.
  std::timed_mutex turn;
  std::mutex lock;  // guards what follows
  std::condition_variable changed;
  EventQueue queue{kQueueMaxEvents, kQueueMaxBytes};
  std::string lossDatabase;  // the root in which the loss is to be recorded
  bool writingLoss = false;  // the drain has taken the loss to record it
  bool drainRuns = false;
  bool hurry = false;  // the end waits: try again without the pause
};

std::atomic<uint64_t> raisedCount{0};
std::atomic<Writer*> theWriter{nullptr};

// A forked child starts with an empty writer of its own: the events that
// wait in its copy of the parent's queue are the parent's to write, and its
// parent's locks may have been held by a thread it does not have.
void ForgetParentsWriter() { theWriter.store(new Writer, std::memory_order_relaxed); }

Writer& TheWriter() {
  static std::once_flag once;
  std::call_once(once, [] {
    theWriter.store(new Writer);  // never destroyed: callers may write at exit
    pthread_atfork(nullptr, nullptr, ForgetParentsWriter);
    AtOrderlyEnd(WritePendingEventsAtEnd);
  });
  return *theWriter.load();
}

// The connection of the root the event was raised in, and the event written
// there, with waits for a busy log bounded by `deadline`. A handle outlives
// a move of the machine root (the tests move it between cases), and its
// events never go to another root's log: that is ERROR_INVALID_HANDLE.
DWORD WriteEvent(const PendingEvent& e, Clock::time_point deadline) {
  store::WaitBound bound(deadline);
  std::shared_ptr<store::Connection> database;
  DWORD error = store::Acquire(kSchema, store::Need::kWrite, &database);
  if (error == ERROR_SUCCESS && database->file != e.database) error = ERROR_INVALID_HANDLE;
  if (error == ERROR_SUCCESS) error = InsertEvent(*database, e);
  return error;
}

void* Drain(void* arg);

// Queues the event and makes sure the drain runs. Called with `w.lock` held.
void Enqueue(Writer& w, PendingEvent e) {
  const std::string database = e.database;
  if (!w.queue.Keep(std::move(e))) w.lossDatabase = database;
  w.changed.notify_all();
  if (w.drainRuns) return;
  // The drain takes no signal: they are the service's and its handler's.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (pthread_create(&thread, &attr, Drain, &w) == 0) {
    w.drainRuns = true;
  } else {
    ReportProblem("cannot start the event log's writer: events wait until the next one is written");
  }
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The loss event for what the queue has counted, in the System log.
PendingEvent LossEvent(const Loss& loss, const std::string& database) {
  PendingEvent e;
  e.raised = static_cast<int64_t>(time(nullptr));
  e.database = database;
  e.source = kLossSource;
  e.log = kLossLog;
  e.bounds = BoundsOfLog(kLossLog);
  e.type = EVENTLOG_ERROR_TYPE;
  e.eventId = kEventsLost;
  e.strings = LossText(loss);
  e.strings.push_back('\0');
  e.numStrings = 1;
  return e;
}

// Writes what waits, the loss first, in order, until the queue is empty or
// the log does not take a write. Called with the turn held. Returns
// ERROR_SUCCESS when nothing is left, else the failure that stopped it.
DWORD WriteQueue(Writer& w) {
  for (;;) {
    PendingEvent e;
    bool isLoss = false;
    Loss loss;
    {
      std::lock_guard<std::mutex> guard(w.lock);
      if (w.queue.loss().count != 0) {
        loss = w.queue.TakeLoss();
        e = LossEvent(loss, w.lossDatabase);
        isLoss = true;
        w.writingLoss = true;
      } else if (w.queue.empty()) {
        w.changed.notify_all();
        return ERROR_SUCCESS;
      } else {
        e = w.queue.front();
      }
    }
    DWORD error = WriteEvent(e, Clock::now() + std::chrono::milliseconds(kDrainWaitMs));
    std::lock_guard<std::mutex> guard(w.lock);
    if (isLoss) {
      w.writingLoss = false;
      if (Passes(error)) {
        w.queue.PutBackLoss(loss);  // with what was lost meanwhile
        return error;
      }
      // The journal gets the loss as well: it may be all that a reader of
      // syslog, or an operator of another root, ever sees of it.
      std::string text = LossText(loss);
      if (error != ERROR_SUCCESS) {
        text += " The loss could not be recorded in the log: error " + std::to_string(error) + ".";
      }
      fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
      fflush(stderr);
    } else {
      if (Passes(error)) return error;
      w.queue.Remove(e.order);
      if (error != ERROR_SUCCESS) {
        // The log refuses it for good (a foreign file, a full log that
        // never overwrites, a root that has gone): it is lost, and counted.
        w.queue.CountLost(e.raised);
        w.lossDatabase = e.database;
      }
    }
    w.changed.notify_all();
  }
}

// The drain: writes the queue whenever it holds something, pausing while
// the log does not take writes.
void* Drain(void* arg) {
  Writer& w = *static_cast<Writer*>(arg);
  int pause = kFirstPauseMs;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(w.lock);
      w.changed.wait(guard, [&] { return !w.queue.empty() || w.queue.loss().count != 0; });
    }
    DWORD error;
    {
      std::lock_guard<std::timed_mutex> turn(w.turn);
      error = WriteQueue(w);
    }
    if (error == ERROR_SUCCESS) {
      pause = kFirstPauseMs;
      continue;
    }
    std::unique_lock<std::mutex> guard(w.lock);
    w.changed.wait_for(guard, std::chrono::milliseconds(pause), [&] { return w.hurry; });
    w.hurry = false;
    pause = std::min(pause * 2, kLastPauseMs);
  }
  return nullptr;
}

}  // namespace

bool WritePendingEvents(int milliseconds) {
  Writer* w = theWriter.load();
  if (w == nullptr) return true;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> guard(w->lock);
  auto written = [&] {
    return w->queue.empty() && w->queue.loss().count == 0 && !w->writingLoss;
  };
  if (written()) return true;
  w->hurry = true;
  w->changed.notify_all();
  if (w->changed.wait_until(guard, deadline, written)) return true;
  std::string text = std::to_string(w->queue.size()) +
                     " events could not be written to the event log in time and are lost";
  fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
  fflush(stderr);
  return false;
}

DWORD MachineLogs(std::vector<std::string>* logs) {
  logs->assign({kDefaultLog, kLossLog});
  HKEY key;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLogsKey, 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) {
    status = ForEachRegisteredLog(key, [logs](const std::string& log) {
      bool listed = false;
      for (const std::string& l : *logs) listed = listed || strcasecmp(l.c_str(), log.c_str()) == 0;
      if (!listed) logs->push_back(log);
      return true;
    });
    RegCloseKey(key);
  } else if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
    status = ERROR_SUCCESS;  // no log registered, or no machine root yet
  }
  std::sort(logs->begin(), logs->end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  return static_cast<DWORD>(status);
}

}  // namespace eventlog
}  // namespace lw

// Only the local computer's log is kept: a server name other than none (or
// the empty text) is refused with ERROR_NOT_SUPPORTED. The source need not
// be registered; its events then go to the Application log, as on Windows.
// A log that is held or cannot be written at the moment does not refuse the
// source: its events wait for the log like any other.
HANDLE WINAPI RegisterEventSourceA(LPCSTR serverName, LPCSTR sourceName) {
  lw::LayerCall call;
  if (sourceName == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  if (serverName != nullptr && *serverName != '\0') {
    return lw::Fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));
  }
  auto source = std::make_shared<lw::eventlog::EventSourceObject>();
  {
    lw::store::WaitBound bound(lw::eventlog::Clock::now() +
                               std::chrono::milliseconds(lw::eventlog::kShortWaitMs));
    std::shared_ptr<lw::store::Connection> database;
    DWORD error = lw::store::Acquire(lw::eventlog::kSchema, lw::store::Need::kWrite, &database);
    if (error == ERROR_SUCCESS) {
      source->database = database->file;
    } else if (lw::eventlog::Passes(error)) {
      std::shared_ptr<const lw::RootFolder> root = lw::OpenMachineRoot(lw::RootUse::kCreate);
      if (!root) return static_cast<HANDLE>(nullptr);
      source->database = root->path + "/" + lw::kEventLogFileName;
    } else {
      return lw::Fail(error, static_cast<HANDLE>(nullptr));
    }
  }
  source->source = sourceName;
  lw::eventlog::SourcePlace place = lw::eventlog::PlaceOfSource(source->source);
  source->log = place.log;
  source->bounds = place.bounds;
  source->toSyslog = lw::MachineRootIsSystemDefault();
  return lw::InsertHandle(source);
}

// The user SID is not recorded: the layer keeps no accounts. Each string is
// stored byte for byte and followed by one NUL; the raw data, when there is
// any, is stored as given. An event that the log does not take within the
// short wait is queued (see above) and the call returns TRUE; one that the
// log refuses for good fails with its error.
BOOL WINAPI ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid,
                         WORD numStrings, DWORD dataSize, LPCSTR* strings, LPVOID rawData) {
  lw::LayerCall call;
  (void)userSid;
  auto source = lw::LookupAs<lw::eventlog::EventSourceObject>(eventLog, lw::HandleKind::EventSource);
  if (!source) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  if ((numStrings > 0 && strings == nullptr) || (dataSize > 0 && rawData == nullptr)) {
    return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  lw::eventlog::PendingEvent e;
  for (WORD i = 0; i < numStrings; ++i) {
    if (strings[i] == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
    size_t length = strlen(strings[i]);
    if (length > lw::eventlog::kMaximumStringLength) return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
    e.strings.append(strings[i], length);
    e.strings.push_back('\0');
  }
  e.order = ++lw::eventlog::raisedCount;
  e.raised = static_cast<int64_t>(time(nullptr));
  e.database = source->database;
  e.source = source->source;
  e.log = source->log;
  e.bounds = source->bounds;
  e.type = type;
  e.category = category;
  e.eventId = eventId;
  e.numStrings = numStrings;
  if (dataSize > 0) e.data.assign(static_cast<const char*>(rawData), dataSize);
  if (source->toSyslog) lw::eventlog::SendToSyslog(*source, type, e.strings);

  using lw::eventlog::Clock;
  lw::eventlog::Writer& w = lw::eventlog::TheWriter();
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(lw::eventlog::kShortWaitMs);
  if (w.turn.try_lock_until(deadline)) {
    bool waiting;
    {
      std::lock_guard<std::mutex> guard(w.lock);
      waiting = !w.queue.empty() || w.queue.loss().count != 0;
    }
    DWORD error = ERROR_SUCCESS;
    if (!waiting) {
      error = lw::eventlog::WriteEvent(e, deadline);
      if (!lw::eventlog::Passes(error)) {
        w.turn.unlock();
        return error == ERROR_SUCCESS ? TRUE : lw::Fail(error, FALSE);
      }
    }
    {
      std::lock_guard<std::mutex> guard(w.lock);
      lw::eventlog::Enqueue(w, std::move(e));
    }
    w.turn.unlock();
    return TRUE;
  }
  std::lock_guard<std::mutex> guard(w.lock);
  lw::eventlog::Enqueue(w, std::move(e));
  return TRUE;
}

// Closes the handle without waiting for its queued events (see above); they
// are written all the same.
BOOL WINAPI DeregisterEventSource(HANDLE eventLog) {
  lw::LayerCall call;
  if (!lw::RemoveHandle(eventLog, lw::HandleKind::EventSource)) {
    return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  }
  return TRUE;
}
