#include "doubles/timing_double.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/posix/layer.h"

namespace lwtest {
namespace timing {
namespace {

struct State {
  std::mutex lock;
  time_t clock = 1000000;
  DWORD carriedMs = 0;
  bool sleepAdvances = false;
  DWORD realWaitMs = 0;
  std::function<void(DWORD)> sleepHook;
  std::function<void(const Tone&)> beepHook;
  std::vector<DWORD> sleeps;
  std::vector<Tone> beeps;
};

// Never destroyed: worker threads of a test may still sleep at exit.
State& S() {
  static State* state = new State;
  return *state;
}

void RealWait(DWORD ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void Reset() {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  s.clock = 1000000;
  s.carriedMs = 0;
  s.sleepAdvances = false;
  s.realWaitMs = 0;
  s.sleepHook = nullptr;
  s.beepHook = nullptr;
  s.sleeps.clear();
  s.beeps.clear();
}

void SetClock(time_t now) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().clock = now;
}

time_t Clock() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().clock;
}

void AdvanceClock(time_t seconds) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().clock += seconds;
}

void SetSleepAdvancesClock(bool advances) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().sleepAdvances = advances;
}

void SetRealWaitMilliseconds(DWORD ms) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().realWaitMs = ms;
}

void SetSleepHook(std::function<void(DWORD)> hook) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().sleepHook = std::move(hook);
}

void SetBeepHook(std::function<void(const Tone&)> hook) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().beepHook = std::move(hook);
}

std::vector<DWORD> Sleeps() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().sleeps;
}

std::vector<Tone> Beeps() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().beeps;
}

size_t SleepCount() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().sleeps.size();
}

size_t BeepCount() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().beeps.size();
}

}  // namespace timing
}  // namespace lwtest

using lwtest::timing::S;

// Like the real family, the double is a layer call: a suspended thread parks
// on entry and on return.
void WINAPI Sleep(DWORD milliseconds) {
  lw::LayerCall call;
  std::function<void(DWORD)> hook;
  DWORD wait;
  {
    auto& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.sleeps.push_back(milliseconds);
    if (s.sleepAdvances) {
      s.carriedMs += milliseconds;
      s.clock += s.carriedMs / 1000;
      s.carriedMs %= 1000;
    }
    hook = s.sleepHook;
    wait = s.realWaitMs;
  }
  lwtest::timing::RealWait(wait);
  if (hook) hook(milliseconds);
}

BOOL WINAPI Beep(DWORD frequency, DWORD duration) {
  lw::LayerCall call;
  lwtest::timing::Tone tone{frequency, duration};
  std::function<void(const lwtest::timing::Tone&)> hook;
  DWORD wait;
  {
    auto& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.beeps.push_back(tone);
    hook = s.beepHook;
    wait = s.realWaitMs;
  }
  lwtest::timing::RealWait(wait);
  if (hook) hook(tone);
  return TRUE;
}

time_t CalendarTime(void) {
  lw::LayerCall call;
  return lwtest::timing::Clock();
}
