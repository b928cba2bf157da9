// The scm double: the service process's side of the service manager
// (StartServiceCtrlDispatcherA, RegisterServiceCtrlHandlerA,
// SetServiceStatus) without a manager. The test starts the service, which
// runs ServiceMain on a thread of its own while a dispatcher thread runs the
// handler for every control the test sends. Every status report is
// recorded; chosen reports are refused; the handler's registration can fail.
#ifndef LINEWARDEN_TESTS_DOUBLES_SCM_DOUBLE_H
#define LINEWARDEN_TESTS_DOUBLES_SCM_DOUBLE_H

#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace lwtest {
namespace scm {

// One SetServiceStatus call, as it was made.
struct Report {
  SERVICE_STATUS status;
  bool refused;  // SetServiceStatus returned FALSE for it
};

// Back to the start: nothing runs, nothing recorded, nothing refused, the
// registration and the dispatcher succeed. Call it only while no service of
// an earlier Start still runs (after WaitForDispatcher).
void Reset();

// SetServiceStatus refuses the report with this index (0 is the first report
// of the run) or every report of this state, with `error` as last error.
void RefuseReport(size_t index, DWORD error = ERROR_INVALID_DATA);
void RefuseState(DWORD state, DWORD error = ERROR_INVALID_DATA);

// Runs inside every SetServiceStatus, on the reporting thread, before the
// report is recorded and without the double's lock: a test may hold a
// report back here. Empty: none.
void SetReportHook(std::function<void(const SERVICE_STATUS&)> hook);

// RegisterServiceCtrlHandlerA fails with this last error (0: it succeeds).
void FailRegistration(DWORD error);
// StartServiceCtrlDispatcherA fails at once with this last error (0: it runs).
void FailDispatcher(DWORD error);

// Starts a dispatcher thread that calls StartServiceCtrlDispatcherA with the
// table {name, main}; the dispatcher runs `main` on a thread of its own.
void Start(LPSERVICE_MAIN_FUNCTIONA main, const char* name);
// Waits for the dispatcher to return and gives its result.
BOOL WaitForDispatcher();

// Runs the registered handler with the control on the dispatcher's thread
// and returns once it has returned; false when no handler is registered or
// the dispatcher has returned.
bool SendControl(DWORD control);

// Waits until at least `count` reports have been made; false if that does
// not happen within the double's generous bound (10 s), which only a broken
// service misses.
bool WaitForReports(size_t count);
// Waits for ServiceMain to return, within the same bound.
bool WaitForMainReturn();

std::vector<Report> Reports();
// The name and handler of the last registration (empty / null: none).
std::string RegisteredName();
LPHANDLER_FUNCTION RegisteredHandler();
// Whether ServiceMain ran on a thread other than the dispatcher's, and every
// handler call on the dispatcher's.
bool MainRanOnItsOwnThread();
bool HandlerRanOnDispatcherThread();

}  // namespace scm
}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_DOUBLES_SCM_DOUBLE_H
