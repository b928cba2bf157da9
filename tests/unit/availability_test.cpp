// linewdctl's availability figures: which events mean what, and the exact
// figures of a table of event sequences, the edges of the rules included.
#include "core/availability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lw::report::Classify;
using lw::report::HostFigures;
using lw::report::Kind;
using lw::report::Observation;
using lw::report::Outage;
using lw::report::OutageEnd;
using lw::report::State;
using lw::report::Timeline;

const uint32_t kInformation = 0x000203E8u;
const uint32_t kError = 0xC00203EAu;

const char kStartText[] =
    "Linewarden 1.0 for Windows NT\r\nBuild 1.0.b960111\r\nmaker\r\n\r\n  - WinSock 2.0\r\n"
    "  - Winsock Status: Running\r\n  - Max Sockets: 32767  MaxUdpDg: 65467\r\n\r\n"
    "Service started successfully.";
const char kStartFailedText[] =
    "Linewarden 1.0 for Windows NT\r\nBuild 1.0.b960111\r\nmaker\r\n\r\n"
    "Could not create internal mailslot.  Service cannot start.";
const char kDns[] =
    "DNS lookup failed.  Unable to resolve host name %s to an IP address.  Possible causes:  "
    "DNS configuration error, DNS server unreachable, local network configuration error, or "
    "misspelling of host name.";

std::string DnsFailure(const std::string& name) {
  std::string s = kDns;
  return s.replace(s.find("%s"), 2, name);
}

struct ClassifyCase {
  const char* what;
  std::string log;
  std::string source;
  uint32_t id;
  std::vector<std::string> strings;
  Kind kind;
  std::string host;
  int64_t told;
};

TEST(AvailabilityClassify, ReadsEachKindOfEventAndNothingElse) {
  const std::string restored = "Connection restored after previous failure.  The connection was "
                               "down for 2 minutes, 5 seconds.\r\n\r\n";
  const ClassifyCase cases[] = {
      {"start", "Application", "Linewarden", kInformation, {kStartText}, Kind::kStart, "", -1},
      {"failed start", "Application", "Linewarden", kError, {kStartFailedText}, Kind::kStop, "",
       -1},
      {"outage, dotted", "Application", "Linewarden", kError,
       {"ICMP connection to 192.0.2.7 failed.    Request timed out."}, Kind::kOutage,
       "192.0.2.7", -1},
      {"outage, a name", "Application", "Linewarden", kError,
       {"ICMP connection to 192.0.2.1 (router1) failed.    192.0.2.254 reports destination host "
        "unreachable.  Attempt took less than 5 ms."},
       Kind::kOutage, "router1", -1},
      {"outage, no name resolution", "Application", "Linewarden", kError, {DnsFailure("nowhere")},
       Kind::kOutage, "nowhere", -1},
      // A name that holds the sentence's own words is still read to its end.
      {"outage, a name with a tail's words", "Application", "Linewarden", kError,
       {"ICMP connection to 192.0.2.1 (x) failed.    y) successful.  Round-trip time was ) "
        "failed.    Request timed out."},
       Kind::kOutage, "x) failed.    y) successful.  Round-trip time was ", -1},
      {"restoration", "Application", "Linewarden", kInformation,
       {restored + "ICMP connection to 192.0.2.1 (router1) successful.  Round-trip time was 12 ms."},
       Kind::kRestoration, "router1", 125},
      {"restoration, a duration it cannot read", "Application", "Linewarden", kInformation,
       {"Connection restored after previous failure.  The connection was down for a while.\r\n\r\n"
        "ICMP connection to 192.0.2.7 successful.  Round-trip time was less than 5 ms."},
       Kind::kRestoration, "192.0.2.7", -1},
      {"first success", "Application", "Linewarden", kInformation,
       {"ICMP connection to 192.0.2.7 successful.  Round-trip time was less than 5 ms."},
       Kind::kFirstSuccess, "192.0.2.7", -1},
      {"source in another case", "Application", "LINEWARDEN", kError,
       {"ICMP connection to 192.0.2.7 failed.    Request timed out."}, Kind::kOutage,
       "192.0.2.7", -1},
      {"stopped, one text", "System", "Service Control Manager", 0x40001B7Cu,
       {"The Linewarden service entered the stopped state."}, Kind::kStop, "", -1},
      {"stopped, name and state", "System", "Service Control Manager", 0x40001B7Cu,
       {"Linewarden", "stopped"}, Kind::kStop, "", -1},
      {"ended unexpectedly", "System", "Service Control Manager", 0xC0001B7Au,
       {"The Linewarden service terminated unexpectedly.  It has done this 1 time(s)."},
       Kind::kStop, "", -1},
      {"ended, with recovery", "System", "Service Control Manager", 0xC0001B77u,
       {"The Linewarden service terminated unexpectedly.  It has done this 2 time(s).  The "
        "following corrective action will be taken in 5000 milliseconds: Restart the service."},
       Kind::kStop, "", -1},
      {"running state", "System", "Service Control Manager", 0x40001B7Cu,
       {"The Linewarden service entered the running state."}, Kind::kNone, "", -1},
      {"another service stopped", "System", "Service Control Manager", 0x40001B7Cu,
       {"The Spooler service entered the stopped state."}, Kind::kNone, "", -1},
      {"7036 without its qualifiers", "System", "Service Control Manager", 7036u,
       {"The Linewarden service entered the stopped state."}, Kind::kNone, "", -1},
      {"the manager's source in another log", "Application", "Service Control Manager",
       0x40001B7Cu, {"The Linewarden service entered the stopped state."}, Kind::kNone, "", -1},
      {"another source", "Application", "Other", kError,
       {"ICMP connection to 192.0.2.7 failed.    Request timed out."}, Kind::kNone, "", -1},
      {"an outage text with the information id", "Application", "Linewarden", kInformation,
       {"ICMP connection to 192.0.2.7 failed.    Request timed out."}, Kind::kNone, "", -1},
      {"two strings", "Application", "Linewarden", kError,
       {"ICMP connection to 192.0.2.7 failed.    Request timed out.", "x"}, Kind::kNone, "", -1},
      {"some other text", "Application", "Linewarden", kInformation, {"hello"}, Kind::kNone, "",
       -1},
  };
  for (const ClassifyCase& c : cases) {
    Observation o = Classify(c.log, c.source, c.id, c.strings);
    EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(o.kind)) << c.what;
    EXPECT_EQ(c.host, o.host) << c.what;
    EXPECT_EQ(c.told, o.toldSeconds) << c.what;
  }
}

TEST(AvailabilityClassify, ReadsEveryDurationTextTheServiceWrites) {
  const struct {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"less than 1 second", 0},
      {"1 second", 1},
      {"59 seconds", 59},
      {"1 minute, 0 seconds", 60},
      {"2 minutes, 5 seconds", 125},
      {"1 hour, 0 seconds", 3600},
      {"2 hours, 3 seconds", 7203},
      {"25 hours, 1 minute, 1 second", 90061},
      {"65531 seconds", 65531},
      {"", -1},
      {"1 seconds", -1},
      {"2 second", -1},
      {"1 minute", -1},
      {"3 seconds, 1 hour, 0 seconds", -1},
      {"1 hour,  0 seconds", -1},
      {"x seconds", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.seconds, lw::report::ParseDurationText(c.text)) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Figures of event sequences in a one-hour window. Times are seconds from
// the window's start.

const int64_t kSince = 1699999200;  // 2023-11-14 22:00:00 UTC
const int64_t kUntil = kSince + 3600;

struct Event {
  int64_t at;
  Kind kind;
  std::string host;
  int64_t told;
};

Event Start(int64_t at) { return {at, Kind::kStart, "", -1}; }
Event Stop(int64_t at) { return {at, Kind::kStop, "", -1}; }
Event Down(int64_t at, const std::string& host = "a") { return {at, Kind::kOutage, host, -1}; }
Event Restored(int64_t at, int64_t told, const std::string& host = "a") {
  return {at, Kind::kRestoration, host, told};
}
Event First(int64_t at, const std::string& host = "a") {
  return {at, Kind::kFirstSuccess, host, -1};
}

struct ExpectedOutage {
  int64_t start;
  int64_t end;
  OutageEnd how;
  bool beganBefore;
};

struct Expected {
  std::string host;
  int64_t outages, down, up, unknown;
  int64_t availability;  // hundredths of a percent
  int64_t longest, mean;
  State end;
  int64_t endSince;
  std::vector<ExpectedOutage> list;
};

struct FigureCase {
  const char* what;
  std::vector<Event> events;
  std::vector<Expected> hosts;
};

const OutageEnd kRestored = OutageEnd::kRestored;
const OutageEnd kOpen = OutageEnd::kOpen;
const OutageEnd kStarted = OutageEnd::kServiceStarted;
const OutageEnd kStopped = OutageEnd::kServiceStopped;

std::vector<HostFigures> FiguresOf(const std::vector<Event>& events) {
  Timeline timeline(kSince, kUntil);
  for (const Event& e : events) {
    Observation o;
    o.kind = e.kind;
    o.host = e.host;
    o.toldSeconds = e.told;
    timeline.Add(kSince + e.at, o);
  }
  return timeline.Figures();
}

TEST(AvailabilityFigures, EachSequenceGivesItsExactFigures) {
  const FigureCase cases[] = {
      {"down from minute 10 to minute 20",
       {Start(0), First(0), Down(600), Restored(1200, 600)},
       {{"a", 1, 600, 3000, 0, 8333, 600, 600, State::kUp, 1200, {{600, 1200, kRestored, false}}}}},
      {"unknown before the host's first event",
       {Down(600), Restored(1200, 600)},
       {{"a", 1, 600, 2400, 600, 8000, 600, 600, State::kUp, 1200, {{600, 1200, kRestored, false}}}}},
      {"open at the window's end counts to the end",
       {First(0), Down(3000)},
       {{"a", 1, 600, 3000, 0, 8333, 600, 600, State::kDown, 3000, {{3000, 3600, kOpen, false}}}}},
      {"cut short by a start: unknown until the next report",
       {First(0), Down(600), Start(1800), First(2400)},
       {{"a", 1, 1200, 1800, 600, 6000, 1200, 1200, State::kUp, 2400,
         {{600, 1800, kStarted, false}}}}},
      {"cut short by a stop: unknown while the service does not run",
       {First(0), Down(600), Stop(1200), Start(2400), First(2400)},
       {{"a", 1, 600, 1800, 1200, 7500, 600, 600, State::kUp, 2400,
         {{600, 1200, kStopped, false}}}}},
      {"stopped at the window's end",
       {First(0), Stop(3000)},
       {{"a", 0, 0, 3000, 600, 10000, 0, -1, State::kUnknown, 3000, {}}}},
      {"began before the window: counted from its start",
       {First(-1000), Down(-600), Restored(600, 1200)},
       {{"a", 1, 600, 3000, 0, 8333, 600, 600, State::kUp, 600, {{0, 600, kRestored, true}}}}},
      {"down all through the window, no event in it",
       {First(-1000), Down(-600)},
       {{"a", 1, 3600, 0, 0, 0, 3600, 3600, State::kDown, -600, {{0, 3600, kOpen, true}}}}},
      {"up all through the window, no event in it",
       {First(-1000)},
       {{"a", 0, 0, 3600, 0, 10000, 0, -1, State::kUp, -1000, {}}}},
      {"stopped before the window and never again reported: not shown",
       {First(-1000), Stop(-500)},
       {}},
      {"an outage ended before the window: not counted",
       {First(-1000), Down(-600), Restored(-300, 300)},
       {{"a", 0, 0, 3600, 0, 10000, 0, -1, State::kUp, -300, {}}}},
      {"a restoration whose outage event is not in the log tells when it began",
       {Restored(900, 300)},
       {{"a", 1, 300, 2700, 600, 9000, 300, 300, State::kUp, 900, {{600, 900, kRestored, false}}}}},
      {"...though never before what the log last said of the host",
       {First(0), Stop(100), Start(800), Restored(900, 300)},
       {{"a", 1, 100, 2800, 700, 9655, 100, 100, State::kUp, 900, {{800, 900, kRestored, false}}}}},
      {"an outage reported again after a reload stays one outage",
       {First(0), Down(600), Down(900), First(1200)},
       {{"a", 1, 600, 3000, 0, 8333, 600, 600, State::kUp, 1200, {{600, 1200, kRestored, false}}}}},
      {"restored in the same second",
       {First(0), Down(600), Restored(600, 0)},
       {{"a", 1, 0, 3600, 0, 10000, 0, 0, State::kUp, 600, {{600, 600, kRestored, false}}}}},
      {"a clock set back: time never runs backwards",
       {First(0), Down(1000), Restored(400, 0)},
       {{"a", 1, 0, 3600, 0, 10000, 0, 0, State::kUp, 1000, {{1000, 1000, kRestored, false}}}}},
      {"events at or after the window's end change nothing",
       {First(0), Down(3600), Restored(3700, 100)},
       {{"a", 0, 0, 3600, 0, 10000, 0, -1, State::kUp, 0, {}}}},
      {"mean time to restore to the nearest second, availability rounded down",
       {First(0), Down(100), Restored(101, 1), Down(200), Restored(202, 2)},
       {{"a", 2, 3, 3597, 0, 9991, 2, 2, State::kUp, 202,
         {{100, 101, kRestored, false}, {200, 202, kRestored, false}}}}},
      {"hosts apart, in the order of their names; a start ends every outage",
       {First(0, "b"), First(0, "a"), Down(600, "b"), Down(900, "a"), Start(1200),
        First(1200, "a")},
       {{"a", 1, 300, 3300, 0, 9166, 300, 300, State::kUp, 1200, {{900, 1200, kStarted, false}}},
        {"b", 1, 600, 600, 2400, 5000, 600, 600, State::kUnknown, 1200,
         {{600, 1200, kStarted, false}}}}},
      {"a host's event after a stop: the service is at work again",
       {First(0), Stop(600), Down(1800)},
       {{"a", 1, 1800, 600, 1200, 2500, 1800, 1800, State::kDown, 1800,
         {{1800, 3600, kOpen, false}}}}},
  };
  for (const FigureCase& c : cases) {
    std::vector<HostFigures> got = FiguresOf(c.events);
    ASSERT_EQ(c.hosts.size(), got.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      const Expected& e = c.hosts[i];
      const HostFigures& g = got[i];
      SCOPED_TRACE(std::string(c.what) + ", host " + e.host);
      EXPECT_EQ(e.host, g.host);
      EXPECT_EQ(e.outages, g.outages);
      EXPECT_EQ(e.down, g.downSeconds);
      EXPECT_EQ(e.up, g.upSeconds);
      EXPECT_EQ(e.unknown, g.unknownSeconds);
      EXPECT_EQ(e.availability, g.availabilityHundredths);
      EXPECT_EQ(e.longest, g.longestSeconds);
      EXPECT_EQ(e.mean, g.meanRestoreSeconds);
      EXPECT_EQ(static_cast<int>(e.end), static_cast<int>(g.endState));
      if (e.end != State::kUnknown) {
        EXPECT_EQ(kSince + e.endSince, g.endStateSince);
      }
      ASSERT_EQ(e.list.size(), g.outageList.size());
      for (size_t k = 0; k < e.list.size(); ++k) {
        EXPECT_EQ(kSince + e.list[k].start, g.outageList[k].start) << k;
        EXPECT_EQ(kSince + e.list[k].end, g.outageList[k].end) << k;
        EXPECT_EQ(static_cast<int>(e.list[k].how), static_cast<int>(g.outageList[k].how)) << k;
        EXPECT_EQ(e.list[k].beganBefore, g.outageList[k].beganBefore) << k;
      }
    }
  }
}

// The picture's stretches cover the window without a gap or an overlap and
// agree with the figures.
TEST(AvailabilityFigures, SegmentsCoverTheWindowAndAgreeWithTheFigures) {
  std::vector<HostFigures> got =
      FiguresOf({Down(600), Restored(1200, 600), Stop(2400), Start(3000), First(3000)});
  ASSERT_EQ(1u, got.size());
  const auto& s = got[0].segments;
  struct {
    int64_t start, end;
    State state;
    bool stopped;
  } expected[] = {
      {0, 600, State::kUnknown, false}, {600, 1200, State::kDown, false},
      {1200, 2400, State::kUp, false},  {2400, 3000, State::kUnknown, true},
      {3000, 3600, State::kUp, false},
  };
  ASSERT_EQ(sizeof expected / sizeof expected[0], s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(kSince + expected[i].start, s[i].start) << i;
    EXPECT_EQ(kSince + expected[i].end, s[i].end) << i;
    EXPECT_EQ(static_cast<int>(expected[i].state), static_cast<int>(s[i].state)) << i;
    EXPECT_EQ(expected[i].stopped, s[i].stopped) << i;
  }
}

TEST(AvailabilityFigures, AddTellsWhenTheWindowHasEnded) {
  Timeline timeline(kSince, kUntil);
  Observation first{Kind::kFirstSuccess, "a", -1};
  Observation none;
  EXPECT_TRUE(timeline.Add(kUntil - 1, first));
  EXPECT_TRUE(timeline.Add(kUntil - 1, none));
  EXPECT_FALSE(timeline.Add(kUntil, first));
  EXPECT_FALSE(timeline.Add(kUntil - 5, none));
}

// What the metrics show: the state now and the totals of the whole log.
TEST(AvailabilityNow, TotalsAndStatesOfTheWholeLog) {
  Timeline t = Timeline::WholeLog();
  auto add = [&t](const Event& e) { t.Add(1000 + e.at, Observation{e.kind, e.host, e.told}); };
  for (const Event& e : {Start(0), First(0, "a"), First(0, "b"), Down(10, "a"), Restored(40, 30, "a"),
                         Down(50, "a"), Down(60, "b"), Stop(100), Start(200), First(210, "a"),
                         Down(220, "c")}) {
    add(e);
  }
  auto now = t.Now();
  ASSERT_EQ(3u, now.size());
  // a: two outages, 30 s and 50 s (cut short by the stop); up again at 210.
  EXPECT_EQ(static_cast<int>(State::kUp), static_cast<int>(now["a"].state));
  EXPECT_EQ(1210, now["a"].since);
  EXPECT_EQ(2, now["a"].outagesTotal);
  EXPECT_EQ(80, now["a"].downtimeTotal);
  // b: one outage of 40 s, unknown since the start.
  EXPECT_EQ(static_cast<int>(State::kUnknown), static_cast<int>(now["b"].state));
  EXPECT_EQ(1200, now["b"].since);
  EXPECT_EQ(1, now["b"].outagesTotal);
  EXPECT_EQ(40, now["b"].downtimeTotal);
  // c: down now; its open outage is counted, its time is not yet.
  EXPECT_EQ(static_cast<int>(State::kDown), static_cast<int>(now["c"].state));
  EXPECT_EQ(1220, now["c"].since);
  EXPECT_EQ(1, now["c"].outagesTotal);
  EXPECT_EQ(0, now["c"].downtimeTotal);
  add(Stop(300));
  EXPECT_EQ(80, t.Now()["c"].downtimeTotal);
}

}  // namespace
