// The body of the service: the handler's registration, the start-pending
// steps, the start-up, the three workers, the wait for stopEvent and the
// stopped report; with the one status reporter and the guarded tear-down
// that the control handler shares.
#include "service/service_main.h"

#include "config/product.h"
#include "config/shared_state.h"
#include "monitor/sweep.h"
#include "service/control_handler.h"
#include "service/startup.h"
#include "signals/alarm.h"
#include "signals/listener.h"

// Every report but a start-pending one accepts stop, pause-continue and
// shutdown; the stopped report too.
#define ACCEPTED_CONTROLS \
  (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN)

// Fills the status record and hands it to the service manager. A report that
// the manager does not take is fatal: the stop starts at once. The refusal's
// error is what the caller finds as last error afterwards, whatever the
// tear-down in between did, so that the stopped report carries it.
BOOL ReportServiceStatus(DWORD state, DWORD win32ExitCode, DWORD checkPoint, DWORD waitHint) {
  SERVICE_STATUS status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : ACCEPTED_CONTROLS;
  status.dwWin32ExitCode = win32ExitCode;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  if (!SetServiceStatus(sharedState.statusHandle, &status)) {
    DWORD error = GetLastError();
    SignalServiceStop();
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// Marks the workers stopped and releases Winsock and the mailslot before it
// sets stopEvent, so ServiceMain, once woken, finds them released. Safe to
// call again: the second call releases nothing and sets the set event.
void SignalServiceStop(void) {
  sharedState.workersRunning = 0;
  ReleaseServiceResources();
  if (sharedState.stopEvent != NULL) SetEvent(sharedState.stopEvent);
}

// Each resource only while it is held, so that a release may run twice. The
// closed mailslot ends the listener's blocked read.
void ReleaseServiceResources(void) {
  if (sharedState.winsockStarted) {
    WSACleanup();
    sharedState.winsockStarted = 0;
  }
  HANDLE mailslot = ReadWord(sharedState.commandMailslot);
  if (mailslot != INVALID_HANDLE_VALUE) {
    CloseHandle(mailslot);
    WriteWord(sharedState.commandMailslot, INVALID_HANDLE_VALUE);
  }
}

// Starts one worker at once, with no argument, and stores its handle as
// soon as it exists; the thread id is not kept.
static BOOL StartWorker(HANDLE* handle, LPTHREAD_START_ROUTINE entry) {
  DWORD threadId;
  *handle = CreateThread(NULL, 0, entry, NULL, 0, &threadId);
  return *handle != NULL;
}

// Closes a worker's handle if it exists; the thread itself is neither told
// to stop nor waited for.
static void CloseWorker(HANDLE* handle) {
  if (*handle != NULL) {
    CloseHandle(*handle);
    *handle = NULL;
  }
}

// The exit sequence: stopEvent closed first (so no later SignalServiceStop
// touches a closed handle), the stopped report with the exit code unless
// the handler was never registered, the thread handles closed (the threads
// are neither told nor waited for), and whatever is still held released.
static void EndServiceMain(DWORD exitCode) {
  if (sharedState.stopEvent != NULL) {
    CloseHandle(sharedState.stopEvent);
    sharedState.stopEvent = NULL;
  }
  if (sharedState.statusHandle != 0) ReportServiceStatus(SERVICE_STOPPED, exitCode, 0, 0);
  CloseWorker(&sharedState.monitorThread);
  CloseWorker(&sharedState.alarmThread);
  CloseWorker(&sharedState.listenerThread);
  ReleaseServiceResources();
}

// Runs on the thread the dispatcher made for it; the control handler runs
// meanwhile on the dispatcher's. Every failed step ends the service with the
// last Win32 error taken right after that step. The start parameters are
// not read.
void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
  (void)argc;
  (void)argv;

  sharedState.statusHandle = RegisterServiceCtrlHandlerA(serviceName, ServiceControlHandler);
  if (sharedState.statusHandle == 0) {
    EndServiceMain(GetLastError());
    return;
  }
  if (!ReportServiceStatus(SERVICE_START_PENDING, 0, 1, 5000)) {
    EndServiceMain(GetLastError());
    return;
  }
  sharedState.stopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (sharedState.stopEvent == NULL) {
    EndServiceMain(GetLastError());
    return;
  }
  if (!ReportServiceStatus(SERVICE_START_PENDING, 0, 2, 1000) ||
      !ReportServiceStatus(SERVICE_START_PENDING, 0, 3, 5000)) {
    EndServiceMain(GetLastError());
    return;
  }
  if (!InitializeService()) {
    EndServiceMain(GetLastError());
    return;
  }

  // Monitor, listener, alarm; a failed creation makes no further thread and
  // leaves the threads made before it running.
  if (!StartWorker(&sharedState.monitorThread, MonitorThread) ||
      !StartWorker(&sharedState.listenerThread, CommandListenerThread) ||
      !StartWorker(&sharedState.alarmThread, AlarmThread)) {
    EndServiceMain(GetLastError());
    return;
  }
  sharedState.workersRunning = 1;

  if (!ReportServiceStatus(SERVICE_RUNNING, 0, 0, 0)) {
    EndServiceMain(GetLastError());
    return;
  }
  WaitForSingleObject(sharedState.stopEvent, INFINITE);
  EndServiceMain(0);
}
