#include "service_log.h"

#include <sqlite3.h>
#include <time.h>

#include <cstdio>

#include "config/parameters.h"
#include "platform/win32.h"

namespace lwbench {
namespace {

using std::string;

const char kApplicationKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
constexpr DWORD kMaxSize = 0xFFFF0000u;  // the whole log, and more

// The texts, in SQL, of event `i` of the log: `host` is the expression of
// the host's number (1..hosts), the rest as the service writes them.
const char kConnection[] =
    "'ICMP connection to 10.0.' || (%1$s / 256) || '.' || (%1$s %% 256) || "
    "CASE %1$s %% 2 WHEN 0 THEN ' (host-' || %1$s || '.branch.example.net)' ELSE '' END";
const char kSuccessTail[] = "' successful.  Round-trip time was less than 5 ms.'";
const char kStartText[] =
    "'Linewarden 1.0 for Windows NT' || char(13, 10) || 'Build 1.0.b960111' || char(13, 10) || "
    "'bench' || char(13, 10, 13, 10) || '  - Linux sockets' || char(13, 10, 13, 10) || "
    "'Service started successfully.'";

string Connection(const string& host) {
  char text[512];
  snprintf(text, sizeof text, kConnection, host.c_str());
  return text;
}

bool Exec(sqlite3* db, const string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return true;
  fprintf(stderr, "cannot write the bench's log: %s\n", error != nullptr ? error : "?");
  sqlite3_free(error);
  return false;
}

// One event through the layer's writer, so that the file and its table are
// the layer's own; false when it cannot be written.
bool ReportThroughLayer(const char* text) {
  HANDLE source = RegisterEventSourceA(nullptr, "Linewarden");
  bool ok = source != nullptr && ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0x000203E8,
                                              nullptr, 1, 0, &text, nullptr) == TRUE;
  if (source != nullptr) DeregisterEventSource(source);
  return ok;
}

bool Configure(const ServiceLog& shape) {
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, kApplicationKey, &key) != ERROR_SUCCESS) return false;
  bool ok = RegSetValueExA(key, "MaxSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kMaxSize),
                           sizeof kMaxSize) == ERROR_SUCCESS;
  RegCloseKey(key);
  string list;
  for (const string& host : ServiceLogHosts(shape)) list += host + '\0';
  list += '\0';
  if (!ok || RegCreateKeyA(HKEY_LOCAL_MACHINE, parameterKey, &key) != ERROR_SUCCESS) return false;
  ok = RegSetValueExA(key, "Hosts", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list.data()),
                      static_cast<DWORD>(list.size())) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

sqlite3* OpenLog(const string& root) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((root + "/eventlog.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    fprintf(stderr, "cannot open the bench's log: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 10000);
  return db;
}

// The INSERT of the events i = first .. last of a run of the log that
// begins with a start event at i = 0 of each `startEvery`, timed from
// `time0` on, one `step` apart.
string InsertEvents(const ServiceLog& shape, int64_t first, int64_t last, int64_t time0) {
  const string hosts = std::to_string(shape.hosts);
  const string every = std::to_string(shape.startEvery);
  const string j = "(i % " + every + ")";
  const string m = "(" + j + " - " + hosts + " - 1)";
  const string cycling = "((" + m + " / 2) % " + hosts + " + 1)";
  const string firstSuccess = Connection(j) + " || " + kSuccessTail;
  const string outage = Connection(cycling) + " || ' failed.    Request timed out.'";
  const string restoration =
      "'Connection restored after previous failure.  The connection was down for 20 seconds.' || "
      "char(13, 10, 13, 10) || " + Connection(cycling) + " || " + kSuccessTail;
  return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 "
         "FROM n WHERE i < " + std::to_string(last) + ") "
         "INSERT INTO event (log, source, type, category, event_id, time_generated, strings, "
         "num_strings, data) SELECT 'Application', 'Linewarden', "
         "CASE WHEN " + j + " > " + hosts + " AND " + m + " % 2 = 0 THEN 1 ELSE 4 END, 0, "
         "CASE WHEN " + j + " > " + hosts + " AND " + m + " % 2 = 0 THEN 3221357546 "
         "ELSE 132072 END, " + std::to_string(time0) + " + (i - " + std::to_string(first) +
         ") * " + std::to_string(shape.stepSeconds) + ", "
         "CAST(CASE WHEN " + j + " = 0 THEN " + kStartText + " "
         "WHEN " + j + " <= " + hosts + " THEN " + firstSuccess + " "
         "WHEN " + m + " % 2 = 0 THEN " + outage + " "
         "ELSE " + restoration + " END || char(0) AS BLOB), 1, NULL FROM n";
}

}  // namespace

std::vector<string> ServiceLogHosts(const ServiceLog& shape) {
  std::vector<string> hosts;
  for (int n = 1; n <= shape.hosts; ++n) {
    hosts.push_back(n % 2 == 0 ? "host-" + std::to_string(n) + ".branch.example.net"
                               : "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256));
  }
  return hosts;
}

bool MakeServiceLog(const string& root, const ServiceLog& shape) {
  if (!Configure(shape)) {
    fprintf(stderr, "cannot configure the bench's machine root %s\n", root.c_str());
    return false;
  }
  if (!ReportThroughLayer("the log begins")) {
    fprintf(stderr, "cannot write the first event of the bench's log\n");
    return false;
  }
  sqlite3* db = OpenLog(root);
  if (db == nullptr) return false;
  const int64_t time0 = time(nullptr) - shape.events * shape.stepSeconds;
  // Folded into the file at the end, as SQLite's own checkpoints keep a
  // log that grows an event at a time.
  // The layer's own first event goes before the rest, in time too: one
  // timed now would read as a clock set back after it.
  bool ok = Exec(db, "BEGIN") &&
            Exec(db, "UPDATE event SET time_generated = " +
                         std::to_string(time0 - shape.stepSeconds) + " WHERE record = 1") &&
            Exec(db, InsertEvents(shape, 0, shape.events - 2, time0)) && Exec(db, "COMMIT") &&
            Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  return ok;
}

bool AppendStart(const string& root, const ServiceLog& shape) {
  sqlite3* db = OpenLog(root);
  if (db == nullptr) return false;
  ServiceLog once = shape;
  once.startEvery = shape.hosts + 1;
  bool ok = Exec(db, InsertEvents(once, 0, shape.hosts,
                                  time(nullptr) - shape.hosts * shape.stepSeconds));
  sqlite3_close(db);
  return ok;
}

}  // namespace lwbench
