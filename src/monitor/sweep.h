// The monitor: sweeps of the host table, the outage bookkeeping, the pause.
#ifndef LINEWARDEN_MONITOR_SWEEP_H
#define LINEWARDEN_MONITOR_SWEEP_H

#include "monitor/duration.h"
#include "monitor/probe.h"
#include "platform/win32.h"

// The restoration event's text: the fixed words, a duration text and a
// success sentence come to about 250 characters.
#define RESTORATION_TEXT_SIZE 512

// The restoration event's text around the outage's length; the successful
// probe's sentence follows it. The tools read the length back between them.
#define RESTORATION_LEAD "Connection restored after previous failure.  The connection was down for "
#define RESTORATION_TAIL ".\r\n\r\n"

// The monitor thread's own texts, reused for every slot of every sweep.
struct MonitorTexts {
  char probeText[PROBE_TEXT_SIZE];
  char durationText[DURATION_TEXT_SIZE];
  char restorationText[RESTORATION_TEXT_SIZE];
};

// The worker thread: sweeps and pauses without end; never returns.
DWORD WINAPI MonitorThread(LPVOID parameter);

// One sweep, holding configMutex from its start to its end: probes every
// named slot in table order, writes the outage, restoration and first-success
// events, and sets or clears alarmActive. A restart request seen after a
// probe ends the sweep there and discards that probe's result.
void RunSweep(MonitorTexts* texts);

// The pause after a sweep: refreshDelaySeconds one-second steps, ended early
// by a restart request. No pause at all while refreshDelaySeconds is 0 or
// less.
void PauseBetweenSweeps(void);

// One step of the pause; *stepCount starts at 0. Returns 0 when the pause
// has ended (a restart request before the step, or the count reached
// refreshDelaySeconds after its one-second sleep), else 1.
int PauseStep(int32_t* stepCount);

#endif  // LINEWARDEN_MONITOR_SWEEP_H
