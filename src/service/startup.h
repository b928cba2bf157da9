// The start-up of what the workers need.
#ifndef LINEWARDEN_SERVICE_STARTUP_H
#define LINEWARDEN_SERVICE_STARTUP_H

#include "platform/win32.h"

// The start event's last line, after the banner; the tools find the
// service's last start by it.
#define START_SENTENCE "\r\nService started successfully."

// Starts Winsock, creates the command mailslot and configMutex, loads the
// parameters and writes the start event; false after it has written a
// start-failure event.
BOOL InitializeService(void);

#endif  // LINEWARDEN_SERVICE_STARTUP_H
