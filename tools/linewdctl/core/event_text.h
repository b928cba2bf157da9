// How linewdctl shows an event: the Event Viewer's id, the type's name, the
// message text, an event as JSON, and the filters of `events`. Pure
// functions of a record, so that tests call them directly.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_EVENT_TEXT_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_EVENT_TEXT_H

#include <stdint.h>

#include <string>

#include "platform/event_log_reading.h"

namespace ctl {

// The id as Event Viewer shows it: the low 16 bits, without the severity,
// customer and facility bits (0xC00203EA is 1002).
unsigned EventViewerId(DWORD eventId);

// "Error", "Warning", "Information", "Success", "Audit Success", "Audit
// Failure"; null for a type that has no name.
const char* EventTypeName(WORD type);

// The message as one text: the insertion strings one after another with a
// line feed between them, each CR LF line end as a line feed alone.
std::string EventMessage(const lw::eventlog::EventRecord& e);

// One event as one JSON object, without a line end: record, time (ISO 8601
// UTC), seconds, type, event_id (as Event Viewer shows it), event_id_full,
// source, log and text (EventMessage).
std::string EventJson(const lw::eventlog::EventRecord& e);

// Which events `events` shows. Every part left at its default lets every
// event pass.
struct EventFilter {
  // A type class of ParseTypeClass; 0 for all types.
  int typeClass = 0;
  std::string source;  // compared without regard to case; empty: all
  std::string log;     // likewise
  // A service's events: those of its own source, and the service manager's
  // reports that it ended unexpectedly (7034, 7031); empty: all.
  std::string service;
  bool hasSince = false;
  int64_t since = 0;  // the first second shown
  bool hasUntil = false;
  int64_t until = 0;  // the last second shown
};

// "error", "warning" or "information" (in any case) to a type class; false
// for any other word. "information" also takes the success type, which the
// Event Viewer shows as information too.
bool ParseTypeClass(const std::string& word, int* typeClass);

bool EventMatches(const EventFilter& filter, const lw::eventlog::EventRecord& e);

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_EVENT_TEXT_H
