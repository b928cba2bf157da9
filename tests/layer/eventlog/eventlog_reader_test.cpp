// The event log's reading side for the tools (eventlog_reader.cpp): the
// records after one and of one source, the log's end read back newest
// first, and the first record of a time, on a fresh machine root per test.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "layer/eventlog/eventlog_fixture.h"
#include "platform/event_log_reading.h"
#include "platform/win32.h"
#include "support/child.h"

namespace {

using lwtest::ColumnBytes;
using lwtest::EventLogTest;
using lwtest::kErrorId;
using lwtest::kInformationId;
using lwtest::Report;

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

}  // namespace
