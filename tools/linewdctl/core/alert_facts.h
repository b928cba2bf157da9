// What an alert program is told of one event beyond the record itself: the
// host it is about and that host's new state, read from the event by the
// same reading as the report's and the metrics', and the event as one JSON
// object for a program that posts it on. Pure: the record comes in as data.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_ALERT_FACTS_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_ALERT_FACTS_H

#include <stdint.h>

#include <string>

#include "platform/event_log_reading.h"

namespace ctl {

struct AlertFacts {
  std::string host;          // the host entry as configured, or "" for an event of no host
  const char* state = "";    // "down" (an outage), "up" (a first success or a restoration), ""
  int64_t downSeconds = -1;  // a restoration's outage length; -1 otherwise, or when unreadable
  bool replay = false;       // an outage still open when the alerter first started
};

AlertFacts FactsOf(const lw::eventlog::EventRecord& e);

// The event as EventJson gives it, and after its fields host, state and
// down_seconds (null where the event has none), replay, and machine (the
// name of the machine the follower runs on, which a receiver of many needs).
std::string AlertJson(const lw::eventlog::EventRecord& e, const AlertFacts& facts,
                      const std::string& machine);

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_ALERT_FACTS_H
