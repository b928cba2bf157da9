// Sleep, Beep and the calendar clock.
#include <cerrno>
#include <ctime>

#include "platform/posix/layer.h"

namespace {

void SleepMilliseconds(DWORD ms) {
  struct timespec left;
  left.tv_sec = ms / 1000;
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Sleep(INFINITE) sleeps for good, as on Windows.
void WINAPI Sleep(DWORD milliseconds) {
  lw::LayerCall call;
  if (milliseconds == INFINITE) {
    for (;;) SleepMilliseconds(3600u * 1000u);
  }
  SleepMilliseconds(milliseconds);
}

// Where no speaker can sound, the call waits the tone's length in silence,
// so callers keep their rhythm.
BOOL WINAPI Beep(DWORD frequency, DWORD duration) {
  lw::LayerCall call;
  (void)frequency;
  SleepMilliseconds(duration);
  return TRUE;
}

time_t CalendarTime(void) { return time(nullptr); }
