// How linewdctl shows an event; see event_text.h.
#include "core/event_text.h"

#include <strings.h>
#include <time.h>

#include <cstdio>

namespace ctl {
namespace {

enum TypeClass { kAnyType = 0, kErrors = 1, kWarnings = 2, kInformation = 3 };

void AppendHex(std::string* out, unsigned char c) {
  char hex[8];
  snprintf(hex, sizeof hex, "\\x%02x", c);
  *out += hex;
}

// The length of the valid UTF-8 sequence at text[i], or 0 when the bytes
// there are not one (a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF or a cut sequence).
size_t Utf8Length(const std::string& text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n;
  unsigned lowest;
  unsigned point;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, lowest = 0x80, point = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, lowest = 0x800, point = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, lowest = 0x10000, point = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    point = (point << 6) | (d & 0x3F);
  }
  if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return n;
}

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

std::string EscapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(&out, c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      AppendHex(&out, c);
      AppendHex(&out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = Utf8Length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

namespace {

// A calendar time in `format`, in UTC or in the local time zone; "" for a
// time that the calendar cannot hold.
std::string TimeText(int64_t seconds, bool utc, const char* format) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  char text[32] = "";
  if ((utc ? gmtime_r(&t, &parts) : localtime_r(&t, &parts)) != nullptr) {
    strftime(text, sizeof text, format, &parts);
  }
  return text;
}

}  // namespace

std::string IsoUtcTime(int64_t seconds) { return TimeText(seconds, true, "%Y-%m-%dT%H:%M:%SZ"); }

std::string LocalTime(int64_t seconds) { return TimeText(seconds, false, "%Y-%m-%d %H:%M:%S"); }

std::string EventJson(const lw::eventlog::EventRecord& e) {
  const char* type = EventTypeName(e.type);
  char numbers[160];
  std::string out = "{\"record\":" + std::to_string(e.record);
  out += ",\"time\":" + JsonString(IsoUtcTime(e.timeGenerated));
  out += ",\"seconds\":" + std::to_string(e.timeGenerated);
  out += ",\"type\":";
  out += type != nullptr ? JsonString(type) : std::to_string(e.type);
  snprintf(numbers, sizeof numbers, ",\"event_id\":%u,\"event_id_full\":%lu", EventViewerId(e.eventId),
           static_cast<unsigned long>(e.eventId));
  out += numbers;
  out += ",\"source\":" + JsonString(e.source);
  out += ",\"log\":" + JsonString(e.log);
  out += ",\"text\":" + JsonString(EventMessage(e));
  out += "}";
  return out;
}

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
  if (filter.hasSince && e.timeGenerated < filter.since) return false;
  if (filter.hasUntil && e.timeGenerated > filter.until) return false;
  return true;
}

}  // namespace ctl
