// The monitor: sweeps of the host table, the outage bookkeeping, the pause.
#ifndef LINEWARDEN_MONITOR_SWEEP_H
#define LINEWARDEN_MONITOR_SWEEP_H

#include "platform/win32.h"

// The worker thread; never returns.
DWORD WINAPI MonitorThread(LPVOID parameter);

#endif  // LINEWARDEN_MONITOR_SWEEP_H
