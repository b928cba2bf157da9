// What the event log's writer and reader share (eventlog.cpp): the table as
// the tools rely on it, and the priority and text that syslog gets of an
// event.
#include <sqlite3.h>
#include <syslog.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layer/eventlog/eventlog_fixture.h"
#include "platform/posix/eventlog/syslog_text.h"
#include "platform/win32.h"

namespace {

using lwtest::ColumnBytes;
using lwtest::EventLogTest;
using lwtest::kInformationId;
using lwtest::Packed;
using lwtest::Report;

TEST_F(EventLogTest, TableHasTheColumnsTheToolsRelyOn) {
  // The report comes first because the root is fresh and the read-only open below creates no file;
  // the first write makes the table.
  ASSERT_TRUE(Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {"x"}));
  struct Column {
    const char* name;
    const char* type;
    int notNull;
    int primaryKey;
  };
  // In table order, as the loop compares by position. Two columns may be NULL by this list: data,
  // which is NULL for an event without any, and record, whose key is declared without NOT NULL.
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
  // Each result row describes one column: field 1 is its name, 2 its declared type, 3 the NOT NULL
  // flag and 5 its place in the primary key, 0 when outside it.
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA table_info(event)", -1, &q, nullptr));
  size_t i = 0;
  while (sqlite3_step(q) == SQLITE_ROW) {
    // Stops at an extra column before expected is read past its end; a missing one shows in the
    // count after the loop.
    ASSERT_LT(i, sizeof expected / sizeof expected[0]);
    EXPECT_EQ(expected[i].name, ColumnBytes(q, 1));
    EXPECT_EQ(expected[i].type, ColumnBytes(q, 2));
    EXPECT_EQ(expected[i].notNull, sqlite3_column_int(q, 3));
    EXPECT_EQ(expected[i].primaryKey, sqlite3_column_int(q, 5));
    ++i;
  }
  EXPECT_EQ(sizeof expected / sizeof expected[0], i);
  sqlite3_finalize(q);
  // table_info does not report AUTOINCREMENT, so the CREATE statement itself is searched. The
  // keyword keeps SQLite from reusing the record numbers of deleted rows.
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'event'",
                                          -1, &q, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
  EXPECT_NE(std::string::npos, ColumnBytes(q, 0).find("INTEGER PRIMARY KEY AUTOINCREMENT"));
  sqlite3_finalize(q);
  // WAL mode is stored in the database file, so this connection sees it without having set it.
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &q, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
  EXPECT_EQ("wal", ColumnBytes(q, 0));
  sqlite3_finalize(q);
  sqlite3_close(db);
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

// Strings are joined by one space, even after a line end or an empty string: "second\r\n" before
// "third" gives "second\n third". No strings and one empty string both give an empty message.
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

}  // namespace
