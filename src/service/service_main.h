// The service's main function, its status reports and its tear-down.
#ifndef LINEWARDEN_SERVICE_SERVICE_MAIN_H
#define LINEWARDEN_SERVICE_SERVICE_MAIN_H

#include "platform/win32.h"

void WINAPI ServiceMain(DWORD argc, LPSTR* argv);

// The only way a status reaches the service manager; a refused report starts
// the stop (SignalServiceStop) and gives false.
BOOL ReportServiceStatus(DWORD state, DWORD win32ExitCode, DWORD checkPoint, DWORD waitHint);

// Marks the workers stopped, releases Winsock and the mailslot, sets stopEvent.
void SignalServiceStop(void);

// Releases Winsock and the command mailslot, each only while it is held.
void ReleaseServiceResources(void);

#endif  // LINEWARDEN_SERVICE_SERVICE_MAIN_H
