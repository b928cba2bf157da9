// What the sc command shares with the supervisor (scm) and status: the
// services as the service manager lists them, a running service's process,
// their recovery actions, and the start of the automatic-start services.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_COMMANDS_SC_H
#define LINEWARDEN_TOOLS_LINEWDCTL_COMMANDS_SC_H

#include <string>
#include <vector>

#include "platform/win32.h"

struct ServiceEntry {
  std::string name;
  std::string display;
  SERVICE_STATUS status;
};

// Every installed service, through EnumServicesStatusA on `manager` (which
// needs SC_MANAGER_ENUMERATE_SERVICE). ERROR_SUCCESS or the Win32 error.
DWORD ListServices(SC_HANDLE manager, std::vector<ServiceEntry>* out);

// The service's reset period (seconds) and failure actions, through
// QueryServiceConfig2A. ERROR_SUCCESS or the Win32 error.
DWORD ReadFailureActions(SC_HANDLE service, DWORD* resetPeriod, std::vector<SC_ACTION>* out);

// sc's form of an action list, TYPE/MS[/TYPE/MS...] with TYPE restart, run,
// reboot or empty (none); the empty text is no action at all.
bool ParseFailureActions(const std::string& text, std::vector<SC_ACTION>* out);

// What `sc boot` does; the command's exit code.
int BootServices();

namespace ctl {

// The process id of the running service, as QueryServiceStatusEx gives it;
// 0 when there is none.
unsigned long ServicePid(const char* name);

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_COMMANDS_SC_H
