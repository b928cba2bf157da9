// The monitor thread: the system's main job. Each sweep probes every
// configured host once, keeps each slot's outage bookkeeping and reports the
// changes to the event log; between sweeps it pauses in one-second steps
// that a command from the mailslot can cut short.
//
// A slot's state lives in its two fields:
//   pending  downSince 0, firstSuccessPending 1: loaded, no success reported
//   up       downSince 0, firstSuccessPending 0: answering, nothing to report
//   down     downSince the time of the outage's first failed probe
// One failed probe opens an outage, one successful probe closes it; there is
// no retry and no threshold.
#include "monitor/sweep.h"

#include <stdio.h>

#include "config/shared_state.h"
#include "config/text.h"
#include "eventlog/event_sink.h"

// A successful probe of a named slot, whose sentence is in texts->probeText.
static void HandleSuccess(HostSlot* host, MonitorTexts* texts) {
  if (host->downSince != 0) {
    FormatOutageDuration(host->downSince, texts->durationText);
    // The outage's length, an empty line, then the successful probe's
    // sentence.
    snprintf(texts->restorationText, sizeof texts->restorationText,
             RESTORATION_LEAD "%s" RESTORATION_TAIL, texts->durationText);
    AppendText(texts->restorationText, sizeof texts->restorationText, texts->probeText);
    WriteServiceEvent(EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION, texts->restorationText);
    host->downSince = 0;
    host->firstSuccessPending = 0;
  } else if (host->firstSuccessPending == 1 && sharedState.logSuccessMsgs == 1) {
    WriteServiceEvent(EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION, texts->probeText);
    host->firstSuccessPending = 0;
  }
}

// A failed probe: the first of an outage stamps downSince (after the probe's
// wait, so the outage is timed from when it was seen) and is reported; the
// later ones of the same outage say nothing.
static void HandleFailure(HostSlot* host, MonitorTexts* texts) {
  if (host->downSince == 0) {
    host->downSince = CalendarTime();
    WriteServiceEvent(EVENTLOG_ERROR_TYPE, MSG_ERROR, texts->probeText);
  }
}

// configMutex is held for the whole sweep, across every probe and event
// write, so that a reload never changes the table or the settings under it:
// LoadParameters waits for the sweep's end. The restart request is cleared
// only once the mutex is held, so a request made before the sweep began is
// met by this sweep, and one made during a probe ends it after that probe.
// An early end never sets the alarm (the sweep saw too little to say), but
// clears it when no failure had been seen and manualReset is off.
void RunSweep(MonitorTexts* texts) {
  int anyFailure = 0;
  int slot;

  WaitForSingleObject(sharedState.configMutex, INFINITE);
  WriteWord(sharedState.sweepRestartRequested, 0);

  for (slot = 0; slot < HOST_TABLE_SIZE; ++slot) {
    HostSlot* host = &sharedState.hosts[slot];
    int result;
    if (host->name[0] == '\0') continue;  // an empty slot; later ones still count
    result = ProbeHost(host->name, texts->probeText);
    if (ReadWord(sharedState.sweepRestartRequested) != 0) break;  // result discarded
    if (result == 1) {
      HandleSuccess(host, texts);
    } else {
      anyFailure = 1;
      HandleFailure(host, texts);
    }
  }

  if (anyFailure) {
    if (ReadWord(sharedState.sweepRestartRequested) == 0) WriteWord(sharedState.alarmActive, 1);
  } else if (sharedState.manualReset == 0) {
    WriteWord(sharedState.alarmActive, 0);
  }

  ReleaseMutex(sharedState.configMutex);
}

// Both words are read afresh at every step, outside the mutex, so a restart
// request is noticed within a second and a reload's new delay counts at once.
int PauseStep(int32_t* stepCount) {
  if (ReadWord(sharedState.sweepRestartRequested) != 0) return 0;
  *stepCount += 1;
  Sleep(1000);
  if (*stepCount >= ReadWord(sharedState.refreshDelaySeconds)) return 0;
  return 1;
}

void PauseBetweenSweeps(void) {
  int32_t stepCount = 0;
  if (ReadWord(sharedState.refreshDelaySeconds) <= 0) return;
  while (PauseStep(&stepCount)) {
  }
}

// The texts live on this thread's stack for its whole life; a sweep
// allocates nothing. The thread has no stop path: it ends with the process.
DWORD WINAPI MonitorThread(LPVOID parameter) {
  MonitorTexts texts;
  (void)parameter;
  for (;;) {
    RunSweep(&texts);
    PauseBetweenSweeps();
  }
}
