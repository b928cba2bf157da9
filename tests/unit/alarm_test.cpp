// The audible alarm on the timing double: tones and rests are recorded, not
// waited out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "config/shared_state.h"
#include "doubles/timing_double.h"
#include "platform/posix/testing.h"
#include "signals/alarm.h"
#include "support/call_gate.h"
#include "support/watched_thread.h"

namespace {

using lwtest::timing::Tone;

// The calls of the alarm in order: "B" for a tone of 1995 Hz and 1000 ms,
// "S" for a rest of 3000 ms; anything else is written out.
struct Trace {
  std::mutex lock;
  std::string calls;
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls += call;
  }
  std::string Get() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
};

class AlarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lwtest::timing::Reset();
    WriteWord(sharedState.alarmActive, 0);
    WriteWord(sharedState.alarmEnabled, 1);
    lwtest::timing::SetBeepHook([this](const Tone& t) {
      trace.Add(t.frequency == 1995 && t.duration == 1000
                    ? std::string("B")
                    : "<beep " + std::to_string(t.frequency) + "/" + std::to_string(t.duration) + ">");
    });
  }
  void TearDown() override { lwtest::timing::Reset(); }
  Trace trace;
};

std::string SleepName(DWORD ms) { return ms == 3000 ? "S" : "<sleep " + std::to_string(ms) + ">"; }

TEST_F(AlarmTest, OneCycleSoundsOnlyWhileActiveAndEnabled) {
  struct Case {
    int active;
    int enabled;
    const char* calls;
  };
  const Case cases[] = {{1, 1, "BS"}, {1, 0, "S"}, {0, 1, "S"}, {0, 0, "S"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "active " << c.active << ", enabled " << c.enabled);
    trace.calls.clear();
    lwtest::timing::SetSleepHook([this](DWORD ms) { trace.Add(SleepName(ms)); });
    WriteWord(sharedState.alarmActive, c.active);
    WriteWord(sharedState.alarmEnabled, c.enabled);
    AlarmCycle();
    EXPECT_EQ(trace.Get(), c.calls);
    EXPECT_EQ(ReadWord(sharedState.alarmActive), c.active) << "the alarm writes nothing";
    EXPECT_EQ(ReadWord(sharedState.alarmEnabled), c.enabled) << "the alarm writes nothing";
  }
}

// The real thread, with the flags changed from inside its rests as the
// monitor and the listener would change them: each change shows from the next
// cycle on. At its eighth rest the thread suspends itself, which ends the
// test's view of it.
TEST_F(AlarmTest, ThreadFollowsTheFlagsFromCycleToCycle) {
  static HANDLE self = nullptr;
  std::mutex lock;
  std::condition_variable done;
  bool stopped = false;
  int rests = 0;
  lwtest::timing::SetSleepHook([&](DWORD ms) {
    trace.Add(SleepName(ms));
    switch (++rests) {
      case 2: WriteWord(sharedState.alarmActive, 0); break;   // "RESET"
      case 3: WriteWord(sharedState.alarmActive, 1); break;   // the monitor finds a host down
      case 4: WriteWord(sharedState.alarmEnabled, 0); break;  // a reload turns Alarm off
      case 6: WriteWord(sharedState.alarmEnabled, 1); break;  // and on again
      case 8: {
        {
          // Told under the lock: once the test sees `stopped` it returns
          // and `done` is gone, so the notification may not come after.
          std::lock_guard<std::mutex> guard(lock);
          stopped = true;
          done.notify_all();
        }
        SuspendThread(self);  // parks here for good
        break;
      }
      default: break;
    }
  });
  WriteWord(sharedState.alarmActive, 1);
  self = CreateThread(nullptr, 0, AlarmThread, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(self, nullptr);
  ResumeThread(self);
  std::unique_lock<std::mutex> guard(lock);
  done.wait(guard, [&] { return stopped; });
  // Cycles 1 to 8: BS BS S BS S S BS BS.
  EXPECT_EQ(trace.Get(), "BSBSSBSSSBSBS");
}

// A pause suspends the alarm between two of its layer calls: here at the
// return from its second rest, just before the tone of its third cycle.
// While it is parked it starts no tone, though the alarm stays on; once
// resumed it sounds again from that cycle on.
TEST_F(AlarmTest, ASuspendedThreadStartsNoToneUntilResumed) {
  // The thread is held in its second rest until the test has suspended it,
  // and in its fourth one for good.
  // Outlives the test: the thread is still held at exit.
  static lwtest::CallGate* gate = new lwtest::CallGate(2, 4);
  lwtest::timing::SetSleepHook([this](DWORD ms) {
    trace.Add(SleepName(ms));
    gate->Pass();
  });
  auto rests = [] { return gate->Calls(); };
  WriteWord(sharedState.alarmActive, 1);

  HANDLE thread = CreateThread(nullptr, 0, AlarmThread, nullptr, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_TRUE(lwtest::WaitFor([&] { return rests() == 2; })) << "the second rest never came";
  ASSERT_EQ(trace.Get(), "BSBS");

  ASSERT_EQ(0u, SuspendThread(thread));
  gate->Release();
  // Parked on its way out of the rest; an alarm that ran on would sound
  // and reach its third rest instead.
  ASSERT_TRUE(lwtest::WaitFor([&] { return lw::testing::IsParked(thread) || rests() > 2; }));
  EXPECT_TRUE(lw::testing::IsParked(thread));
  EXPECT_EQ(trace.Get(), "BSBS");
  EXPECT_EQ(lwtest::timing::BeepCount(), 2u);

  ASSERT_EQ(1u, ResumeThread(thread));
  ASSERT_TRUE(lwtest::WaitFor([&] { return rests() == 4; })) << "the resumed alarm never rested";
  EXPECT_FALSE(lw::testing::IsParked(thread));
  EXPECT_EQ(trace.Get(), "BSBSBSBS");
  CloseHandle(thread);
}

}  // namespace
