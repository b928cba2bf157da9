// The texts that every format of the report shares (render.h, parts.h):
// a host's name made safe to show, the escapes, and the durations and
// shares as an operator reads them.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/escapes.h"
#include "core/report/parts.h"
#include "core/report/render.h"
#include "core/time_text.h"

namespace lw {
namespace report {
namespace {

// The number of bytes of the valid UTF-8 sequence at s[i] of a printable
// character, or 0: besides what is no UTF-8 at all (ctl::Utf8Length), the
// C0 and C1 controls, DEL, and U+FFFE and U+FFFF, which XML does not allow.
size_t Utf8Length(const std::string& s, size_t i) {
  // Whether the bytes are UTF-8 at all is settled by this call. The checks after it take the
  // unprintable characters out of what it accepts, and an n of 0 passes through them to the last
  // return.
  const size_t n = ctl::Utf8Length(s, i);
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (n == 1) return (c >= 0x20 && c != 0x7F) ? 1 : 0;
  const unsigned char d = n >= 2 ? static_cast<unsigned char>(s[i + 1]) : 0;
  // These code points are encoded as C2 80 to C2 9F, so the second byte alone tells them from
  // U+00A0 and up.
  if (n == 2 && c == 0xC2 && d <= 0x9F) return 0;  // U+0080..U+009F
  // U+FFFE is EF BF BE and U+FFFF is EF BF BF: the mask drops the last bit, so one comparison
  // meets both.
  if (n == 3 && c == 0xEF && d == 0xBF && (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
    return 0;  // U+FFFE, U+FFFF
  }
  return n;
}

}  // namespace

// The result is cut to 511 bytes, as vsnprintf does not write past the buffer. The calls in these
// functions pass numbers; a host's name, which has no such bound, is appended to a string instead.
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

const char* StateWord(State s) {
  switch (s) {
    case State::kUp: return "up";
    case State::kDown: return "down";
    case State::kUnknown: break;
  }
  return "unknown";
}

const char* EndWord(OutageEnd how) {
  switch (how) {
    case OutageEnd::kRestored: return "restored";
    case OutageEnd::kOpen: return "still down";
    case OutageEnd::kServiceStarted: return "cut short by a start of the service";
    case OutageEnd::kServiceStopped: return "cut short by a stop of the service";
  }
  return "";
}

const char* EndKey(OutageEnd how) {
  switch (how) {
    case OutageEnd::kRestored: return "restored";
    case OutageEnd::kOpen: return "open";
    case OutageEnd::kServiceStarted: return "service started";
    case OutageEnd::kServiceStopped: return "service stopped";
  }
  return "";
}

std::string EndState(const HostFigures& h) {
  if (h.endState == State::kUnknown) return "unknown";
  return std::string(StateWord(h.endState)) + " since " + ctl::LocalTime(h.endStateSince);
}

// A negative mean stands for no mean at all. It shows as a dash, since "0s" would read as an
// instant recovery.
std::string MeanText(const HostFigures& h) {
  return h.meanRestoreSeconds < 0 ? "-" : FormatSeconds(h.meanRestoreSeconds);
}

std::string OutageTitle(const std::string& host, const Outage& o) {
  std::string title = host + ": down from " + ctl::LocalTime(o.start);
  if (o.beganBefore) title += " (and before)";
  title += " for " + FormatSeconds(o.end - o.start) + ", " + EndWord(o.how);
  return title;
}

// The backslash is doubled so that the escapes stay unambiguous: the byte 0x07 becomes \x07, while
// a name that holds those four characters becomes \\x07. A byte that starts no printable character
// is escaped alone, and reading resumes at the very next byte.
std::string DisplayText(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    size_t n = Utf8Length(bytes, i);
    if (n == 0) {
      out += Format("\\x%02x", static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    out.append(bytes, i, n);
    i += n;
  }
  return out;
}

// Going byte by byte is enough for UTF-8, as the bytes of a multi-byte character are all 0x80 or
// above and match no case. Both quotes are escaped, so the result fits an attribute too.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string PrometheusLabel(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char c = bytes[i];
    size_t n = ctl::Utf8Length(bytes, i);
    if (n == 0) {
      unsigned char b = static_cast<unsigned char>(c);
      // A byte that starts no valid sequence is written as the code point of the same number,
      // which keeps the label valid UTF-8: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.append(bytes, i, n);
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

// Zero units in front are left out, and those after the first are padded to two digits: 93784
// gives "1d 02h 03m 04s" and 65 gives "1m 05s". A negative length counts as 0.
std::string FormatSeconds(int64_t s) {
  if (s < 0) s = 0;
  int64_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
  if (d > 0) {
    return Format("%lldd %02lldh %02lldm %02llds", static_cast<long long>(d),
                  static_cast<long long>(h), static_cast<long long>(m),
                  static_cast<long long>(sec));
  }
  if (h > 0) {
    return Format("%lldh %02lldm %02llds", static_cast<long long>(h), static_cast<long long>(m),
                  static_cast<long long>(sec));
  }
  if (m > 0) return Format("%lldm %02llds", static_cast<long long>(m), static_cast<long long>(sec));
  return Format("%llds", static_cast<long long>(sec));
}

// The share comes as hundredths of a percent, so integers suffice: 9995 gives "99.95%" and 10000
// gives "100.00%". A negative value means that there is no share to show.
std::string FormatAvailability(int64_t hundredths) {
  if (hundredths < 0) return "-";
  return Format("%lld.%02lld%%", static_cast<long long>(hundredths / 100),
                static_cast<long long>(hundredths % 100));
}

}  // namespace report
}  // namespace lw
