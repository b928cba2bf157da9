// The control handler: runs on the dispatcher's thread, one request at a
// time, and takes no lock. Only it writes currentState and paused.
#include "service/control_handler.h"

#include "config/shared_state.h"
#include "service/service_main.h"

// The workers in the one order that pause and continue use.
static void SuspendWorkers(void) {
  if (sharedState.monitorThread != NULL) SuspendThread(sharedState.monitorThread);
  if (sharedState.alarmThread != NULL) SuspendThread(sharedState.alarmThread);
  if (sharedState.listenerThread != NULL) SuspendThread(sharedState.listenerThread);
}

static void ResumeWorkers(void) {
  if (sharedState.monitorThread != NULL) ResumeThread(sharedState.monitorThread);
  if (sharedState.alarmThread != NULL) ResumeThread(sharedState.alarmThread);
  if (sharedState.listenerThread != NULL) ResumeThread(sharedState.listenerThread);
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
      if (sharedState.workersRunning == 1 && sharedState.paused == 0) {
        ReportServiceStatus(SERVICE_PAUSE_PENDING, 0, 1, 1000);
        sharedState.paused = 1;
        SuspendWorkers();
        sharedState.currentState = SERVICE_PAUSED;
        ReportServiceStatus(SERVICE_PAUSED, 0, 0, 0);
      } else {
        ReportServiceStatus(sharedState.currentState, 0, 0, 0);
      }
      break;
    case SERVICE_CONTROL_CONTINUE:
      if (sharedState.workersRunning == 1 && sharedState.paused == 1) {
        ReportServiceStatus(SERVICE_CONTINUE_PENDING, 0, 1, 1000);
        sharedState.paused = 0;
        ResumeWorkers();
        sharedState.currentState = SERVICE_RUNNING;
        ReportServiceStatus(SERVICE_RUNNING, 0, 0, 0);
      } else {
        ReportServiceStatus(sharedState.currentState, 0, 0, 0);
      }
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    default:  // interrogate, and any code the handler does not know
      ReportServiceStatus(sharedState.currentState, 0, 0, 0);
      break;
  }
}
