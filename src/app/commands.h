// The console commands of the executable.
#ifndef LINEWARDEN_APP_COMMANDS_H
#define LINEWARDEN_APP_COMMANDS_H

#include "platform/win32.h"

// "install": creates the service, registers its event source, writes the
// default parameters and starts it.
void InstallService(void);
// "remove": stops the service if it runs and deletes it.
void RemoveService(void);

// A REG_SZ value without its terminating NUL.
void WriteRegistryString(HKEY root, LPCSTR subKey, LPCSTR valueName, LPCSTR text);
// A REG_MULTI_SZ value: NUL-terminated strings ended by one more NUL.
void WriteRegistryMultiString(HKEY root, LPCSTR subKey, LPCSTR valueName, LPCSTR list);

#endif  // LINEWARDEN_APP_COMMANDS_H
