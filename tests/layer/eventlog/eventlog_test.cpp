// The event log family on a fresh machine root per test: what ReportEventA
// stores, read back with SQLite's own C API, the Win32 contract of the three
// calls, many writers at once, and the reading side of the tools.
#include <fcntl.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "layer/store/store_calls.h"
#include "platform/event_log_reading.h"
#include "platform/posix/eventlog/eventlog_queue.h"
#include "platform/posix/eventlog/eventlog_writer.h"
#include "platform/posix/eventlog/syslog_text.h"
#include "platform/win32.h"
#include "support/child.h"
#include "support/log_hold.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

extern char** environ;

// The layer must never reach syslog on a root that is not the system's own;
// these definitions stand in for the C library's and count every call.
static std::atomic<int> syslogCalls{0};
extern "C" void openlog(const char*, int, int) { ++syslogCalls; }
extern "C" void syslog(int, const char*, ...) { ++syslogCalls; }
extern "C" void closelog(void) { ++syslogCalls; }

namespace {

const DWORD kInformationId = 0x000203E8;
const DWORD kErrorId = 0xC00203EA;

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

std::string ColumnBytes(sqlite3_stmt* q, int column) {
  const void* p = sqlite3_column_blob(q, column);
  int n = sqlite3_column_bytes(q, column);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
}

// Every row of eventlog.db, straight from SQLite.
std::vector<Row> ReadRows(const lwtest::TempRoot& root) {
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
std::string Packed(const std::vector<std::string>& strings) {
  std::string packed;
  for (const std::string& s : strings) {
    packed += s;
    packed += '\0';
  }
  return packed;
}

bool Report(const char* sourceName, WORD type, DWORD id, std::vector<const char*> strings) {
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

TEST_F(EventLogTest, StoresEveryFieldOfTheRecordByteForByte) {
  time_t before = time(nullptr);
  SetLastError(0xdeadbeef);
  HANDLE source = RegisterEventSourceA(nullptr, "Linewarden");
  ASSERT_NE(nullptr, source);
  const char* strings[] = {"Connection restored.\r\n\r\nICMP connection to 127.0.0.1 successful.",
                           "", "second\tline\n"};
  const unsigned char raw[] = {0x00, 0xff, 0x10, 0x00};
  SetLastError(0xdeadbeef);
  EXPECT_EQ(TRUE, ReportEventA(source, EVENTLOG_ERROR_TYPE, 7, kErrorId, nullptr, 3, sizeof raw,
                               strings, const_cast<unsigned char*>(raw)));
  EXPECT_EQ(TRUE, ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, kInformationId, nullptr, 0, 0,
                               nullptr, nullptr));
  EXPECT_EQ(TRUE, DeregisterEventSource(source));
  time_t after = time(nullptr);

  std::vector<Row> rows = ReadRows(root);
  ASSERT_EQ(2u, rows.size());
  const Row& r = rows[0];
  EXPECT_EQ("Application", r.log);
  EXPECT_EQ("Linewarden", r.source);
  EXPECT_EQ(EVENTLOG_ERROR_TYPE, r.type);
  EXPECT_EQ(7, r.category);
  EXPECT_EQ(int64_t{3221357546}, r.eventId);  // 0xC00203EA, unsigned
  EXPECT_GE(r.timeGenerated, before);
  EXPECT_LE(r.timeGenerated, after);
  EXPECT_EQ(Packed({strings[0], strings[1], strings[2]}), r.strings);
  EXPECT_EQ(3, r.numStrings);
  EXPECT_FALSE(r.dataNull);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), sizeof raw), r.data);

  EXPECT_EQ(int64_t{kInformationId}, rows[1].eventId);
  EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, rows[1].type);
  EXPECT_EQ("", rows[1].strings);
  EXPECT_EQ(0, rows[1].numStrings);
  EXPECT_TRUE(rows[1].dataNull);
  EXPECT_GT(rows[1].record, rows[0].record);
}

TEST_F(EventLogTest, TableHasTheColumnsTheToolsRelyOn) {
  ASSERT_TRUE(Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {"x"}));
  struct Column {
    const char* name;
    const char* type;
    int notNull;
    int primaryKey;
  };
  const Column expected[] = {
      {"record", "INTEGER", 0, 1},        {"log", "TEXT", 1, 0},
      {"source", "TEXT", 1, 0},           {"type", "INTEGER", 1, 0},
      {"category", "INTEGER", 1, 0},      {"event_id", "INTEGER", 1, 0},
      {"time_generated", "INTEGER", 1, 0}, {"strings", "BLOB", 1, 0},
      {"num_strings", "INTEGER", 1, 0},   {"data", "BLOB", 0, 0},
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK,
            sqlite3_open_v2((root / "eventlog.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA table_info(event)", -1, &q, nullptr));
  size_t i = 0;
  while (sqlite3_step(q) == SQLITE_ROW) {
    ASSERT_LT(i, sizeof expected / sizeof expected[0]);
    EXPECT_EQ(expected[i].name, ColumnBytes(q, 1));
    EXPECT_EQ(expected[i].type, ColumnBytes(q, 2));
    EXPECT_EQ(expected[i].notNull, sqlite3_column_int(q, 3));
    EXPECT_EQ(expected[i].primaryKey, sqlite3_column_int(q, 5));
    ++i;
  }
  EXPECT_EQ(sizeof expected / sizeof expected[0], i);
  sqlite3_finalize(q);
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'event'",
                                          -1, &q, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
  EXPECT_NE(std::string::npos, ColumnBytes(q, 0).find("INTEGER PRIMARY KEY AUTOINCREMENT"));
  sqlite3_finalize(q);
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &q, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
  EXPECT_EQ("wal", ColumnBytes(q, 0));
  sqlite3_finalize(q);
  sqlite3_close(db);
}

// A source that nobody registered still lands in the Application log; one
// registered under another log (the key of the registry that names it)
// lands there, whatever the case of its name.
TEST_F(EventLogTest, SourceGoesToTheLogThatRegistersIt) {
  const char* const keys[] = {
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Disk",
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Linewarden",
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security\\Other",
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security\\Other\\Deeper",
  };
  for (const char* path : keys) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &key)) << path;
    RegCloseKey(key);
  }

  struct Case {
    const char* source;
    const char* log;
  } cases[] = {
      {"Linewarden", "Application"}, {"disk", "System"},         {"Disk", "System"},
      {"NeverRegistered", "Application"}, {"Deeper", "Application"}, {"Other", "Security"},
      {"Other\\Deeper", "Application"},
  };
  for (const Case& c : cases) ASSERT_TRUE(Report(c.source, EVENTLOG_WARNING_TYPE, 1, {"t"}));
  std::vector<Row> rows = ReadRows(root);
  ASSERT_EQ(sizeof cases / sizeof cases[0], rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(cases[i].source, rows[i].source);
    EXPECT_EQ(cases[i].log, rows[i].log) << cases[i].source;
  }
}

// Where a source's events go is read from the registry once and kept
// while the registry stays as it was; any change to it, made here or by
// another process, counts for the next registration at once.
TEST_F(EventLogTest, ARegistrationSeesEveryChangeOfTheRegistry) {
  const char kSystemKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Mover";
  const char kSecurityKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security\\Mover";
  ASSERT_TRUE(Report("Mover", EVENTLOG_WARNING_TYPE, 1, {"first"}));
  ASSERT_TRUE(Report("Mover", EVENTLOG_WARNING_TYPE, 1, {"again"}));
  ASSERT_EQ(ERROR_SUCCESS, lwtest::MakeKey(kSystemKey));
  ASSERT_TRUE(Report("Mover", EVENTLOG_WARNING_TYPE, 1, {"registered here"}));
  // Another process moves the source; this one has read it before.
  EXPECT_EQ("", lwtest::InChild([&]() -> std::string {
              if (RegDeleteTreeA(HKEY_LOCAL_MACHINE, kSystemKey) != ERROR_SUCCESS) return "delete";
              return lwtest::MakeKey(kSecurityKey) == ERROR_SUCCESS ? "" : "create";
            }));
  ASSERT_TRUE(Report("mover", EVENTLOG_WARNING_TYPE, 1, {"moved by another"}));
  std::vector<Row> rows = ReadRows(root);
  ASSERT_EQ(4u, rows.size());
  EXPECT_EQ("Application", rows[0].log);
  EXPECT_EQ("Application", rows[1].log);
  EXPECT_EQ("System", rows[2].log);
  EXPECT_EQ("Security", rows[3].log);
}

TEST_F(EventLogTest, FollowsTheWin32Contract) {
  HANDLE source = RegisterEventSourceA(nullptr, "Linewarden");
  ASSERT_NE(nullptr, source);
  const char* one[] = {"text"};
  const char* withNull[] = {"text", nullptr};
  std::string longest(31839, 'x');
  std::string tooLong(31840, 'x');
  const char* longestStrings[] = {longest.c_str()};
  const char* tooLongStrings[] = {tooLong.c_str()};
  HANDLE closed = RegisterEventSourceA(nullptr, "Closed");
  ASSERT_NE(nullptr, closed);
  ASSERT_EQ(TRUE, DeregisterEventSource(closed));

  struct Case {
    const char* what;
    HANDLE handle;
    WORD numStrings;
    DWORD dataSize;
    const char** strings;
    void* data;
    BOOL result;
    DWORD error;  // 0xdeadbeef: left alone
  } cases[] = {
      {"null handle", nullptr, 1, 0, one, nullptr, FALSE, ERROR_INVALID_HANDLE},
      {"closed handle", closed, 1, 0, one, nullptr, FALSE, ERROR_INVALID_HANDLE},
      {"strings missing", source, 1, 0, nullptr, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"a null string", source, 2, 0, withNull, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"data missing", source, 1, 4, one, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"string too long", source, 1, 0, tooLongStrings, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"longest string", source, 1, 0, longestStrings, nullptr, TRUE, 0xdeadbeef},
  };
  for (const Case& c : cases) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(c.result, ReportEventA(c.handle, EVENTLOG_ERROR_TYPE, 0, kErrorId, nullptr,
                                     c.numStrings, c.dataSize, c.strings, c.data))
        << c.what;
    EXPECT_EQ(c.error, GetLastError()) << c.what;
  }
  std::vector<Row> rows = ReadRows(root);
  ASSERT_EQ(1u, rows.size()) << "only the good report is stored";
  EXPECT_EQ(Packed({longest}), rows[0].strings);

  SetLastError(0xdeadbeef);
  EXPECT_EQ(TRUE, DeregisterEventSource(source));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(FALSE, DeregisterEventSource(source));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  SetLastError(0xdeadbeef);
  EXPECT_EQ(FALSE, DeregisterEventSource(nullptr));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

  SetLastError(0xdeadbeef);
  EXPECT_EQ(nullptr, RegisterEventSourceA(nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  SetLastError(0xdeadbeef);
  EXPECT_EQ(nullptr, RegisterEventSourceA("\\\\elsewhere", "Linewarden"));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
  HANDLE local = RegisterEventSourceA("", "Linewarden");
  EXPECT_NE(nullptr, local);
  DeregisterEventSource(local);
}

TEST_F(EventLogTest, RootThatCannotBeMadeRefusesTheSource) {
  lwtest::UnmakeableRoot unmakeable(root);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(nullptr, RegisterEventSourceA(nullptr, "Linewarden"));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
}

// A source handle keeps writing to the log of the root in which it was
// registered, and a log file removed underneath the writer is made anew
// rather than written into the void.
TEST_F(EventLogTest, RemovedLogIsMadeAnew) {
  ASSERT_TRUE(Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {"first"}));
  ASSERT_EQ(0, remove((root / "eventlog.db").c_str()));
  remove((root / "eventlog.db-wal").c_str());
  remove((root / "eventlog.db-shm").c_str());
  ASSERT_TRUE(Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {"second"}));
  std::vector<Row> rows = ReadRows(root);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(Packed({"second"}), rows[0].strings);
}

TEST_F(EventLogTest, ManyThreadsLoseNothing) {
  const int kThreads = 16;
  const int kEach = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int n = 0; n < kEach; ++n) {
        std::string text = "thread " + std::to_string(t) + " event " + std::to_string(n);
        if (!Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {text.c_str()})) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  // A write that met the others' for longer than the short wait went to
  // the queue; it is written all the same.
  ASSERT_TRUE(lw::eventlog::WritePendingEvents(10000));
  std::vector<Row> rows = ReadRows(root);
  std::set<std::string> seen;
  std::set<int64_t> records;
  for (const Row& r : rows) {
    seen.insert(r.strings);
    records.insert(r.record);
  }
  EXPECT_EQ(size_t{kThreads * kEach}, rows.size());
  EXPECT_EQ(rows.size(), records.size());
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kEach; ++n) {
      std::string text = "thread " + std::to_string(t) + " event " + std::to_string(n);
      EXPECT_EQ(1u, seen.count(Packed({text}))) << text;
    }
  }
}

pid_t SpawnWriter(const std::string& source, const std::string& prefix, int count) {
  std::string countText = std::to_string(count);
  const char* args[] = {LW_EVENTLOG_WRITER, source.c_str(), prefix.c_str(), countText.c_str(),
                        nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, LW_EVENTLOG_WRITER, nullptr, nullptr, const_cast<char**>(args), environ) !=
      0) {
    return -1;
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two processes write to a log that neither has created yet, while a thread
// of this one writes too.
TEST_F(EventLogTest, TwoProcessesAndAThreadLoseNothing) {
  const int kEach = 300;
  pid_t a = SpawnWriter("WriterA", "a", kEach);
  pid_t b = SpawnWriter("WriterB", "b", kEach);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  int localFailures = 0;
  for (int n = 0; n < 100; ++n) {
    std::string text = "local " + std::to_string(n);
    if (!Report("Local", EVENTLOG_INFORMATION_TYPE, kInformationId, {text.c_str()})) {
      ++localFailures;
    }
  }
  EXPECT_EQ(0, WaitExit(a));
  EXPECT_EQ(0, WaitExit(b));
  EXPECT_EQ(0, localFailures);
  ASSERT_TRUE(lw::eventlog::WritePendingEvents(10000));

  std::vector<Row> rows = ReadRows(root);
  std::set<std::string> seen;
  for (const Row& r : rows) seen.insert(r.source + ":" + r.strings);
  EXPECT_EQ(size_t{2 * kEach + 100}, rows.size());
  EXPECT_EQ(rows.size(), seen.size());
  for (int n = 0; n < kEach; ++n) {
    EXPECT_EQ(1u, seen.count("WriterA:" + Packed({"a " + std::to_string(n)}))) << n;
    EXPECT_EQ(1u, seen.count("WriterB:" + Packed({"b " + std::to_string(n)}))) << n;
  }
}

TEST_F(EventLogTest, OtherRootsNeverWriteToSyslog) {
  ASSERT_TRUE(Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {"outage"}));
  ASSERT_TRUE(Report("Linewarden", EVENTLOG_WARNING_TYPE, 1, {"warning"}));
  ASSERT_TRUE(Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {"restored"}));
  EXPECT_EQ(0, syslogCalls.load());
}

TEST(EventLogSyslogPriority, FollowsTheType) {
  struct Case {
    WORD type;
    int priority;
  } cases[] = {
      {EVENTLOG_ERROR_TYPE, LOG_ERR},           {EVENTLOG_WARNING_TYPE, LOG_WARNING},
      {EVENTLOG_INFORMATION_TYPE, LOG_INFO},    {EVENTLOG_SUCCESS, LOG_INFO},
      {EVENTLOG_AUDIT_SUCCESS, LOG_INFO},       {EVENTLOG_AUDIT_FAILURE, LOG_INFO},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.priority, lw::eventlog::SyslogPriority(c.type)) << c.type;
  }
}

TEST(EventLogSyslogMessage, JoinsTheStringsWithUnixLineEnds) {
  struct Case {
    std::vector<std::string> strings;
    const char* message;
  } cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"ICMP connection to 127.0.0.1 failed.    Request timed out."},
       "ICMP connection to 127.0.0.1 failed.    Request timed out."},
      {{"Connection restored.\r\n\r\nICMP connection to 127.0.0.1 successful."},
       "Connection restored.\n\nICMP connection to 127.0.0.1 successful."},
      {{"first", "second\r\n", "third"}, "first second\n third"},
      {{"", "after an empty one"}, " after an empty one"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.message, lw::eventlog::SyslogMessage(Packed(c.strings))) << c.message;
  }
}

// ---------------------------------------------------------------------------
// The reading side.
// ---------------------------------------------------------------------------

TEST_F(EventLogTest, ReadingANeverWrittenLogFindsNothing) {
  std::vector<lw::eventlog::EventRecord> records;
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(0, "", &records));
  EXPECT_TRUE(records.empty());
  EXPECT_NE(0, access((root / "eventlog.db").c_str(), F_OK)) << "a reader creates no log";
}

TEST_F(EventLogTest, ReadsRecordsAfterOneAndOfOneSource) {
  ASSERT_TRUE(Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {"down\r\n", "two"}));
  ASSERT_TRUE(Report("Other", EVENTLOG_WARNING_TYPE, 5, {}));
  ASSERT_TRUE(Report("LINEWARDEN", EVENTLOG_INFORMATION_TYPE, kInformationId, {"up"}));

  std::vector<lw::eventlog::EventRecord> all;
  ASSERT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(0, "", &all));
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ("Linewarden", all[0].source);
  EXPECT_EQ("Application", all[0].log);
  EXPECT_EQ(kErrorId, all[0].eventId);
  EXPECT_EQ(EVENTLOG_ERROR_TYPE, all[0].type);
  EXPECT_EQ((std::vector<std::string>{"down\r\n", "two"}), all[0].strings);
  EXPECT_TRUE(all[1].strings.empty());
  EXPECT_FALSE(all[1].hasData);

  std::vector<lw::eventlog::EventRecord> later;
  ASSERT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(all[0].record, "", &later));
  ASSERT_EQ(2u, later.size());
  EXPECT_EQ(all[1].record, later[0].record);

  std::vector<lw::eventlog::EventRecord> ours;
  ASSERT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(0, "linewarden", &ours));
  ASSERT_EQ(2u, ours.size());
  EXPECT_EQ((std::vector<std::string>{"up"}), ours[1].strings);
}

// The log's end read back, newest first, the last events of an id whose
// text begins a given way, and the first record of a time, with times that
// go back once (a clock set back), on the log as the layer writes it and
// on one without its indexes (an older layer's): the answers are the same,
// and the next writer adds the indexes.
TEST_F(EventLogTest, ReadsTheEndBackAndFindsTheFirstRecordOfATime) {
  const int64_t times[] = {100, 200, 150, 300, 300, 400};
  const char* const texts[] = {"Linewarden 1.0 start", "ICMP connection a", "Linewarden 1.0 start",
                               "Linewarden 1.0 stop",  "ICMP connection b", "Linewarden 1.0 start"};
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(Report(i % 2 == 0 ? "Linewarden" : "Other", EVENTLOG_INFORMATION_TYPE,
                       kInformationId, {texts[i]}));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((root / "eventlog.db").c_str(), &db));
  for (size_t i = 0; i < 6; ++i) {
    std::string sql = "UPDATE event SET time_generated = " + std::to_string(times[i]) +
                      " WHERE record = " + std::to_string(i + 1);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
  }
  auto records = [](const std::vector<lw::eventlog::EventRecord>& events) {
    std::vector<int64_t> numbers;
    for (const auto& e : events) numbers.push_back(e.record);
    return numbers;
  };
  struct Before {
    int64_t before;
    const char* source;
    int64_t limit;
    std::vector<int64_t> records;
  };
  const Before befores[] = {
      {lw::eventlog::kEndOfLog, "", 2, {6, 5}},
      {lw::eventlog::kEndOfLog, "", 100, {6, 5, 4, 3, 2, 1}},
      {5, "", 2, {4, 3}},
      {5, "linewarden", 10, {3, 1}},
      {1, "", 10, {}},
  };
  struct Headed {
    int64_t before;
    DWORD eventId;
    const char* head;
    int64_t limit;
    std::vector<int64_t> records;
  };
  const Headed headed[] = {
      {lw::eventlog::kEndOfLog, kInformationId, "Linewarden 1.0 start", 10, {6, 3, 1}},
      {6, kInformationId, "Linewarden 1.0 start", 1, {3}},
      {lw::eventlog::kEndOfLog, kInformationId, "Linewarden 1.0 s", 10, {6, 4, 3, 1}},
      {lw::eventlog::kEndOfLog, kInformationId, "Linewarden 1.0 starts", 10, {}},
      {lw::eventlog::kEndOfLog, kErrorId, "Linewarden", 10, {}},
  };
  const std::pair<int64_t, int64_t> firsts[] = {
      {0, 1}, {150, 2}, {200, 2}, {201, 4}, {300, 4}, {400, 6}, {401, 0},
  };
  for (const char* file : {"with the index", "without it"}) {
    lw::eventlog::EventReader reader;
    for (const Before& b : befores) {
      std::vector<lw::eventlog::EventRecord> out;
      ASSERT_EQ(DWORD{ERROR_SUCCESS}, reader.ReadBefore(b.before, b.source, &out, b.limit));
      EXPECT_EQ(b.records, records(out)) << file << ", before " << b.before << " " << b.source;
    }
    for (const Headed& h : headed) {
      std::vector<lw::eventlog::EventRecord> out;
      ASSERT_EQ(DWORD{ERROR_SUCCESS},
                reader.ReadHeadedBefore(h.before, h.eventId, h.head, &out, h.limit));
      EXPECT_EQ(h.records, records(out)) << file << ", head " << h.head << " before " << h.before;
    }
    std::vector<lw::eventlog::EventRecord> none;
    EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER},
              reader.ReadHeadedBefore(lw::eventlog::kEndOfLog, kInformationId, "Linewar", &none, 1));
    for (const auto& f : firsts) {
      int64_t first = -1;
      ASSERT_EQ(DWORD{ERROR_SUCCESS}, reader.FirstRecordSince(f.first, &first));
      EXPECT_EQ(f.second, first) << file << ", since " << f.first;
    }
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "DROP INDEX IF EXISTS event_time; "
                                      "DROP INDEX IF EXISTS event_head",
                                      nullptr, nullptr, nullptr));
  }
  // This process's connection has seen its index; a writer of its own
  // opens the file afresh.
  EXPECT_EQ("", lwtest::InChild([]() -> std::string {
              return Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {"7"})
                         ? ""
                         : "the write failed";
            }));
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                          "SELECT group_concat(name) FROM (SELECT name FROM "
                                          "sqlite_master WHERE type = 'index' ORDER BY name)",
                                          -1, &q, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
  EXPECT_EQ("event_head,event_time", ColumnBytes(q, 0));
  sqlite3_finalize(q);
  sqlite3_close(db);
}

TEST_F(EventLogTest, WatchWakesOnANewEvent) {
  lw::eventlog::ChangeWatch watch;
  ASSERT_EQ(DWORD{ERROR_SUCCESS}, watch.Open());
  EXPECT_FALSE(watch.Wait(0)) << "nothing written yet";
  ASSERT_TRUE(Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {"one"}));
  EXPECT_TRUE(watch.Wait(10000));
  // Every change queued so far was taken at once; the next write wakes it
  // again.
  std::vector<lw::eventlog::EventRecord> records;
  ASSERT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(0, "", &records));
  ASSERT_EQ(1u, records.size());
  std::thread writer([] { Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {"two"}); });
  EXPECT_TRUE(watch.Wait(10000));
  writer.join();
}

// The write-ahead log takes the event, but SQLite makes it readable only
// afterwards, in shared memory that no watch sees: a follower woken by the
// log's write may read too early. The writer therefore changes the
// database's times once the commit is done, and that wakes the follower
// again when the event can be read.
TEST_F(EventLogTest, EveryCommitTouchesTheDatabaseAfterwards) {
  ASSERT_TRUE(Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {"one"}));
  const std::string database = root / "eventlog.db";
  const struct timespec past[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, utimensat(AT_FDCWD, database.c_str(), past, 0));
    lw::eventlog::ChangeWatch watch;
    ASSERT_EQ(DWORD{ERROR_SUCCESS}, watch.Open());
    ASSERT_TRUE(Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {"again"}));
    struct stat st;
    ASSERT_EQ(0, stat(database.c_str(), &st));
    EXPECT_GT(st.st_mtim.tv_sec, past[1].tv_sec) << i;
    EXPECT_TRUE(watch.Wait(0)) << i;
  }
}

// A follower reads after every change; its own reads must not count as
// changes, or it would wake itself without end. The log is written by
// another process, so that the reader's connection is the only one here.
TEST_F(EventLogTest, AReaderDoesNotWakeItsOwnWatch) {
  pid_t writer = SpawnWriter("Linewarden", "event", 3);
  ASSERT_GT(writer, 0);
  ASSERT_EQ(0, WaitExit(writer));
  lw::eventlog::ChangeWatch watch;
  ASSERT_EQ(DWORD{ERROR_SUCCESS}, watch.Open());
  lw::eventlog::EventReader reader;
  std::vector<lw::eventlog::EventRecord> records;
  ASSERT_EQ(DWORD{ERROR_SUCCESS}, reader.Read(0, "", &records));
  ASSERT_EQ(3u, records.size());
  watch.Wait(0);  // whatever the first opening of the log set up
  for (int i = 0; i < 3; ++i) {
    records.clear();
    ASSERT_EQ(DWORD{ERROR_SUCCESS}, reader.Read(0, "", &records));
    EXPECT_EQ(3u, records.size());
    EXPECT_FALSE(watch.Wait(0)) << "read " << i;
  }
  writer = SpawnWriter("Linewarden", "later", 1);
  ASSERT_GT(writer, 0);
  ASSERT_EQ(0, WaitExit(writer));
  EXPECT_TRUE(watch.Wait(0));
  records.clear();
  ASSERT_EQ(DWORD{ERROR_SUCCESS}, reader.Read(3, "", &records));
  EXPECT_EQ(1u, records.size());
}

}  // namespace

namespace {

// The key of a log, with its MaxSize and Retention where given.
void SetBounds(const char* log, DWORD maxSize, const DWORD* retention) {
  std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + log;
  HKEY key;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "MaxSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&maxSize),
                           sizeof maxSize),
            ERROR_SUCCESS);
  if (retention != nullptr) {
    ASSERT_EQ(RegSetValueExA(key, "Retention", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(retention), sizeof *retention),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

// One event of about the size the service writes (some 128 bytes).
BOOL Flood(HANDLE source, int n) {
  std::string text = "ICMP connection to 192.0.2." + std::to_string(n % 255) +
                     " failed: Request timed out.  Event number " + std::to_string(n) + ".";
  LPCSTR strings[1] = {text.c_str()};
  return ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, kErrorId, nullptr, 1, 0, strings, nullptr);
}

off_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A flood into a log with a small MaxSize: the file stays within the
// bound, the newest events are all there, in order, and record numbers go
// on counting up; the other log keeps every event of its own.
TEST_F(EventLogTest, AFullLogOverwritesItsOldestEventsWithinMaxSize) {
  const DWORD kMaxSize = 128 * 1024;
  SetBounds("Application", kMaxSize, nullptr);
  HANDLE system = RegisterEventSourceA(nullptr, "Service Control Manager");
  {
    HKEY key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE,
                            "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\"
                            "Service Control Manager",
                            &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  DeregisterEventSource(system);
  system = RegisterEventSourceA(nullptr, "Service Control Manager");
  ASSERT_NE(nullptr, system);
  LPCSTR kept[1] = {"kept"};
  ASSERT_TRUE(ReportEventA(system, EVENTLOG_INFORMATION_TYPE, 0, 7036, nullptr, 1, 0, kept, nullptr));

  HANDLE source = RegisterEventSourceA(nullptr, "Linewarden");
  ASSERT_NE(nullptr, source);
  const int kEvents = 10000;  // some ten times what the bound holds
  off_t largest = 0;
  for (int n = 0; n < kEvents; ++n) {
    ASSERT_TRUE(Flood(source, n)) << n << " " << GetLastError();
    if (n % 500 == 0) largest = std::max(largest, FileSize(root / "eventlog.db"));
  }
  DeregisterEventSource(source);
  DeregisterEventSource(system);
  largest = std::max(largest, FileSize(root / "eventlog.db"));
  // The rows within MaxSize, and the file's pages around them within one
  // trimmed batch and SQLite's own structure of the file.
  EXPECT_LE(largest, static_cast<off_t>(kMaxSize + 64 * 1024)) << "the file outgrew its bound";

  std::vector<Row> rows = ReadRows(root);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().log, "System");
  EXPECT_EQ(rows.front().strings, Packed({"kept"}));
  size_t bytes = 0;
  int64_t previous = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].log, "Application");
    EXPECT_GT(rows[i].record, previous);
    previous = rows[i].record;
    bytes += rows[i].log.size() + rows[i].source.size() + rows[i].strings.size() + 48;
  }
  EXPECT_LE(bytes, kMaxSize);
  EXPECT_GT(bytes, kMaxSize / 2) << "far more went than the bound asks";
  EXPECT_EQ(rows.back().record, kEvents + 1);
  // The newest events are there, each once and in the order written.
  size_t held = rows.size() - 1;
  for (size_t i = 0; i < held; ++i) {
    int n = kEvents - static_cast<int>(held) + static_cast<int>(i);
    EXPECT_NE(rows[1 + i].strings.find("Event number " + std::to_string(n) + "."),
              std::string::npos)
        << i;
    if (HasFailure()) break;
  }
}

// A log whose key holds no MaxSize is bounded at 20 MiB, as on current
// Windows: events of some 62 KiB each (two strings of the longest length an
// event takes) fill it to within a few events of that without a loss, and
// the next few make the oldest go.
TEST_F(EventLogTest, ALogWithoutMaxSizeIsBoundedAtTwentyMiB) {
  const std::string text(31839, 'x');
  LPCSTR strings[2] = {text.c_str(), text.c_str()};
  const size_t eventBytes =
      strlen("Application") + strlen("Linewarden") + 2 * (text.size() + 1) + 48;
  const size_t kBound = 20u * 1024 * 1024;
  const int kBelow = static_cast<int>(kBound / eventBytes) - 4;
  HANDLE source = RegisterEventSourceA(nullptr, "Linewarden");
  ASSERT_NE(nullptr, source);
  for (int n = 0; n < kBelow; ++n) {
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, kErrorId, nullptr, 2, 0, strings,
                             nullptr))
        << n << " " << GetLastError();
  }
  std::vector<Row> rows = ReadRows(root);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kBelow)) << "events went below 20 MiB";
  EXPECT_EQ(rows.front().record, 1);
  for (int n = 0; n < 8; ++n) {
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, kErrorId, nullptr, 2, 0, strings,
                             nullptr))
        << n << " " << GetLastError();
  }
  DeregisterEventSource(source);
  rows = ReadRows(root);
  ASSERT_FALSE(rows.empty());
  EXPECT_GT(rows.front().record, 1) << "the log grew past 20 MiB";
  EXPECT_EQ(rows.back().record, kBelow + 8);
  EXPECT_LE(rows.size() * eventBytes, kBound);
}

// With Retention 0xFFFFFFFF a full log keeps what it has: a new event is
// refused with ERROR_LOG_FILE_FULL and the oldest events stay.
TEST_F(EventLogTest, ALogThatNeverOverwritesRefusesNewEventsWhenFull) {
  const DWORD kNever = 0xFFFFFFFFu;
  SetBounds("Application", 16 * 1024, &kNever);
  HANDLE source = RegisterEventSourceA(nullptr, "Linewarden");
  ASSERT_NE(nullptr, source);
  int written = 0;
  for (; written < 1000 && Flood(source, written); ++written) {
  }
  ASSERT_LT(written, 1000) << "the log took more than its MaxSize";
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(Flood(source, written));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOG_FILE_FULL));
  DeregisterEventSource(source);
  std::vector<Row> rows = ReadRows(root);
  ASSERT_EQ(rows.size(), static_cast<size_t>(written));
  EXPECT_EQ(rows.front().record, 1);
  EXPECT_NE(rows.front().strings.find("Event number 0."), std::string::npos);
}

// A log is counted whole, whoever wrote it: after another process has
// nearly filled it, this one's next events make room although its own have
// taken little.
TEST_F(EventLogTest, TheBoundHoldsForWritersInSeveralProcesses) {
  const DWORD kMaxSize = 64 * 1024;
  SetBounds("Application", kMaxSize, nullptr);
  auto logBytes = [&] {
    size_t bytes = 0;
    for (const Row& r : ReadRows(root)) {
      bytes += r.log.size() + r.source.size() + r.strings.size() + 48;
    }
    return bytes;
  };
  HANDLE source = RegisterEventSourceA(nullptr, "Linewarden");
  ASSERT_NE(nullptr, source);
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(Flood(source, n)) << GetLastError();
  pid_t other = SpawnWriter("Other", "other", 700);
  ASSERT_GT(other, 0);
  ASSERT_EQ(WaitExit(other), 0);
  size_t filled = logBytes();
  ASSERT_GT(filled, kMaxSize * 3 / 4);
  ASSERT_LE(filled, kMaxSize);
  for (int n = 10; n < 210; ++n) ASSERT_TRUE(Flood(source, n)) << GetLastError();
  DeregisterEventSource(source);
  EXPECT_LE(logBytes(), kMaxSize);
  std::vector<Row> rows = ReadRows(root);
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows.back().strings.find("Event number 209."), std::string::npos);
}

// Events raised while another process holds the log (past any wait of the
// writer's) do not fail and are not lost: each call returns TRUE at once,
// the log stays as it was while it is held, and once it is free the events
// are there in the order raised, each with the second it was raised in, and
// an event raised after they were let go lands after them.
TEST_F(EventLogTest, EventsRaisedWhileTheLogIsHeldLandInOrderWithTheirOwnTimes) {
  ASSERT_TRUE(Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {"before"}));
  lwtest::LogHold hold(root / "eventlog.db", lwtest::LogHold::kExclusiveTransaction);
  ASSERT_TRUE(hold.ok()) << hold.why();
  std::vector<std::pair<int64_t, int64_t>> raised;  // the clock before and after each call
  for (int i = 0; i < 3; ++i) {
    std::string text = "held " + std::to_string(i);
    int64_t before = time(nullptr);
    ASSERT_TRUE(Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {text.c_str()}));
    raised.emplace_back(before, time(nullptr));
    // The next one in a later second, so that a time taken at the write
    // rather than at the call shows.
    ASSERT_TRUE(lwtest::WaitFor([&] { return time(nullptr) > raised.back().second; }, 5));
  }
  EXPECT_EQ(1u, ReadRows(root).size()) << "an event was written into a held log";
  hold.Release();
  ASSERT_TRUE(Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {"after"}));
  ASSERT_TRUE(lw::eventlog::WritePendingEvents(10000));

  std::vector<Row> rows = ReadRows(root);
  std::vector<std::string> texts;
  for (const Row& r : rows) texts.push_back(r.strings);
  EXPECT_EQ((std::vector<std::string>{Packed({"before"}), Packed({"held 0"}), Packed({"held 1"}),
                                      Packed({"held 2"}), Packed({"after"})}),
            texts);
  ASSERT_EQ(5u, rows.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(rows[1 + i].timeGenerated, raised[i].first) << i;
    EXPECT_LE(rows[1 + i].timeGenerated, raised[i].second) << i;
    EXPECT_EQ(rows[1 + i].type, EVENTLOG_ERROR_TYPE) << i;
    EXPECT_EQ(rows[1 + i].eventId, static_cast<int64_t>(kErrorId)) << i;
  }
}

// A hold that outlasts the queue's bound: the events that fit wait and land
// in order; what did not fit is counted, and the first thing written once
// the log is free is one error event in the System log that says how many
// were lost and between which times.
TEST_F(EventLogTest, WhatTheQueueCannotHoldIsRecordedAsOneLossEvent) {
  ASSERT_TRUE(Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {"before"}));
  lwtest::LogHold hold(root / "eventlog.db", lwtest::LogHold::kExclusiveTransaction);
  ASSERT_TRUE(hold.ok()) << hold.why();
  const int kKept = static_cast<int>(lw::eventlog::kQueueMaxEvents);
  const int kLost = 3;
  HANDLE source = RegisterEventSourceA(nullptr, "Linewarden");
  ASSERT_NE(nullptr, source);
  int64_t lostFrom = 0;
  for (int n = 0; n < kKept + kLost; ++n) {
    if (n == kKept) lostFrom = time(nullptr);
    std::string text = "n " + std::to_string(n);
    LPCSTR strings[1] = {text.c_str()};
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, kInformationId, nullptr, 1, 0,
                             strings, nullptr))
        << n;
  }
  const int64_t lostTo = time(nullptr);
  DeregisterEventSource(source);
  hold.Release();
  ASSERT_TRUE(lw::eventlog::WritePendingEvents(60000));

  std::vector<Row> rows = ReadRows(root);
  ASSERT_EQ(static_cast<size_t>(2 + kKept), rows.size());
  EXPECT_EQ(Packed({"before"}), rows[0].strings);
  const Row& loss = rows[1];
  EXPECT_EQ("System", loss.log);
  EXPECT_EQ("EventLog", loss.source);
  EXPECT_EQ(EVENTLOG_ERROR_TYPE, loss.type);
  EXPECT_EQ(0xC0001806, loss.eventId);
  std::set<std::string> told;
  for (int64_t first : {lostFrom, lostTo}) {
    for (int64_t last : {lostFrom, lostTo}) {
      lw::eventlog::Loss l;
      l.count = kLost;
      l.first = first;
      l.last = last;
      told.insert(Packed({lw::eventlog::LossText(l)}));
    }
  }
  EXPECT_EQ(1u, told.count(loss.strings)) << loss.strings;
  for (int n = 0; n < kKept; ++n) {
    ASSERT_EQ(Packed({"n " + std::to_string(n)}), rows[2 + n].strings) << n;
  }
}

}  // namespace
