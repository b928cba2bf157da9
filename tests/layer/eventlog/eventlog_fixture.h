// What the event log family's tests share: a fresh machine root per test
// (EventLogTest), every row of eventlog.db read straight from SQLite, one
// report through the three calls, and the second process that writes to
// the log from outside.
#ifndef LINEWARDEN_TESTS_LAYER_EVENTLOG_EVENTLOG_FIXTURE_H
#define LINEWARDEN_TESTS_LAYER_EVENTLOG_EVENTLOG_FIXTURE_H

#include <sqlite3.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/temp_root.h"

extern char** environ;

namespace lwtest {

// The layer must never reach syslog on a root that is not the system's own.
// syslog_counter.cpp stands in for the C library's calls in every program
// of these tests and counts each one here.
extern std::atomic<int> syslogCalls;

constexpr DWORD kInformationId = 0x000203E8;
constexpr DWORD kErrorId = 0xC00203EA;

struct Row {
  int64_t record = 0;
  std::string log;
  std::string source;
  int64_t type = -1;
  int64_t category = -1;
  int64_t eventId = -1;
  int64_t timeGenerated = -1;
  std::string strings;
  int64_t numStrings = -1;
  bool dataNull = true;
  std::string data;
};

inline std::string ColumnBytes(sqlite3_stmt* q, int column) {
  const void* p = sqlite3_column_blob(q, column);
  int n = sqlite3_column_bytes(q, column);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
}

// Every row of eventlog.db, straight from SQLite.
inline std::vector<Row> ReadRows(const lwtest::TempRoot& root) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((root / "eventlog.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << "cannot open eventlog.db: " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* q = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                          "SELECT record, log, source, type, category, event_id, "
                                          "time_generated, strings, num_strings, data FROM event "
                                          "ORDER BY record",
                                          -1, &q, nullptr))
      << sqlite3_errmsg(db);
  while (q != nullptr && sqlite3_step(q) == SQLITE_ROW) {
    Row r;
    r.record = sqlite3_column_int64(q, 0);
    r.log = ColumnBytes(q, 1);
    r.source = ColumnBytes(q, 2);
    r.type = sqlite3_column_int64(q, 3);
    r.category = sqlite3_column_int64(q, 4);
    r.eventId = sqlite3_column_int64(q, 5);
    r.timeGenerated = sqlite3_column_int64(q, 6);
    r.strings = ColumnBytes(q, 7);
    r.numStrings = sqlite3_column_int64(q, 8);
    r.dataNull = sqlite3_column_type(q, 9) == SQLITE_NULL;
    r.data = ColumnBytes(q, 9);
    rows.push_back(r);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return rows;
}

// Insertion strings as the table keeps them: each followed by one NUL.
inline std::string Packed(const std::vector<std::string>& strings) {
  std::string packed;
  for (const std::string& s : strings) {
    packed += s;
    packed += '\0';
  }
  return packed;
}

inline bool Report(const char* sourceName, WORD type, DWORD id, std::vector<const char*> strings) {
  HANDLE source = RegisterEventSourceA(nullptr, sourceName);
  if (source == nullptr) return false;
  BOOL ok = ReportEventA(source, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                         strings.empty() ? nullptr : strings.data(), nullptr);
  DeregisterEventSource(source);
  return ok == TRUE;
}

class EventLogTest : public lwtest::RootTest {
 protected:
  void SetUp() override { syslogCalls = 0; }
};

#ifdef LW_EVENT_WRITING_PROCESS
// The second process (event_writing_process.cpp), for the programs built
// with its path: COUNT events from SOURCE, each with the string
// "PREFIX <n>".
inline pid_t SpawnWriter(const std::string& source, const std::string& prefix, int count) {
  std::string countText = std::to_string(count);
  const char* args[] = {LW_EVENT_WRITING_PROCESS, source.c_str(), prefix.c_str(),
                        countText.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, LW_EVENT_WRITING_PROCESS, nullptr, nullptr, const_cast<char**>(args),
                  environ) != 0) {
    return -1;
  }
  return pid;
}

inline int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_LAYER_EVENTLOG_EVENTLOG_FIXTURE_H
