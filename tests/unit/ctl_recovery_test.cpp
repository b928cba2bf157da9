// The supervisor's count of a service's failures and the events it writes
// for them, on times that the test gives.
#include <gtest/gtest.h>

#include <vector>

#include "core/recovery.h"

namespace {

const SC_ACTION kRestart5s = {SC_ACTION_RESTART, 5000};
const SC_ACTION kRestart60s = {SC_ACTION_RESTART, 60000};
const SC_ACTION kNone = {SC_ACTION_NONE, 0};

struct Failure {
  int64_t atMs;
  DWORD failures;  // the number it gets
  bool restart;
  DWORD delayMs;
};

struct Case {
  const char* what;
  DWORD resetSeconds;
  std::vector<SC_ACTION> actions;
  std::vector<Failure> failures;
};

TEST(RecoveryTest, FailuresCountWithinTheResetPeriodAndPickTheirAction) {
  const Case cases[] = {
      {"each failure its own action, the last one for all after",
       86400,
       {kRestart5s, kRestart60s},
       {{0, 1, true, 5000}, {10000, 2, true, 60000}, {20000, 3, true, 60000}}},
      {"the count starts again once a reset period has passed without failure",
       10,
       {kRestart5s, kRestart60s},
       {{0, 1, true, 5000}, {9999, 2, true, 60000}, {19999, 1, true, 5000},
        {29998, 2, true, 60000}}},
      {"a reset period of 0 makes every failure the first", 0, {kRestart5s, kRestart60s},
       {{0, 1, true, 5000}, {1, 1, true, 5000}}},
      {"an infinite reset period never resets", INFINITE, {kRestart5s, kRestart60s},
       {{0, 1, true, 5000}, {int64_t{1} << 40, 2, true, 60000}}},
      {"no actions: counted, nothing done", 86400, {}, {{0, 1, false, 0}, {5, 2, false, 0}}},
      {"a none action does nothing, its delay neither", 86400, {kRestart5s, kNone},
       {{0, 1, true, 5000}, {5, 2, false, 0}, {6, 3, false, 0}}},
  };
  for (const Case& c : cases) {
    FailureHistory history;
    for (const Failure& f : c.failures) {
      RecoveryDecision d = CountFailure(&history, f.atMs, c.resetSeconds, c.actions);
      EXPECT_EQ(d.failures, f.failures) << c.what << " at " << f.atMs;
      EXPECT_EQ(d.restart, f.restart) << c.what << " at " << f.atMs;
      EXPECT_EQ(d.delayMs, f.delayMs) << c.what << " at " << f.atMs;
    }
  }
}

TEST(RecoveryTest, EventsAre7034Or7031WithTheManagersTexts) {
  RecoveryDecision none;
  none.failures = 3;
  EXPECT_EQ(FailureEventId(none), 0xC0001B7Au);
  EXPECT_EQ(FailureEventText("Linewarden", none),
            "The Linewarden service terminated unexpectedly.  It has done this 3 time(s).");
  RecoveryDecision restart;
  restart.failures = 1;
  restart.restart = true;
  restart.delayMs = 5000;
  EXPECT_EQ(FailureEventId(restart), 0xC0001B77u);
  EXPECT_EQ(FailureEventText("Linewarden", restart),
            "The Linewarden service terminated unexpectedly.  It has done this 1 time(s).  The "
            "following corrective action will be taken in 5000 milliseconds: Restart the "
            "service.");
}

}  // namespace
