// The service manager's own events in the System log, under the source
// "Service Control Manager", with the ids, qualifiers and texts that the
// service manager of Windows writes.
#ifndef LINEWARDEN_PLATFORM_POSIX_SERVICE_EVENTS_H
#define LINEWARDEN_PLATFORM_POSIX_SERVICE_EVENTS_H

#include <string>

#include "platform/posix/layer.h"
#include "platform/service_manager_events.h"

namespace lw {
namespace scm {

// Registers the source under EventLog\System, as an installer registers its
// own, unless it is registered already.
void RegisterManagerSource();

// The display name that the manager's events give the service: its
// DisplayName, or its name where it has none.
std::string DisplayNameOf(const std::string& name);

// Writes the 7036 event (kEventStateChange) for a service that has entered
// `state`, one of the three that end a change (running, paused, stopped); other
// states write nothing. A failed write passes without a word, as the
// manager's own bookkeeping never stops a service.
void WriteStateChangeEvent(const std::string& displayName, DWORD state);

}  // namespace scm
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_SERVICE_EVENTS_H
