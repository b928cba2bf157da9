// The control handler: runs on the dispatcher's thread, one request at a
// time, and takes no lock. Only it writes currentState and paused.
#include "service/control_handler.h"

#include "config/shared_state.h"
#include "service/service_main.h"

// Suspends or resumes the workers that exist, in the one order that pause
// and continue use: monitor, alarm, listener. The results are not looked at.
static void ForEachWorker(DWORD(WINAPI* act)(HANDLE)) {
  if (sharedState.monitorThread != NULL) act(sharedState.monitorThread);
  if (sharedState.alarmThread != NULL) act(sharedState.alarmThread);
  if (sharedState.listenerThread != NULL) act(sharedState.listenerThread);
}

// Pause (toPaused 1) and continue (toPaused 0): carried out only while the
// workers run and are not yet where the control takes them; otherwise the
// handler's state is reported again and no thread is touched.
static void PauseOrContinue(int toPaused, DWORD pendingState, DWORD(WINAPI* act)(HANDLE),
                            DWORD finalState) {
  if (sharedState.workersRunning != 1 || sharedState.paused == toPaused) {
    ReportServiceStatus(sharedState.currentState, 0, 0, 0);
    return;
  }
  ReportServiceStatus(pendingState, 0, 1, 1000);
  sharedState.paused = toPaused;
  ForEachWorker(act);
  sharedState.currentState = finalState;
  ReportServiceStatus(finalState, 0, 0, 0);
}

// Stop starts the tear-down and leaves the stopped report to ServiceMain;
// pause and continue act only while the workers run and the state changes;
// shutdown is ignored; interrogate and every other code repeat the state.
// The pending reports are not looked at: a refused one has already started
// the stop, and the rest of the steps are carried out all the same.
void WINAPI ServiceControlHandler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      sharedState.currentState = SERVICE_STOP_PENDING;
      ReportServiceStatus(SERVICE_STOP_PENDING, 0, 1, 5000);
      SignalServiceStop();
      break;
    case SERVICE_CONTROL_PAUSE:
      PauseOrContinue(1, SERVICE_PAUSE_PENDING, SuspendThread, SERVICE_PAUSED);
      break;
    case SERVICE_CONTROL_CONTINUE:
      PauseOrContinue(0, SERVICE_CONTINUE_PENDING, ResumeThread, SERVICE_RUNNING);
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    default:  // interrogate, and any code the handler does not know
      ReportServiceStatus(sharedState.currentState, 0, 0, 0);
      break;
  }
}
