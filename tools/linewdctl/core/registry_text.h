// The registry's value types and data as reg.exe writes them, for `reg`
// and `status`.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_REGISTRY_TEXT_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_REGISTRY_TEXT_H

#include <string>
#include <vector>

#include "platform/win32.h"

namespace ctl {

// "REG_SZ", ...; 0x-hex for a type without a name.
std::string RegistryTypeName(DWORD type);

// The type of a name, in any case; false for a name that is not a type.
bool ParseRegistryType(const std::string& name, DWORD* type);

// The data as reg query shows it: strings up to their NUL, the entries of a
// multi-string with "\0" between them (all of them, up to the terminating
// NULs), numbers in hex, anything else as hex bytes.
std::string RegistryDataText(DWORD type, const std::vector<BYTE>& data);

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_REGISTRY_TEXT_H
