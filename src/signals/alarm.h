// The audible alarm.
#ifndef LINEWARDEN_SIGNALS_ALARM_H
#define LINEWARDEN_SIGNALS_ALARM_H

#include "platform/win32.h"

// The tone and the rest between two tones: while the alarm is on, a tone of
// one second starts every four seconds.
#define ALARM_TONE_HZ 1995
#define ALARM_TONE_MS 1000
#define ALARM_REST_MS 3000

// One cycle of the alarm: a tone while alarmActive and alarmEnabled are both
// set, then the rest.
void AlarmCycle(void);

// The worker thread; never returns.
DWORD WINAPI AlarmThread(LPVOID parameter);

#endif  // LINEWARDEN_SIGNALS_ALARM_H
