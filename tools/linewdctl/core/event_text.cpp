// How linewdctl shows an event; see event_text.h.
#include "core/event_text.h"

#include <strings.h>

#include <cstdio>

#include "core/availability.h"
#include "core/escapes.h"
#include "core/time_text.h"

namespace ctl {
namespace {

// These are the filter's own numbers, not the EVENTLOG_ values: kInformation is 3,
// EVENTLOG_INFORMATION_TYPE is 4. kAnyType must stay 0, the default of EventFilter::typeClass.
enum TypeClass { kAnyType = 0, kErrors = 1, kWarnings = 2, kInformation = 3 };

}  // namespace

unsigned EventViewerId(DWORD eventId) { return static_cast<unsigned>(eventId & 0xFFFF); }

const char* EventTypeName(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "Success";
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
    case EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
    default: return nullptr;
  }
}

// A CR is dropped only where an LF follows it in the same string; a lone CR stays. An empty string
// still gets its line feed, so "a", "" and "b" become "a", an empty line and "b".
std::string EventMessage(const lw::eventlog::EventRecord& e) {
  std::string text;
  for (size_t k = 0; k < e.strings.size(); ++k) {
    if (k > 0) text += '\n';
    const std::string& s = e.strings[k];
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      text += s[i];
    }
  }
  return text;
}

std::string EventJson(const lw::eventlog::EventRecord& e) {
  const char* type = EventTypeName(e.type);
  char numbers[160];
  std::string out = "{\"record\":" + std::to_string(e.record);
  out += ",\"time\":" + JsonString(IsoUtcTime(e.timeGenerated));
  out += ",\"seconds\":" + std::to_string(e.timeGenerated);
  out += ",\"type\":";
  // A type without a name goes out as a bare number, so a reader of this JSON must take either a
  // string or a number here.
  out += type != nullptr ? JsonString(type) : std::to_string(e.type);
  // For 0xC00203EA this writes 1002 as event_id and 3221357546 as event_id_full.
  snprintf(numbers, sizeof numbers, ",\"event_id\":%u,\"event_id_full\":%lu", EventViewerId(e.eventId),
           static_cast<unsigned long>(e.eventId));
  out += numbers;
  out += ",\"source\":" + JsonString(e.source);
  out += ",\"log\":" + JsonString(e.log);
  out += ",\"text\":" + JsonString(EventMessage(e));
  out += "}";
  return out;
}

// *typeClass is left as it was when the word is not known.
bool ParseTypeClass(const std::string& word, int* typeClass) {
  if (strcasecmp(word.c_str(), "error") == 0) {
    *typeClass = kErrors;
  } else if (strcasecmp(word.c_str(), "warning") == 0) {
    *typeClass = kWarnings;
  } else if (strcasecmp(word.c_str(), "information") == 0) {
    *typeClass = kInformation;
  } else {
    return false;
  }
  return true;
}

// The parts are joined by "and": the first that does not fit refuses the event, and a part that is
// not set is passed over.
bool EventMatches(const EventFilter& filter, const lw::eventlog::EventRecord& e) {
  switch (filter.typeClass) {
    case kErrors:
      if (e.type != EVENTLOG_ERROR_TYPE) return false;
      break;
    case kWarnings:
      if (e.type != EVENTLOG_WARNING_TYPE) return false;
      break;
    case kInformation:
      if (e.type != EVENTLOG_INFORMATION_TYPE && e.type != EVENTLOG_SUCCESS) return false;
      break;
    default:
      break;
  }
  if (!filter.source.empty() && strcasecmp(filter.source.c_str(), e.source.c_str()) != 0) return false;
  if (!filter.log.empty() && strcasecmp(filter.log.c_str(), e.log.c_str()) != 0) return false;
  // Within this part either test is enough. The second lets in reports written under another
  // source than the service's own, which a comparison of sources alone would lose.
  if (!filter.service.empty() && strcasecmp(filter.service.c_str(), e.source.c_str()) != 0 &&
      !lw::report::ServiceEndedUnexpectedly(filter.service, e.log, e.source, e.eventId,
                                            e.strings)) {
    return false;
  }
  // Both bounds are inclusive: 100 to 200 shows events of second 100 and of second 200. The flags
  // tell a bound of 0 from none.
  if (filter.hasSince && e.timeGenerated < filter.since) return false;
  if (filter.hasUntil && e.timeGenerated > filter.until) return false;
  return true;
}

}  // namespace ctl
