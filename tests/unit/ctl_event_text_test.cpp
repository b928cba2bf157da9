// linewdctl's event texts: the terminal escapes, the JSON strings, the
// Event Viewer's id and the filter's bounds, on records made in the test.
#include <string>

#include <gtest/gtest.h>

#include "core/escapes.h"
#include "core/event_text.h"
#include "core/time_text.h"

namespace {

struct Text {
  std::string in;
  std::string out;
};

TEST(EscapeControlsTest, EscapesEveryControlButTheLineEnds) {
  const Text cases[] = {
      {"plain text, \\ and ~", "plain text, \\ and ~"},
      {"a\r\nb\nc\rd", "a\r\nb\nc\rd"},
      {std::string("\x00\x01\x07\x08\x09\x0b\x0c\x1b\x1f", 9),
       "\\x00\\x01\\x07\\x08\\x09\\x0b\\x0c\\x1b\\x1f"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"del\x7f", "del\\x7f"},
      // C1 controls in UTF-8 (CSI U+009B, U+0080, U+009F); the letters
      // around them (U+00A0, U+00E9, U+20AC) stay.
      {"\xc2\x9b" "31m \xc2\x80\xc2\x9f", "\\xc2\\x9b31m \\xc2\\x80\\xc2\\x9f"},
      {"\xc2\xa0\xc3\xa9\xe2\x82\xac", "\xc2\xa0\xc3\xa9\xe2\x82\xac"},
      {"\xc2", "\xc2"},
      {"", ""},
  };
  for (const Text& c : cases) EXPECT_EQ(c.out, ctl::EscapeControls(c.in)) << c.in;
}

// On one line, CR and LF are escaped as well, and the rest as above.
TEST(EscapeOneLineTest, EscapesTheLineEndsToo) {
  const Text cases[] = {
      {"a\r\nb\nc\rd", "a\\x0d\\x0ab\\x0ac\\x0dd"},
      {"\x1b[2J\n\xc2\x85\t", "\\x1b[2J\\x0a\\xc2\\x85\\x09"},
      {"plain text, \\ and ~ \xc3\xa9", "plain text, \\ and ~ \xc3\xa9"},
      {"", ""},
  };
  for (const Text& c : cases) EXPECT_EQ(c.out, ctl::EscapeOneLine(c.in)) << c.in;
}

TEST(JsonStringTest, IsAlwaysValidJson) {
  const Text cases[] = {
      {"", "\"\""},
      {"say \"hi\" \\ /", "\"say \\\"hi\\\" \\\\ /\""},
      {"\r\n\t\b\f", "\"\\r\\n\\t\\b\\f\""},
      {std::string("\x00\x1b\x1f\x7f", 4), "\"\\u0000\\u001b\\u001f\\u007f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Not UTF-8: a lone byte, a stray continuation, an overlong form, a
      // surrogate, a cut sequence, a code point past U+10FFFF.
      {"a\xff" "b", "\"a\\ufffdb\""},
      {"\x80", "\"\\ufffd\""},
      {"\xc0\x80", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const Text& c : cases) EXPECT_EQ(c.out, ctl::JsonString(c.in)) << c.in;
}

TEST(EventTextTest, EventViewerShowsTheLowSixteenBits) {
  EXPECT_EQ(1000u, ctl::EventViewerId(0x000203E8));
  EXPECT_EQ(1002u, ctl::EventViewerId(0xC00203EA));
  EXPECT_EQ(65535u, ctl::EventViewerId(0xFFFFFFFF));
  EXPECT_EQ(0u, ctl::EventViewerId(0x40010000));
}

TEST(EventTextTest, MessageJoinsTheStringsWithUnixLineEnds) {
  lw::eventlog::EventRecord e;
  e.strings = {"one\r\ntwo\r\n", "three\rfour", ""};
  EXPECT_EQ("one\ntwo\n\nthree\rfour\n", ctl::EventMessage(e));
  e.strings.clear();
  EXPECT_EQ("", ctl::EventMessage(e));
}

TEST(EventTextTest, FilterBoundsAreInclusiveAndNamesIgnoreCase) {
  lw::eventlog::EventRecord e;
  e.type = EVENTLOG_SUCCESS;
  e.source = "Linewarden";
  e.log = "Application";
  e.timeGenerated = 1000;
  struct Case {
    const char* type;
    const char* source;
    const char* log;
    long long since, until;  // -1: not set
    bool passes;
  } cases[] = {
      {nullptr, "", "", -1, -1, true},
      {"information", "", "", -1, -1, true},  // success is information
      {"Error", "", "", -1, -1, false},
      {"warning", "", "", -1, -1, false},
      {nullptr, "LINEWARDEN", "application", -1, -1, true},
      {nullptr, "Linewarden2", "", -1, -1, false},
      {nullptr, "", "System", -1, -1, false},
      {nullptr, "", "", 1000, 1000, true},
      {nullptr, "", "", 1001, -1, false},
      {nullptr, "", "", -1, 999, false},
  };
  for (const Case& c : cases) {
    ctl::EventFilter f;
    if (c.type != nullptr) {
      ASSERT_TRUE(ctl::ParseTypeClass(c.type, &f.typeClass)) << c.type;
    }
    f.source = c.source;
    f.log = c.log;
    f.hasSince = c.since >= 0;
    f.since = c.since;
    f.hasUntil = c.until >= 0;
    f.until = c.until;
    EXPECT_EQ(c.passes, ctl::EventMatches(f, e))
        << (c.type ? c.type : "-") << " " << c.source << " " << c.log << " " << c.since << " "
        << c.until;
  }
  int typeClass = 0;
  EXPECT_FALSE(ctl::ParseTypeClass("err", &typeClass));
  EXPECT_FALSE(ctl::ParseTypeClass("", &typeClass));
}

TEST(EventTextTest, IsoTimeIsUtc) {
  EXPECT_EQ("1970-01-01T00:00:00Z", ctl::IsoUtcTime(0));
  EXPECT_EQ("2023-11-14T22:13:20Z", ctl::IsoUtcTime(1700000000));
}

}  // namespace
