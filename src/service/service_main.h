// The service's main function, status reporting and tear-down.
#ifndef LINEWARDEN_SERVICE_SERVICE_MAIN_H
#define LINEWARDEN_SERVICE_SERVICE_MAIN_H

#include "platform/win32.h"

void WINAPI ServiceMain(DWORD argc, LPSTR* argv);

#endif  // LINEWARDEN_SERVICE_SERVICE_MAIN_H
