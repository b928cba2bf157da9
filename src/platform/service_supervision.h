// What the service manager on Linux tells its supervisor (linewdctl scm)
// beyond the Win32 calls. On Windows the manager itself waits on every
// service process and writes 7034 or 7031 the moment one ends without its
// stopped report; here no process of the manager lives as long as the
// services, so each such end is noted by whoever finds it first (the
// supervisor's look, or a start that would write over the evidence) and
// kept until the supervisor takes it, whenever that is.
#ifndef LINEWARDEN_PLATFORM_SERVICE_SUPERVISION_H
#define LINEWARDEN_PLATFORM_SERVICE_SUPERVISION_H

#include <vector>

#include "platform/win32.h"

namespace lw {
namespace scm {

// The process ids of the service's processes that ended without their
// stopped report and that no caller has taken yet, oldest first (0 for a
// process that ended before its first report). Each goes to one caller
// alone, in whichever process it runs. A process that ended while its stop
// was pending is none of them: the manager records it as stopped (7036).
// Needs SERVICE_QUERY_STATUS and write access to the machine root
// (ERROR_ACCESS_DENIED). ERROR_SUCCESS or the Win32 error; the last error
// is left as it was.
DWORD TakeServiceFailures(SC_HANDLE service, std::vector<DWORD>* pids);

}  // namespace scm
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_SERVICE_SUPERVISION_H
