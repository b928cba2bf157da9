// The fatal-error exit of the console commands.
#ifndef LINEWARDEN_APP_FATAL_H
#define LINEWARDEN_APP_FATAL_H

#include "platform/win32.h"

// Prints "Fatal Error:  " and the system's text for the thread's last error,
// then ends the process with that error as its exit code. Handles still open
// are left to the end of the process.
__attribute__((noreturn)) void FatalErrorExit(void);

#endif  // LINEWARDEN_APP_FATAL_H
