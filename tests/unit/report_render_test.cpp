// The renderings of the availability figures: exact table, JSON and
// metrics texts, and host names that hold anything, in every format.
#include "core/report/render.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/report_texts.h"

namespace {

using lw::report::HostFigures;
using lw::report::HostNow;
using lw::report::Kind;
using lw::report::Observation;
using lw::report::ServiceNow;
using lw::report::State;
using lw::report::Timeline;
using lw::report::Window;
using lwtest::kMetricHeads;

class ReportRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = getenv("TZ");
    if (zone != nullptr) saved_ = zone;
    hadZone_ = zone != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool hadZone_ = false;
};

const int64_t kSince = 1699999200;  // 2023-11-14 22:00:00 UTC
const Window kHour = {kSince, kSince + 3600};

// Two hosts: router1 down from minute 10 to minute 20, the service stopped
// from minute 40 to minute 50; 192.0.2.7 down since minute 55.
std::vector<HostFigures> Example() {
  Timeline t(kHour.since, kHour.until);
  auto add = [&t](int64_t at, Kind kind, const std::string& host = "", int64_t told = -1) {
    t.Add(kSince + at, Observation{kind, host, told});
  };
  add(0, Kind::kStart);
  add(0, Kind::kFirstSuccess, "router1");
  add(0, Kind::kFirstSuccess, "192.0.2.7");
  add(600, Kind::kOutage, "router1");
  add(1200, Kind::kRestoration, "router1", 600);
  add(2400, Kind::kStop);
  add(3000, Kind::kStart);
  add(3000, Kind::kFirstSuccess, "router1");
  add(3000, Kind::kFirstSuccess, "192.0.2.7");
  add(3300, Kind::kOutage, "192.0.2.7");
  return t.Figures();
}

TEST_F(ReportRenderTest, TableTellsEachHostsFiguresAndItsOutages) {
  EXPECT_EQ(
      lwtest::kHourTable,
      lw::report::RenderTable(kHour, Example()));
  EXPECT_EQ(
      "Availability from 2023-11-14 22:00:00 to 2023-11-14 23:00:00\n\n"
      "No host has events in this window.\n",
      lw::report::RenderTable(kHour, {}));
}

TEST_F(ReportRenderTest, JsonHoldsTheSameFigures) {
  EXPECT_EQ(
      "{\"since\":1699999200,\"until\":1700002800,\"since_time\":\"2023-11-14T22:00:00Z\","
      "\"until_time\":\"2023-11-14T23:00:00Z\",\"hosts\":["
      "{\"host\":\"192.0.2.7\",\"outages\":1,\"downtime_seconds\":300,\"up_seconds\":2700,"
      "\"unknown_seconds\":600,\"availability_percent\":90.00,\"longest_outage_seconds\":300,"
      "\"mean_time_to_restore_seconds\":300,\"state\":\"down\",\"state_since\":1700002500,"
      "\"outage_list\":[{\"start\":1700002500,\"end\":1700002800,\"seconds\":300,"
      "\"ended\":\"open\",\"began_before_window\":false}]},"
      "{\"host\":\"router1\",\"outages\":1,\"downtime_seconds\":600,\"up_seconds\":2400,"
      "\"unknown_seconds\":600,\"availability_percent\":80.00,\"longest_outage_seconds\":600,"
      "\"mean_time_to_restore_seconds\":600,\"state\":\"up\",\"state_since\":1700002200,"
      "\"outage_list\":[{\"start\":1699999800,\"end\":1700000400,\"seconds\":600,"
      "\"ended\":\"restored\",\"began_before_window\":false}]}]}\n",
      lw::report::RenderJson(kHour, Example()));
}

TEST_F(ReportRenderTest, DurationsAndAvailability) {
  const struct {
    int64_t seconds;
    const char* text;
  } durations[] = {{0, "0s"},          {59, "59s"},          {65, "1m 05s"},
                   {3600, "1h 00m 00s"}, {7384, "2h 03m 04s"}, {273906, "3d 04h 05m 06s"}};
  for (const auto& d : durations) EXPECT_EQ(d.text, lw::report::FormatSeconds(d.seconds));
  EXPECT_EQ("-", lw::report::FormatAvailability(-1));
  EXPECT_EQ("0.00%", lw::report::FormatAvailability(0));
  EXPECT_EQ("99.05%", lw::report::FormatAvailability(9905));
  EXPECT_EQ("100.00%", lw::report::FormatAvailability(10000));
}

// A host entry can hold any byte. Each is shown so that it cannot break
// the format it stands in, and two names never show alike.
TEST_F(ReportRenderTest, HostNamesThatHoldAnythingAreShownSafely) {
  const struct {
    std::string bytes;
    std::string shown;
  } names[] = {
      {"router1", "router1"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                 // UTF-8 stays
      {"a\x1b]0;x\x07", "a\\x1b]0;x\\x07"},           // escape sequences do not reach a terminal
      {"tab\there", "tab\\x09here"},
      {"lat\xe9", "lat\\xe9"},                        // not UTF-8: shown as bytes
      {"\xc2\x85", "\\xc2\\x85"},                     // a C1 control
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},            // a surrogate
      {"del\x7f", "del\\x7f"},
      {"\xc0\xaf", "\\xc0\\xaf"},                     // an overlong form
      {"\xef\xbf\xbe", "\\xef\\xbf\\xbe"},            // U+FFFE, which XML does not allow
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                 // U+FFFD is a character
      {"back\\x41", "back\\\\x41"},                   // a backslash is doubled, so this is not "A"
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& n : names) EXPECT_EQ(n.shown, lw::report::DisplayText(n.bytes)) << n.shown;
  EXPECT_EQ("&lt;b&gt; &amp; &quot;q&quot; &#39;s&#39;", lw::report::XmlEscape("<b> & \"q\" 's'"));
  // A label value is the entry itself: the format escapes a backslash, a
  // double quote and a line feed, and nothing else; it takes UTF-8 only.
  const struct {
    std::string bytes;
    std::string label;
  } labels[] = {
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"line\nend", "line\\nend"},
      {"tab\there\r\x01", "tab\there\r\x01"},  // other controls stay as they are
      {"back\\x41", "back\\\\x41"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},            // UTF-8 stays
      {"\xc2\x85", "\xc2\x85"},                  // a C1 control is UTF-8 too
      {"lat\xe9", "lat\xc3\xa9"},                // not UTF-8: the byte's Latin-1 character
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},  // a surrogate is not UTF-8
  };
  for (const auto& l : labels) EXPECT_EQ(l.label, lw::report::PrometheusLabel(l.bytes)) << l.label;

  // The whole path, in each rendering, of a name made to break out.
  const std::string evil = "</title><script>x</script>\"\\\n\x01";
  Timeline t(kHour.since, kHour.until);
  t.Add(kSince + 600, Observation{Kind::kOutage, evil, -1});
  std::vector<HostFigures> hosts = t.Figures();
  std::string svg = lw::report::RenderSvg(kHour, hosts);
  std::string html = lw::report::RenderHtml(kHour, hosts);
  for (const std::string& page : {svg, html}) {
    EXPECT_EQ(std::string::npos, page.find("<script")) << page;
    EXPECT_EQ(std::string::npos, page.find('\x01'));
    EXPECT_NE(std::string::npos, page.find("&lt;/title&gt;&lt;script&gt;x&lt;/script&gt;&quot;"
                                           "\\\\\\x0a\\x01"));
  }
  std::string json = lw::report::RenderJson(kHour, hosts);
  EXPECT_NE(std::string::npos,
            json.find("\"host\":\"</title><script>x</script>\\\"\\\\\\\\\\\\x0a\\\\x01\""))
      << json;
  std::map<std::string, HostNow> now = t.Now();
  std::string metrics = lw::report::RenderMetrics(now, ServiceNow{State::kUp});
  EXPECT_NE(std::string::npos,
            metrics.find("linewarden_host_up{host=\"</title><script>x</script>\\\"\\\\\\n\x01\"} 0\n"))
      << metrics;
}

TEST_F(ReportRenderTest, MetricsInThePrometheusTextFormat) {
  std::map<std::string, HostNow> hosts;
  hosts["a"] = HostNow{State::kUp, 1700000000, 2, 80};
  hosts["b"] = HostNow{State::kUnknown, 1700000100, 1, 40};
  hosts["c"] = HostNow{State::kDown, 1700000200, 1, 0};
  EXPECT_EQ(std::string(kMetricHeads[0]) +
                "linewarden_host_up{host=\"a\"} 1\n"
                "linewarden_host_up{host=\"c\"} 0\n" +
                kMetricHeads[1] +
                "linewarden_host_outages_total{host=\"a\"} 2\n"
                "linewarden_host_outages_total{host=\"b\"} 1\n"
                "linewarden_host_outages_total{host=\"c\"} 1\n" +
                kMetricHeads[2] +
                "linewarden_host_downtime_seconds_total{host=\"a\"} 80\n"
                "linewarden_host_downtime_seconds_total{host=\"b\"} 40\n"
                "linewarden_host_downtime_seconds_total{host=\"c\"} 0\n" +
                kMetricHeads[3] +
                "linewarden_host_last_change_timestamp_seconds{host=\"a\"} 1700000000\n"
                "linewarden_host_last_change_timestamp_seconds{host=\"b\"} 1700000100\n"
                "linewarden_host_last_change_timestamp_seconds{host=\"c\"} 1700000200\n" +
                kMetricHeads[4] + "linewarden_service_running 1\n",
            lw::report::RenderMetrics(hosts, ServiceNow{State::kUp}));
  // A service that does not run: what the log last said of the hosts is
  // no state now, but their totals stand.
  std::string stopped = lw::report::RenderMetrics(hosts, ServiceNow{State::kDown});
  EXPECT_EQ(std::string::npos, stopped.find("linewarden_host_up{")) << stopped;
  EXPECT_NE(std::string::npos, stopped.find("linewarden_host_outages_total{host=\"a\"} 2\n"));
  EXPECT_NE(std::string::npos, stopped.find(std::string(kMetricHeads[4]) +
                                            "linewarden_service_running 0\n"));
  // Nothing known: the families and no sample.
  EXPECT_EQ(std::string(kMetricHeads[0]) + kMetricHeads[1] + kMetricHeads[2] + kMetricHeads[3] +
                kMetricHeads[4],
            lw::report::RenderMetrics({}, ServiceNow{}));
}

// The picture places each stretch at its time along the bar: the outage
// from minute 10 to 20 of the hour on the 536-unit bar that starts at 12.
TEST_F(ReportRenderTest, SvgPlacesEachStretchAtItsTime) {
  std::string svg = lw::report::RenderSvg(kHour, Example());
  EXPECT_NE(std::string::npos,
            svg.find("<rect x=\"101.33\" y=\"142.00\" width=\"89.33\" height=\"24.00\" "
                     "fill=\"#d62728\"><title>router1: down from 2023-11-14 22:10:00 for 10m 00s, "
                     "restored</title></rect>"))
      << svg;
  EXPECT_NE(std::string::npos,
            svg.find("fill=\"#a0a0a0\"><title>router1: unknown: the service did not run from "
                     "2023-11-14 22:40:00 to 2023-11-14 22:50:00 (10m 00s)</title></rect>"));
  // Marks every ten minutes, on the minute.
  for (const char* mark : {">22:00<", ">22:10<", ">22:20<", ">22:30<", ">22:40<", ">22:50<",
                           ">23:00<"}) {
    EXPECT_NE(std::string::npos, svg.find(mark)) << mark;
  }
}

// A host that flaps all day: outages closer together than a pixel stand as
// one, which tells how many it holds, so that the picture stays small.
TEST_F(ReportRenderTest, SvgJoinsOutagesCloserThanAPixel) {
  const Window day = {kSince, kSince + 86400};
  Timeline t(day.since, day.until);
  t.Add(day.since, Observation{Kind::kFirstSuccess, "a", -1});
  // 1000 outages of one second, one every 30 seconds from hour 1 on, then
  // one alone at hour 20.
  for (int i = 0; i < 1000; ++i) {
    t.Add(day.since + 3600 + 30 * i, Observation{Kind::kOutage, "a", -1});
    t.Add(day.since + 3601 + 30 * i, Observation{Kind::kRestoration, "a", 1});
  }
  t.Add(day.since + 20 * 3600, Observation{Kind::kOutage, "a", -1});
  t.Add(day.since + 20 * 3600 + 60, Observation{Kind::kRestoration, "a", 60});
  std::string svg = lw::report::RenderSvg(day, t.Figures());
  size_t red = 0;
  for (size_t at = svg.find("fill=\"#d62728\"><title>"); at != std::string::npos;
       at = svg.find("fill=\"#d62728\"><title>", at + 1)) {
    ++red;
  }
  EXPECT_EQ(2u, red) << svg;
  EXPECT_NE(std::string::npos, svg.find("<title>a: 1000 outages from 2023-11-14 23:00:00 to "
                                        "2023-11-15 07:19:31, 16m 40s down in all</title>"));
  EXPECT_NE(std::string::npos, svg.find("<title>a: down from 2023-11-15 18:00:00 for 1m 00s, "
                                        "restored</title>"));
  EXPECT_LT(svg.size(), 8000u);
}

}  // namespace
