// The control handler: stop, pause, continue, interrogate, shutdown.
#ifndef LINEWARDEN_SERVICE_CONTROL_HANDLER_H
#define LINEWARDEN_SERVICE_CONTROL_HANDLER_H

#include "platform/win32.h"

void WINAPI ServiceControlHandler(DWORD control);

#endif  // LINEWARDEN_SERVICE_CONTROL_HANDLER_H
