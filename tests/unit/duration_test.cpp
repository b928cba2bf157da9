// FormatOutageDuration on the timing double's calendar clock.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "doubles/timing_double.h"
#include "monitor/duration.h"

namespace {

struct Case {
  long long elapsed;
  const char* text;
};

class DurationTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { lwtest::timing::Reset(); }
};

TEST_P(DurationTest, TellsTheTimeSinceDownSince) {
  const time_t downSince = 1700000000;
  lwtest::timing::SetClock(downSince + static_cast<time_t>(GetParam().elapsed));
  char text[DURATION_TEXT_SIZE + 8];
  memset(text, 'x', sizeof text);
  FormatOutageDuration(downSince, text);
  EXPECT_STREQ(GetParam().text, text);
  for (size_t i = DURATION_TEXT_SIZE; i < sizeof text; ++i) {
    EXPECT_EQ('x', text[i]) << "written past the 80 characters at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, DurationTest,
    ::testing::Values(Case{0, "less than 1 second"}, Case{1, "1 second"}, Case{59, "59 seconds"},
                      Case{60, "1 minute, 0 seconds"}, Case{61, "1 minute, 1 second"},
                      Case{125, "2 minutes, 5 seconds"}, Case{3600, "1 hour, 0 seconds"},
                      Case{3725, "1 hour, 2 minutes, 5 seconds"}, Case{7203, "2 hours, 3 seconds"},
                      Case{90061, "25 hours, 1 minute, 1 second"},
                      // The longest outage a signed 32-bit count of seconds holds.
                      Case{2147483647LL, "596523 hours, 14 minutes, 7 seconds"},
                      // The clock was set back while the host was down.
                      Case{-5, "an unknown time (the clock was set back during the outage)"},
                      Case{-90061, "an unknown time (the clock was set back during the outage)"}));

// The text is read from the clock at the moment of the call.
TEST(DurationClock, ReadsTheClockAtTheCall) {
  lwtest::timing::Reset();
  lwtest::timing::SetClock(5000);
  char text[DURATION_TEXT_SIZE];
  FormatOutageDuration(5000 - 3601, text);
  EXPECT_STREQ("1 hour, 1 second", text);
  lwtest::timing::AdvanceClock(59);
  FormatOutageDuration(5000 - 3601, text);
  EXPECT_STREQ("1 hour, 1 minute, 0 seconds", text);
}

}  // namespace
