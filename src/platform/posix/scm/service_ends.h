// The ends of service processes. No process of the manager waits on a
// service's process, so its end is found afterwards, by whoever next finds
// its liveness lock free while its status file still holds a state other
// than stopped: the supervisor in its look, or a start of the service,
// which would otherwise write over that evidence. Whoever takes the lock
// exclusively notes the end and marks the status stopped, so an end is
// noted once, however many look at once, and however long after the end.
//
// A process that ended while its stop was pending has done what it was
// asked: it is recorded as stopped (7036) and no more. Any other end is a
// failure, kept in run/<stem>.ends until the supervisor takes it to write
// its 7034 or 7031 and apply the failure actions; the list is bounded, as
// nothing empties it while no supervisor runs.
#ifndef LINEWARDEN_PLATFORM_POSIX_SERVICE_ENDS_H
#define LINEWARDEN_PLATFORM_POSIX_SERVICE_ENDS_H

#include <string>
#include <vector>

#include "platform/posix/layer.h"

namespace lw {
namespace scm {

// At most this many failures wait for a supervisor; later ones are noted
// in the status (stopped, ERROR_PROCESS_ABORTED) but not kept.
constexpr size_t kMaxKeptFailures = 1024;

// Notes the end of the service's last process, if it has one that nobody
// has noted yet. The caller holds the service's liveness lock exclusively,
// so that the process has ended and no start can begin meanwhile.
void NoteProcessEnd(const std::string& root, const std::string& name);

// The same for a caller who does not hold the lock: the lock is taken for
// the moment of the note, and nothing is done while anyone else holds it
// (the service's process, or a start).
void NoticeProcessEnd(const std::string& root, const std::string& name);

// The process ids of the failures kept for the service, oldest first; the
// list is then empty, so that each failure goes to one caller alone.
std::vector<DWORD> TakeFailures(const std::string& root, const std::string& name);

}  // namespace scm
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_SERVICE_ENDS_H
