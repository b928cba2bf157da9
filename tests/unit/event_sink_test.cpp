// WriteServiceEvent on the real event log family, in a fresh machine root.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eventlog/event_sink.h"
#include "platform/event_log_reading.h"
#include "support/temp_root.h"

namespace {

using lw::eventlog::EventRecord;

std::vector<EventRecord> Events() {
  std::vector<EventRecord> records;
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(0, "", &records));
  return records;
}

class EventSinkTest : public lwtest::RootTest {};

TEST_F(EventSinkTest, WritesOneEventWithTheWholeTextUnderTheServiceSource) {
  struct Case {
    WORD type;
    DWORD id;
    const char* text;
  } cases[] = {
      {EVENTLOG_ERROR_TYPE, MSG_ERROR, "ICMP connection to 127.0.0.1 failed.    Request timed out."},
      {EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION,
       "Connection restored after previous failure.  The connection was down for 1 second.\r\n"
       "\r\nICMP connection to 127.0.0.1 successful.  Round-trip time was less than 5 ms."},
      {EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION, ""},
  };
  for (const Case& c : cases) WriteServiceEvent(c.type, c.id, c.text);
  std::vector<EventRecord> events = Events();
  ASSERT_EQ(3u, events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ("Linewarden", events[i].source);
    EXPECT_EQ("Application", events[i].log);
    EXPECT_EQ(cases[i].type, events[i].type);
    EXPECT_EQ(0, events[i].category);
    EXPECT_EQ(cases[i].id, events[i].eventId);
    EXPECT_EQ(std::vector<std::string>{cases[i].text}, events[i].strings);
    EXPECT_FALSE(events[i].hasData);
  }
  EXPECT_EQ(0x000203E8u, MSG_INFORMATION);
  EXPECT_EQ(0xC00203EAu, MSG_ERROR);
}

// The source is registered afresh for every event and deregistered after
// it, so no source handle outlives a report. The handle table gives out its
// lowest free handle: the one that a source had just before the events is
// free again after them, and not held by a source that the sink kept.
TEST_F(EventSinkTest, KeepsNoSourceHandleFromOneEventToTheNext) {
  HANDLE before = RegisterEventSourceA(nullptr, "Probe");
  ASSERT_NE(nullptr, before);
  ASSERT_TRUE(DeregisterEventSource(before));
  for (int i = 0; i < 3; ++i) WriteServiceEvent(EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION, "x");
  HANDLE after = RegisterEventSourceA(nullptr, "Probe");
  EXPECT_EQ(before, after) << "a source handle of the sink is still open";
  DeregisterEventSource(after);
  EXPECT_EQ(3u, Events().size());
}

// A source that cannot be registered drops the event without a word; the
// caller goes on, and the next event, once the log is there again, is
// written as if nothing had happened.
TEST_F(EventSinkTest, DropsTheEventWhenTheSourceCannotBeRegistered) {
  {
    lwtest::UnmakeableRoot unmakeable(root);
    WriteServiceEvent(EVENTLOG_ERROR_TYPE, MSG_ERROR, "lost");
  }
  WriteServiceEvent(EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION, "kept");
  std::vector<EventRecord> events = Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(std::vector<std::string>{"kept"}, events[0].strings);
}

}  // namespace
