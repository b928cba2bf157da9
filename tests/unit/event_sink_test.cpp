// WriteServiceEvent on the real event log family, in a fresh machine root.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eventlog/event_sink.h"
#include "platform/posix/eventlog_store.h"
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

// A source that cannot be registered drops the event without a word, and
// the caller goes on.
TEST_F(EventSinkTest, DropsTheEventWhenTheSourceCannotBeRegistered) {
  std::string blocker = root / "file";
  FILE* f = fopen(blocker.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  setenv("LINEWARDEN_ROOT", (blocker + "/below").c_str(), 1);
  WriteServiceEvent(EVENTLOG_ERROR_TYPE, MSG_ERROR, "lost");
  setenv("LINEWARDEN_ROOT", root.path().c_str(), 1);
  EXPECT_TRUE(Events().empty());
}

}  // namespace
