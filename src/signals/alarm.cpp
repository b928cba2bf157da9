// The audible alarm: sounds the speaker while a host is down.
#include "signals/alarm.h"

#include "config/shared_state.h"

// Both flags are read afresh, without a lock, in every cycle, so a change of
// either takes effect at the next one: within three seconds, or four while a
// tone plays. Beep returns when the tone has ended; whether it sounded is not
// looked at, so where no speaker can sound the cycle goes on in silence.
void AlarmCycle(void) {
  if (ReadWord(sharedState.alarmActive) != 0 && ReadWord(sharedState.alarmEnabled) != 0) {
    Beep(ALARM_TONE_HZ, ALARM_TONE_MS);
  }
  Sleep(ALARM_REST_MS);
}

// It never ends by itself but with the process; a pause suspends it with
// the other workers.
DWORD WINAPI AlarmThread(LPVOID parameter) {
  (void)parameter;
  for (;;) AlarmCycle();
}
