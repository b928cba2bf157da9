// The timing double: a settable calendar clock, and Sleep and Beep recorded
// instead of waited out.
#ifndef LINEWARDEN_TESTS_DOUBLES_TIMING_DOUBLE_H
#define LINEWARDEN_TESTS_DOUBLES_TIMING_DOUBLE_H

#include <ctime>
#include <functional>
#include <vector>

#include "platform/win32.h"

namespace lwtest {
namespace timing {

struct Tone {
  DWORD frequency;
  DWORD duration;
};

// Back to the start: the clock at 1000000, nothing recorded, no hooks,
// Sleep leaves the clock alone and returns at once.
void Reset();

void SetClock(time_t now);
time_t Clock();
void AdvanceClock(time_t seconds);

// When set, every Sleep moves the clock on by its length (milliseconds are
// carried over, so a thousand Sleep(1) make one second).
void SetSleepAdvancesClock(bool advances);

// Every Sleep (and every Beep) also waits this long for real, so that a
// thread looping on Sleep does not spin while a test watches it.
void SetRealWaitMilliseconds(DWORD ms);

// Runs inside each Sleep, after it was recorded and before it returns.
void SetSleepHook(std::function<void(DWORD ms)> hook);
// Runs inside each Beep, after it was recorded and before it returns.
void SetBeepHook(std::function<void(const Tone&)> hook);

std::vector<DWORD> Sleeps();
std::vector<Tone> Beeps();
size_t SleepCount();
size_t BeepCount();

}  // namespace timing
}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_DOUBLES_TIMING_DOUBLE_H
