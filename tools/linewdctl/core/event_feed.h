// The event log fed to the availability timeline: read in pages of a
// bounded size, so that a log of millions of events is never held whole.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_EVENT_FEED_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_EVENT_FEED_H

#include <stdint.h>

#include "core/availability.h"
#include "platform/event_log_reading.h"

namespace ctl {

struct EventFeed {
  lw::eventlog::EventReader reader;
  int64_t last = 0;   // the last record handed on
  int64_t count = 0;  // events read so far
  // Tells on standard error, when it is a terminal, how far a long reading
  // has come.
  bool progress = false;
};

// Hands every event after feed->last to the timeline, in record order,
// until the log ends or the timeline wants no more. Returns ERROR_SUCCESS
// or the Win32 error of the reading.
DWORD FeedTimeline(EventFeed* feed, lw::report::Timeline* timeline);

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_EVENT_FEED_H
