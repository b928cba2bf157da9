// The supervisor's bookkeeping of a service's failures, as the service
// manager of Windows keeps it, and the texts of the events it writes for
// them. Pure: the caller brings the time and the service's settings.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_RECOVERY_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_RECOVERY_H

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/service_manager_events.h"  // the events' source and ids
#include "platform/win32.h"

// A reset period of INFINITE never resets the count.
struct FailureHistory {
  DWORD count = 0;
  int64_t lastFailureMs = 0;  // on the caller's monotonic clock; meaningful once count > 0
};

struct RecoveryDecision {
  DWORD failures = 0;  // this failure's number, from 1
  bool restart = false;
  DWORD delayMs = 0;   // before the restart
};

// Counts a failure at `nowMs`: the count starts again from 0 when the last
// failure lies `resetPeriodSeconds` or more back. The action is the one at
// the count's place in the list, the last one for every failure beyond the
// list; only a restart acts, an empty list or SC_ACTION_NONE does nothing.
RecoveryDecision CountFailure(FailureHistory* history, int64_t nowMs, DWORD resetPeriodSeconds,
                              const std::vector<SC_ACTION>& actions);

// The event of the decision: its id and its text.
DWORD FailureEventId(const RecoveryDecision& decision);
std::string FailureEventText(const std::string& displayName, const RecoveryDecision& decision);

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_RECOVERY_H
