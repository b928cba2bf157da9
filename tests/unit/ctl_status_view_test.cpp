// linewdctl status's view: each parameter as stored and as the service's own
// reader rules read it, the warnings for values that do not read as meant,
// and each host's state from the events since the last start, on the timing
// double's clock.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/availability.h"
#include "core/status_view.h"
#include "doubles/timing_double.h"

namespace {

ctl::StoredValue Value(DWORD type, const std::string& bytes) {
  ctl::StoredValue v;
  v.status = ERROR_SUCCESS;
  v.type = type;
  v.data.assign(bytes.begin(), bytes.end());
  return v;
}

ctl::StoredValue Sz(const std::string& text) { return Value(REG_SZ, text + std::string(1, '\0')); }

ctl::StoredValue Dword(unsigned v) {
  return Value(REG_DWORD, std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                                      static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)});
}

struct Case {
  size_t index;  // into the six, in the service's order
  ctl::StoredValue value;
  std::string stored;
  std::string reads;
  std::vector<std::string> warnings;
};

std::string Entries(int count) {
  std::string bytes;
  for (int i = 1; i <= count; ++i) bytes += "h" + std::to_string(i) + std::string(1, '\0');
  return bytes + std::string(1, '\0');
}

const std::string kLong = std::string(60, 'a') + ".example";

TEST(StatusViewTest, EachParameterAsStoredAndAsRead) {
  const ctl::StoredValue unset;
  const Case cases[] = {
      {0, unset, "not set", "no hosts", {}},
      {0, Value(REG_MULTI_SZ, std::string("a\0b\0\0", 5)), "REG_MULTI_SZ, 2 entries", "2 hosts", {}},
      {0, Value(REG_MULTI_SZ, std::string("\0\0", 2)), "REG_MULTI_SZ, 0 entries", "no hosts", {}},
      {0, Sz("a\nb\n"), "REG_SZ \"a\\x0ab\\x0a\"", "2 hosts", {}},
      {0, Value(REG_MULTI_SZ, std::string("a\0\0b\0\0", 6)), "REG_MULTI_SZ, 3 entries", "2 hosts", {}},
      {0, Value(REG_EXPAND_SZ, std::string("a\0", 2)), "REG_EXPAND_SZ \"a\"", "no hosts",
       {"a REG_EXPAND_SZ value is not read, only REG_SZ or REG_MULTI_SZ: the empty list applies"}},
      {0, Value(REG_MULTI_SZ, std::string(8130, 'h') + std::string("\0\0", 2)),
       "REG_MULTI_SZ, 1 entry", "no hosts",
       {"8132 bytes, more than the 8131 that are read: the empty list applies"}},
      {0, Value(REG_MULTI_SZ, std::string("\0a\0b\0\0", 6)), "REG_MULTI_SZ, 3 entries", "no hosts",
       {"the first entry is empty, which empties the whole list: no host is watched"}},
      {0, Sz("\na\nb"), "REG_SZ \"\\x0aa\\x0ab\"", "no hosts",
       {"the first entry is empty, which empties the whole list: no host is watched"}},
      {0, Value(REG_MULTI_SZ, "ok" + std::string(1, '\0') + kLong + std::string("\0\0", 2)),
       "REG_MULTI_SZ, 2 entries", "2 hosts",
       {"entry 2 has 68 characters, more than the 51 of a host name: it is probed as \"" +
        std::string(48, 'a') + "...\", which fails"}},
      {0, Value(REG_MULTI_SZ, Entries(300)), "REG_MULTI_SZ, 300 entries", "255 hosts",
       {"300 entries: those after the 255th are dropped, from \"h256\" on"}},
      {1, unset, "not set", "on", {}},
      {1, Sz("yes"), "REG_SZ \"yes\"", "on", {}},
      {1, Sz("Off"), "REG_SZ \"Off\"", "off", {}},
      {1, Sz("-1"), "REG_SZ \"-1\"", "on", {}},
      {2, Sz("2"), "REG_SZ \"2\"", "on", {}},
      {1, Sz("maybe"), "REG_SZ \"maybe\"", "on",
       {"\"maybe\" is not a switch word (TRUE, FALSE, YES, NO, ON, OFF, T, F, Y, N or a number): the "
        "default, on, applies"}},
      {2, Sz("00"), "REG_SZ \"00\"", "off",
       {"\"00\" is not a switch word (TRUE, FALSE, YES, NO, ON, OFF, T, F, Y, N or a number): the "
        "default, off, applies"}},
      {3, Sz(" TRUE"), "REG_SZ \" TRUE\"", "on",
       {"\" TRUE\" is not a switch word (TRUE, FALSE, YES, NO, ON, OFF, T, F, Y, N or a number): the "
        "default, on, applies"}},
      {2, Dword(1), "REG_DWORD 0x1", "off",
       {"a REG_DWORD value is not read, only REG_SZ: the default, off, applies"}},
      {3, Sz(std::string(2047, 'n')), "REG_SZ \"" + std::string(60, 'n') + "...\"", "on",
       {"2048 bytes, more than the 2047 that are read: the default, on, applies"}},
      {4, unset, "not set", "120 seconds", {}},
      {4, Sz("300"), "REG_SZ \"300\"", "300 seconds", {}},
      {4, Sz("  45 "), "REG_SZ \"  45 \"", "45 seconds", {}},
      {4, Sz("1"), "REG_SZ \"1\"", "1 second", {}},
      {4, Sz("abc"), "REG_SZ \"abc\"", "1 second",
       {"\"abc\" is not a number: it reads as 0, which is below the least, 1, so 1 applies"}},
      {4, Sz(""), "REG_SZ \"\"", "1 second",
       {"\"\" is not a number: it reads as 0, which is below the least, 1, so 1 applies"}},
      {4, Sz("120s"), "REG_SZ \"120s\"", "120 seconds", {"\"120s\" is not a number: it reads as 120"}},
      {4, Sz("0"), "REG_SZ \"0\"", "1 second", {"\"0\" is below the least, 1, so 1 applies"}},
      {4, Sz("-5"), "REG_SZ \"-5\"", "1 second", {"\"-5\" is below the least, 1, so 1 applies"}},
      {4, Sz("3601"), "REG_SZ \"3601\"", "3600 seconds",
       {"\"3601\" is above the most, 3600, so 3600 applies"}},
      {4, Sz("99999999999"), "REG_SZ \"99999999999\"", "3600 seconds",
       {"\"99999999999\" is above the most, 3600, so 3600 applies"}},
      {4, Dword(300), "REG_DWORD 0x12c", "120 seconds",
       {"a REG_DWORD value is not read, only REG_SZ: the default, 120, applies"}},
      {5, unset, "not set", "1200 ms", {}},
      {5, Sz("10"), "REG_SZ \"10\"", "50 ms", {"\"10\" is below the least, 50, so 50 applies"}},
      {5, Sz("30000"), "REG_SZ \"30000\"", "30000 ms", {}},
      {5, Value(REG_BINARY, "\x01\x02"), "REG_BINARY, 2 bytes", "1200 ms",
       {"a REG_BINARY value is not read, only REG_SZ: the default, 1200, applies"}},
      {5, Sz("\x1b[31m"), "REG_SZ \"\\x1b[31m\"", "50 ms",
       {"\"\\x1b[31m\" is not a number: it reads as 0, which is below the least, 50, so 50 applies"}},
  };
  for (const Case& c : cases) {
    ctl::StoredValue values[6];
    values[c.index] = c.value;
    std::vector<std::string> hosts;
    std::vector<ctl::ParameterView> views = ctl::ViewParameters(values, &hosts);
    ASSERT_EQ(6u, views.size());
    const ctl::ParameterView& p = views[c.index];
    EXPECT_EQ(ctl::kParameterNames[c.index], p.name);
    EXPECT_EQ(c.stored, p.stored) << p.name;
    EXPECT_EQ(c.reads, p.reads) << p.name << " " << c.stored;
    EXPECT_EQ(c.warnings, p.warnings) << p.name << " " << c.stored;
    for (size_t i = 0; i < 6; ++i) {
      if (i != c.index) {
        EXPECT_TRUE(views[i].warnings.empty()) << views[i].name;
      }
    }
  }
}

TEST(StatusViewTest, HostNamesAreTheTablesOwn) {
  ctl::StoredValue values[6];
  values[0] = Value(REG_MULTI_SZ, "a" + std::string(1, '\0') + std::string(1, '\0') + kLong +
                                      std::string("\0\0", 2));
  std::vector<std::string> hosts;
  ctl::ViewParameters(values, &hosts);
  EXPECT_EQ((std::vector<std::string>{"a", std::string(48, 'a') + "..."}), hosts);
}

lw::eventlog::EventRecord Event(int64_t record, int64_t time, DWORD id, const std::string& text,
                                const char* source = "Linewarden") {
  lw::eventlog::EventRecord e;
  e.record = record;
  e.timeGenerated = time;
  e.source = source;
  e.log = "Application";
  e.eventId = id;
  e.type = id == 0xC00203EA ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE;
  e.strings = {text};
  return e;
}

const DWORD kInfo = 0x000203E8;
const DWORD kError = 0xC00203EA;
const char kStart[] =
    "Linewarden 1.0 for Windows NT\r\nBuild 1.0.b960111\r\nService started successfully.";

TEST(StatusViewTest, HostsAsTheLogTellsThemSinceTheLastStart) {
  lwtest::timing::Reset();
  lwtest::timing::SetClock(1700000000 + 3725);
  const std::vector<lw::eventlog::EventRecord> events = {
      Event(1, 1699990000, kInfo, kStart),
      Event(2, 1699990001, kError, "ICMP connection to 192.0.2.9 failed.    Request timed out."),
      Event(3, 1699999000, kInfo, kStart),
      Event(4, 1699999001, kInfo,
            "ICMP connection to 192.0.2.2 successful.  Round-trip time was less than 5 ms."),
      Event(5, 1700000000, kError, "ICMP connection to 192.0.2.2 failed.    Request timed out."),
      Event(6, 1699999002, kError,
            "DNS lookup failed.  Unable to resolve host name gw to an IP address.  Possible causes:  "
            "DNS configuration error, DNS server unreachable, local network configuration error, or "
            "misspelling of host name."),
      Event(7, 1699999100, kInfo,
            "Connection restored after previous failure.  The connection was down for 1 minute, 38 "
            "seconds.\r\n\r\nICMP connection to 192.0.2.7 (gw) successful.  Round-trip time was 12 "
            "ms."),
      Event(8, 1699999200, kError, "ICMP connection to 192.0.2.22 failed.    Request timed out."),
      Event(9, 1699999300, kError, "ICMP connection to 192.0.2.3 failed.    Request timed out.",
            "Other"),
  };
  int64_t start = 0;
  EXPECT_EQ(3, ctl::LastStart(events, &start));
  EXPECT_EQ(1699999000, start);
  std::vector<ctl::HostView> views =
      ctl::ViewHosts({"192.0.2.2", "gw", "192.0.2.9", "192.0.2.3", "192.0.2.7"}, events, 3);
  ASSERT_EQ(5u, views.size());
  // Down since its outage, for as long as the service's own text says.
  EXPECT_EQ(ctl::kDown, views[0].state);
  EXPECT_EQ(1700000000, views[0].time);
  EXPECT_EQ("1 hour, 2 minutes, 5 seconds", views[0].length);
  EXPECT_EQ("ICMP connection to 192.0.2.2 failed.    Request timed out.", views[0].sentence);
  // A name is told by the "(NAME)" after its address.
  EXPECT_EQ(ctl::kRestored, views[1].state);
  EXPECT_EQ(1699999100, views[1].time);
  EXPECT_EQ("1 minute, 38 seconds", views[1].length);
  EXPECT_EQ("ICMP connection to 192.0.2.7 (gw) successful.  Round-trip time was 12 ms.",
            views[1].sentence);
  // The outage before the last start is not this run's; another source's
  // events are not the service's; an address is not the name it stands for.
  EXPECT_EQ(ctl::kNoReport, views[2].state);
  EXPECT_EQ(ctl::kNoReport, views[3].state);
  EXPECT_EQ(ctl::kNoReport, views[4].state);
  // Without a start event every event counts.
  views = ctl::ViewHosts({"192.0.2.9"}, events, 0);
  EXPECT_EQ(ctl::kDown, views[0].state);
  int64_t none = -1;
  EXPECT_EQ(0, ctl::LastStart({events[1]}, &none));
  EXPECT_EQ(-1, none);
}

// Taken newest first, the first event of a host is its state, an entry
// listed twice is one host shown twice, a host that is not configured
// changes nothing, and the reading may stop once every host has its state.
TEST(StatusViewTest, StatesFromTheNewestEventBackStopOnceEveryHostHasOne) {
  lwtest::timing::Reset();
  lwtest::timing::SetClock(1700000000);
  const std::string kUp = " successful.  Round-trip time was less than 5 ms.";
  const std::string kDownText = " failed.    Request timed out.";
  struct Step {
    lw::eventlog::EventRecord event;
    bool more;  // what TakeOlder answers
  };
  const Step newestFirst[] = {
      {Event(6, 1699999600, kError, "ICMP connection to 192.0.2.1 (a)" + kDownText), true},
      {Event(5, 1699999500, kError, "ICMP connection to 192.0.2.9" + kDownText), true},
      {Event(4, 1699999400, kInfo, "ICMP connection to 192.0.2.1 (a)" + kUp), true},
      {Event(3, 1699999300, kInfo, "ICMP connection to 192.0.2.2 (b)" + kUp), false},
  };
  ctl::HostStates states({"a", "b", "a"});
  for (const Step& step : newestFirst) {
    const lw::eventlog::EventRecord& e = step.event;
    EXPECT_EQ(step.more,
              states.TakeOlder(e, lw::report::Classify(e.log, e.source, e.eventId, e.strings)))
        << e.record;
  }
  std::vector<ctl::HostView> views = states.Views();
  ASSERT_EQ(3u, views.size());
  EXPECT_EQ("a", views[0].name);
  EXPECT_EQ(ctl::kDown, views[0].state);
  EXPECT_EQ(1699999600, views[0].time);
  EXPECT_EQ("6 minutes, 40 seconds", views[0].length);
  EXPECT_EQ(ctl::kFirstSuccess, views[1].state);
  EXPECT_EQ(1699999300, views[1].time);
  EXPECT_EQ(views[0].state, views[2].state);
  EXPECT_EQ(views[0].sentence, views[2].sentence);
  EXPECT_FALSE(ctl::HostStates({}).TakeOlder(newestFirst[0].event, {}));
}

TEST(StatusViewTest, FirstSuccessAndTheSentencesOfEachHost) {
  static const char kDnsFailure[] =
      "DNS lookup failed.  Unable to resolve host name gw to an IP address.  Possible causes:  DNS "
      "configuration error, DNS server unreachable, local network configuration error, or "
      "misspelling of host name.";
  struct Sentence {
    const char* text;
    const char* host;
    bool about;
  } cases[] = {
      {"ICMP connection to 10.0.0.1 successful.  Round-trip time was 7 ms.", "10.0.0.1", true},
      {"ICMP connection to 10.0.0.1 successful.  Round-trip time was 7 ms.", "10.0.0.11", false},
      {"ICMP connection to 10.0.0.11 successful.  Round-trip time was 7 ms.", "10.0.0.1", false},
      {"ICMP connection to 10.0.0.1 (gw) failed.    Request timed out.", "gw", true},
      {"ICMP connection to 10.0.0.1 (gw) failed.    Request timed out.", "10.0.0.1", false},
      {"ICMP connection to 10.0.0.1 (gw2) failed.    Request timed out.", "gw", false},
      {"ICMP connection to 10.0.0.1 failed.    192.0.2.1 reports destination host unreachable.  "
       "Attempt took 3 ms.",
       "192.0.2.1", false},
      {kDnsFailure, "gw", true},
      {kDnsFailure, "g", false},
  };
  // status reads whose sentence it is as the availability report does.
  for (const Sentence& c : cases) {
    EXPECT_EQ(c.about, lw::report::HostOfProbeSentence(c.text) == c.host) << c.host << ": " << c.text;
  }
  std::vector<ctl::HostView> views = ctl::ViewHosts(
      {"10.0.0.1"},
      {Event(5, 1700000100, kInfo, "ICMP connection to 10.0.0.1 successful.  Round-trip time was 7 ms.")},
      0);
  EXPECT_EQ(ctl::kFirstSuccess, views[0].state);
  EXPECT_EQ(1700000100, views[0].time);
  EXPECT_EQ("", views[0].length);
}

}  // namespace
