// The machine root's name, which the Linux layer publishes for the tools:
// status shows which root it read, and a refused access names the root and
// its owner. Neither call makes, opens or checks the root; what it holds is
// reached only through the Win32 calls.
#ifndef LINEWARDEN_PLATFORM_MACHINE_ROOT_NAME_H
#define LINEWARDEN_PLATFORM_MACHINE_ROOT_NAME_H

#include <string>

#include "platform/win32.h"

namespace lw {

// The system's own machine root, the one the service runs on.
constexpr char kSystemRootPath[] = "/var/lib/linewarden";

// LINEWARDEN_ROOT if it is set; otherwise /var/lib/linewarden for root and
// ${XDG_STATE_HOME:-$HOME/.local/state}/linewarden for anyone else. A
// LINEWARDEN_ROOT that is set but empty, or relative, is an error
// (ERROR_INVALID_PARAMETER), never a fallback to another root. Read afresh
// at every call (the tests move it between cases).
DWORD MachineRootName(std::string* name);

// The root's name, as MachineRootName gives it, and the uid of the folder
// found under it. ERROR_PATH_NOT_FOUND (with *name set) where there is no
// such folder.
DWORD MachineRootOwner(std::string* name, unsigned long* uid);

}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_MACHINE_ROOT_NAME_H
