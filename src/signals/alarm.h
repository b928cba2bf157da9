// The audible alarm.
#ifndef LINEWARDEN_SIGNALS_ALARM_H
#define LINEWARDEN_SIGNALS_ALARM_H

#include "platform/win32.h"

// The worker thread; never returns.
DWORD WINAPI AlarmThread(LPVOID parameter);

#endif  // LINEWARDEN_SIGNALS_ALARM_H
