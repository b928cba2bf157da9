// How linewdctl shows an event: the Event Viewer's id, the type's name, the
// message text, escapes for a terminal and for JSON, and the filters of
// `events`. Pure functions of a record, so that tests call them directly.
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

// The text with every control character other than CR and LF shown as
// \xNN (C0 controls, DEL, and the C1 controls U+0080..U+009F as their two
// UTF-8 bytes), so that a text from the log cannot retitle, recolour or
// otherwise drive a terminal. A backslash stays as it is.
std::string EscapeControls(const std::string& text);

// The text as a JSON string with its quotes: control characters as \n, \t,
// \u001b and the like, and every byte that is not part of valid UTF-8 as
// U+FFFD, so that the line is always valid JSON.
std::string JsonString(const std::string& text);

// Seconds since 1970 as ISO 8601 in UTC: "2023-11-14T22:13:20Z".
std::string IsoUtcTime(int64_t seconds);

// Seconds since 1970 as the plain forms show a time: "2026-12-22 07:31:54",
// local time.
std::string LocalTime(int64_t seconds);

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
