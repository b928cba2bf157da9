// The event log's change watch (eventlog_watch.cpp), what a follower of the
// log waits on: it wakes on a new event and not on a read.
#include <sys/types.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "layer/eventlog/eventlog_fixture.h"
#include "platform/event_log_reading.h"
#include "platform/win32.h"

namespace {

using lwtest::EventLogTest;
using lwtest::kErrorId;
using lwtest::kInformationId;
using lwtest::Report;
using lwtest::SpawnWriter;
using lwtest::WaitExit;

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
