// The reading of Wine's event-log trace, on trace text given here.
#include <gtest/gtest.h>

#include <string>

#include "wine_prefix.h"

namespace {

TEST(WineTrace, DecodesTheDebugStringEscapes) {
  struct Case {
    const char* quoted;
    std::string text;
  };
  const Case cases[] = {
      {"L\"plain\"", "plain"},
      {"L\"\"", ""},
      {"L\"two\\r\\nlines\\ttab\"", "two\r\nlines\ttab"},
      {"L\"back\\\\slash \\\"quoted\\\"\"", "back\\slash \"quoted\""},
      {"L\"\\x00e9t\\x0001\"", "\xe9t\x01"},
      {"L\"wide \\x20ac\"", "wide ?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lwtest::DecodeWineString(c.quoted), c.text) << c.quoted;
  }
}

TEST(WineTrace, PairsEachReportWithItsStringByThread) {
  const std::string trace =
      "00d0:trace:eventlog:ServiceMain starting Event Log Service\n"
      "0120:fixme:advapi:RegisterEventSourceA ((null),\"Linewarden\"): stub\n"
      "0120:fixme:advapi:ReportEventA (CAFE4242,0x0004,0x0000,0x000203e8,00000000,0x0001,"
      "0x00000000,0187FEB4,00000000): stub\n"
      "0130:fixme:advapi:ReportEventA (CAFE4242,0x0001,0x0000,0xc00203ea,00000000,0x0001,"
      "0x00000000,0187FEB4,00000000): stub\n"
      "0120:fixme:advapi:ReportEventW (CAFE4242,0x0004,0x0000,0x000203e8,00000000,0x0001,"
      "0x00000000,00747400,00000000): stub\n"
      "0130:err:eventlog:ReportEventW L\"host down.\"\r\n"
      "0120:trace:eventlog:ReportEventW L\"started\\r\\nfine\"\n"
      "0140:trace:eventlog:ReportEventW L\"without its report\"\n"
      "0150:fixme:advapi:ReportEventA (CAFE4242,0x0004,0x0000,0x000203e8,00000000,0x0001,"
      "0x00000000,0187FEB4,00000000): stub\n"
      "0150:trace:eventlog:ReportEventW L\"a long report cut\"...\n";
  std::vector<lwtest::WineEvent> events = lwtest::ParseWineEvents(trace);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, 1u);
  EXPECT_EQ(events[0].id, 0xC00203EAu);
  EXPECT_EQ(events[0].text, "host down.");
  EXPECT_EQ(events[1].type, 4u);
  EXPECT_EQ(events[1].id, 0x000203E8u);
  EXPECT_EQ(events[1].text, "started\r\nfine");
  EXPECT_FALSE(events[0].truncated);
  EXPECT_FALSE(events[1].truncated);
  EXPECT_EQ(events[2].text, "a long report cut");
  EXPECT_TRUE(events[2].truncated);
}

}  // namespace
