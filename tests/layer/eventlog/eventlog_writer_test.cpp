// The event log's writer (eventlog_writer.cpp) on a fresh machine root per
// test: what ReportEventA stores, read back with SQLite's own C API, the log
// a source's events go to, the Win32 contract of the three calls, many
// writers at once, a log's bounds, the events that wait while another
// process holds the log, and syslog.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "layer/eventlog/eventlog_fixture.h"
#include "layer/store/store_calls.h"
#include "platform/event_log_reading.h"
#include "platform/posix/eventlog/eventlog_queue.h"
#include "platform/posix/eventlog/eventlog_writer.h"
#include "platform/win32.h"
#include "support/child.h"
#include "support/log_hold.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace {

using lwtest::EventLogTest;
using lwtest::kErrorId;
using lwtest::kInformationId;
using lwtest::Packed;
using lwtest::ReadRows;
using lwtest::Report;
using lwtest::Row;
using lwtest::SpawnWriter;
using lwtest::syslogCalls;
using lwtest::WaitExit;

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
