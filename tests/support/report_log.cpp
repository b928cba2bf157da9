#include "support/report_log.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/win32.h"

namespace lwtest {
namespace {

const uint32_t kInformationId = 0x000203E8u;
const uint32_t kErrorId = 0xC00203EAu;
const uint32_t kStateChangeId = 0x40001B7Cu;  // 7036 with its qualifiers
const uint32_t kTerminatedId = 0xC0001B7Au;   // 7034
const uint32_t kTerminatedWithActionId = 0xC0001B77u;  // 7031
const char kManagerKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Service Control Manager";

const char kStartText[] =
    "Linewarden 1.0 for Windows NT\r\nBuild 1.0.b960111\r\nmaker\r\n\r\n  - Linux sockets\r\n"
    "  - Winsock Status: Running\r\n  - Max Sockets: 32767  MaxUdpDg: 65467\r\n\r\n"
    "Service started successfully.";

bool Dotted(const std::string& host) {
  return host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string Connection(const std::string& host) {
  return "ICMP connection to " + (Dotted(host) ? host : "192.0.2.1 (" + host + ")");
}

std::string Success(const std::string& host) {
  return Connection(host) + " successful.  Round-trip time was less than 5 ms.";
}

sqlite3* OpenLog() {
  sqlite3* db = nullptr;
  std::string path = std::string(getenv("LINEWARDEN_ROOT")) + "/eventlog.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 10000);
  return db;
}

const int64_t kHour = 1699999200;  // 2023-11-14 22:00:00 UTC
const int64_t kDay = 1699920000;   // 2023-11-14 00:00:00 UTC

}  // namespace

ReportLog::ReportLog() {
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, kManagerKey, &key));
  if (key != nullptr) RegCloseKey(key);
  // One event through the layer makes the log and its table; the test's
  // own events then go in with their times in one statement each, so that
  // a follower never reads one before its time is set.
  HANDLE handle = RegisterEventSourceA(nullptr, "Other");
  EXPECT_NE(nullptr, handle);
  const char* text = "the log begins";
  EXPECT_EQ(TRUE, ReportEventA(handle, EVENTLOG_INFORMATION_TYPE, 0, kInformationId, nullptr, 1, 0,
                               &text, nullptr));
  DeregisterEventSource(handle);
  count_ = 1;
}

void ReportLog::Write(const char* source, unsigned short type, uint32_t id,
                      const std::vector<std::string>& strings, int64_t time) {
  sqlite3* db = OpenLog();
  if (db == nullptr) return;
  std::string blob;
  for (const std::string& s : strings) blob += s + std::string(1, '\0');
  bool manager = std::string(source) == "Service Control Manager";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO event (log, source, type, category, event_id, time_generated, "
                     "strings, num_strings, data) VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, ?7, NULL)",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, manager ? "System" : "Application", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, source, -1, SQLITE_STATIC);
  sqlite3_bind_int(st, 3, type);
  sqlite3_bind_int64(st, 4, id);
  sqlite3_bind_int64(st, 5, time);
  sqlite3_bind_blob(st, 6, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 7, static_cast<int>(strings.size()));
  EXPECT_EQ(SQLITE_DONE, sqlite3_step(st)) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  ++count_;
}

void ReportLog::Start(int64_t time) {
  Write("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {kStartText}, time);
}

void ReportLog::Stop(int64_t time) {
  Write("Service Control Manager", EVENTLOG_INFORMATION_TYPE, kStateChangeId,
        {"The Linewarden service entered the stopped state."}, time);
}

void ReportLog::Terminated(const std::string& service, int64_t time, bool restart) {
  std::string text =
      "The " + service + " service terminated unexpectedly.  It has done this 1 time(s).";
  if (restart) {
    text += "  The following corrective action will be taken in 1000 milliseconds: Restart the "
            "service.";
  }
  Write("Service Control Manager", EVENTLOG_ERROR_TYPE,
        restart ? kTerminatedWithActionId : kTerminatedId, {text}, time);
}

void ReportLog::Outage(const std::string& host, int64_t time) {
  Write("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId,
        {Connection(host) + " failed.    Request timed out."}, time);
}

void ReportLog::Restored(const std::string& host, int64_t time, const std::string& duration) {
  Write("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId,
        {"Connection restored after previous failure.  The connection was down for " + duration +
         ".\r\n\r\n" + Success(host)},
        time);
}

void ReportLog::FirstSuccess(const std::string& host, int64_t time) {
  Write("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {Success(host)}, time);
}

void ReportLog::Many(int64_t count, int64_t time) {
  sqlite3* db = OpenLog();
  if (db == nullptr) return;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                     "INSERT INTO event (log, source, type, category, event_id, time_generated, "
                     "strings, num_strings, data) SELECT 'Application', 'Other', 4, 0, 1000, ?2, "
                     "CAST('x' || char(0) AS BLOB), 1, NULL FROM n",
                     -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, count);
  sqlite3_bind_int64(st, 2, time);
  EXPECT_EQ(SQLITE_DONE, sqlite3_step(st)) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  count_ += count;
}

void ReportLog::HourExample() {
  Start(kHour);
  FirstSuccess("router1", kHour);
  FirstSuccess("192.0.2.7", kHour);
  Outage("router1", kHour + 600);
  Restored("router1", kHour + 1200, "10 minutes, 0 seconds");
  Stop(kHour + 2400);
  Start(kHour + 3000);
  FirstSuccess("router1", kHour + 3000);
  FirstSuccess("192.0.2.7", kHour + 3000);
  Outage("192.0.2.7", kHour + 3300);
}

void ReportLog::DayExample() {
  const char* const hosts[] = {"gateway", "mail.example.org", "192.0.2.7"};
  Start(kDay);
  for (const char* h : hosts) FirstSuccess(h, kDay + 1);
  Outage("gateway", kDay + 3 * 3600 + 600);
  Restored("gateway", kDay + 3 * 3600 + 1500, "15 minutes, 0 seconds");
  Outage("mail.example.org", kDay + 9 * 3600);
  Restored("mail.example.org", kDay + 9 * 3600 + 150, "2 minutes, 30 seconds");
  Outage("mail.example.org", kDay + 13 * 3600 + 1800);
  Restored("mail.example.org", kDay + 14 * 3600 + 2700, "1 hour, 15 minutes, 0 seconds");
  Stop(kDay + 18 * 3600);
  Start(kDay + 18 * 3600 + 1800);
  for (const char* h : hosts) FirstSuccess(h, kDay + 18 * 3600 + 1802);
  Outage("192.0.2.7", kDay + 21 * 3600 + 900);
}

}  // namespace lwtest
