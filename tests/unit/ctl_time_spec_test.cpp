// linewdctl's --since/--until time forms: each form against a fixed now, in
// UTC and in a zone with summer time, and the texts it refuses.
#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "core/time_spec.h"

namespace {

// Central European time with its summer time rule, spelled out so that the
// test needs no time zone database. 2026-03-29 has 23 hours there.
const char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";

class TimeSpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) savedTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

struct Accepted {
  const char* zone;
  long long now;
  const char* text;
  long long seconds;
};

TEST_F(TimeSpecTest, ReadsEachForm) {
  const long long kNowUtc = 1797924600;      // 2026-12-22 07:30:00 UTC
  const long long kSpringNoon = 1774778400;  // 2026-03-29 12:00 CEST, the day of 23 hours
  const long long kAfterSpring = 1774864800; // 2026-03-30 12:00 CEST
  const Accepted cases[] = {
      {"UTC0", kNowUtc, "2026-12-22", 1797897600},
      {"UTC0", kNowUtc, "2026-12-22 07:30", kNowUtc},
      {"UTC0", kNowUtc, "2026-12-22 07:30:59", kNowUtc + 59},
      {"UTC0", kNowUtc, "2024-02-29", 1709164800},
      {"UTC0", kNowUtc, "1970-01-01 00:00:00", 0},
      {"UTC0", kNowUtc, "today", 1797897600},
      {"UTC0", kNowUtc, "yesterday", 1797811200},
      {"UTC0", kNowUtc, "-45s", kNowUtc - 45},
      {"UTC0", kNowUtc, "-30m", kNowUtc - 1800},
      {"UTC0", kNowUtc, "-2h", kNowUtc - 7200},
      {"UTC0", kNowUtc, "-7d", kNowUtc - 7 * 86400},
      {"UTC0", kNowUtc, "-0m", kNowUtc},
      {"UTC0", 1767227400, "today", 1767225600},        // 2026-01-01 00:30 UTC
      {"UTC0", 1767227400, "yesterday", 1767139200},    // across the year's end
      // Local time: the same date text is an hour earlier in Central Europe.
      {kCentralEurope, kNowUtc, "2026-12-22", 1797894000},
      {kCentralEurope, kNowUtc, "2026-12-22 08:30", kNowUtc},
      {kCentralEurope, 1767223800, "today", 1767222000},  // 00:30 local, 23:30 UTC
      // Midnights on the calendar, not 86400 seconds back.
      {kCentralEurope, kSpringNoon, "today", 1774738800},
      {kCentralEurope, kSpringNoon, "yesterday", 1774652400},
      {kCentralEurope, kAfterSpring, "yesterday", 1774738800},
      {kCentralEurope, kAfterSpring, "today", 1774821600},
      {kCentralEurope, kSpringNoon, "-1d", kSpringNoon - 86400},
  };
  for (const Accepted& c : cases) {
    Zone(c.zone);
    long long seconds = -12345;
    std::string error = "untouched";
    EXPECT_TRUE(ctl::ParseTimeSpec(c.text, static_cast<time_t>(c.now), &seconds, &error))
        << c.text << " in " << c.zone << ": " << error;
    EXPECT_EQ(c.seconds, seconds) << c.text << " in " << c.zone;
  }
}

struct Refused {
  const char* text;
  const char* error;
};

TEST_F(TimeSpecTest, RefusesWithTheReason) {
  Zone("UTC0");
  const std::string expected = std::string("expected ") + ctl::kTimeSpecForms;
  const Refused cases[] = {
      {"", expected.c_str()},
      {"now", expected.c_str()},
      {"Today", expected.c_str()},
      {"2026-1-05", expected.c_str()},
      {"26-01-05", expected.c_str()},
      {"2026/01/05", expected.c_str()},
      {"2026-13-01", "there is no month 13"},
      {"2026-00-10", "there is no month 00"},
      {"2026-02-29", "there is no day 29 in 2026-02"},
      {"2026-04-31", "there is no day 31 in 2026-04"},
      {"2026-01-00", "there is no day 00 in 2026-01"},
      {"1969-12-31", "the year 1969 is before 1970"},
      {"2026-01-05 24:00", "there is no time 24:00:00"},
      {"2026-01-05 12:60", "there is no time 12:60:00"},
      {"2026-01-05 12:00:60", "there is no time 12:00:60"},
      {"2026-01-05 7:30", "expected HH:MM or HH:MM:SS after the date"},
      {"2026-01-05 ", "expected HH:MM or HH:MM:SS after the date"},
      {"2026-01-05 12:00:", "expected two digits of seconds after HH:MM:"},
      {"2026-01-05T12:00", "unexpected 'T12:00' after the time"},
      {"2026-01-05 12:00:00Z", "unexpected 'Z' after the time"},
      {"2026-01-05  12:00", "expected HH:MM or HH:MM:SS after the date"},
      {"-", "expected -N followed by s, m, h or d"},
      {"-m", "expected -N followed by s, m, h or d"},
      {"-30", "expected -N followed by s, m, h or d"},
      {"-30mm", "expected -N followed by s, m, h or d"},
      {"-2w", "the unit 'w' is not s, m, h or d"},
      {"-1234567890d", "the number is too long"},
      {"--5m", "expected -N followed by s, m, h or d"},
  };
  for (const Refused& c : cases) {
    long long seconds = -12345;
    std::string error;
    EXPECT_FALSE(ctl::ParseTimeSpec(c.text, 1797924600, &seconds, &error)) << "'" << c.text << "'";
    EXPECT_EQ(c.error, error) << "'" << c.text << "'";
    EXPECT_EQ(-12345, seconds) << "'" << c.text << "' wrote a result";
  }
}

}  // namespace
