// The reader of the service's parameter key.
#ifndef LINEWARDEN_CONFIG_PARAMETERS_H
#define LINEWARDEN_CONFIG_PARAMETERS_H

#include "platform/win32.h"

// HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\Linewarden\Parameters
extern const char parameterKey[];

// Reads the six parameters into sharedState under configMutex. Never fails:
// what cannot be read takes its default.
void LoadParameters(void);

// The host list's text, entries separated by one LF, into a destination of
// at least 8132 bytes; the default text where the value cannot be read.
void ReadTextParameter(HKEY root, LPCSTR keyPath, LPCSTR valueName, char* destination,
                       const char* defaultText);

// A switch word; `defaultValue` is 0 or 1, and so is the result.
int ReadBooleanParameter(HKEY root, LPCSTR keyPath, LPCSTR valueName, int defaultValue);

#endif  // LINEWARDEN_CONFIG_PARAMETERS_H
