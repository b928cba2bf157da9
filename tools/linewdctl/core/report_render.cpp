/*
 * Turns figures that are already computed into the report's outputs: a plain text table, JSON, an
 * SVG picture, an HTML page that embeds the picture, and Prometheus metrics. Each renderer builds
 * one string and returns it, keeping no state between calls. A host's name is raw bytes until
 * DisplayText makes it printable; the escape of the output format comes after that, and once only.
 * Durations and shares go through the same few formatters, so the table, the picture and the page
 * word them alike, while JSON and the metrics carry plain numbers. Outages and segments are
 * expected in order of time, since the drawing merges neighbours.
 */
#include "core/report_render.h"

#include <time.h>

#include <cstdarg>

#include <algorithm>
#include <cstdio>

#include "core/event_text.h"

namespace lw {
namespace report {
namespace {

// The picture's colours; the browser test looks for exactly these.
const char kUpColour[] = "#2ca02c";
const char kDownColour[] = "#d62728";
const char kUnknownColour[] = "#a0a0a0";

// The picture is drawn on a 560-unit width and scales to whatever width it
// is shown at; on a phone it shrinks to about two thirds, which the font
// sizes below still leave readable.
constexpr double kWidth = 560;
constexpr double kMargin = 12;
constexpr double kBarLeft = kMargin;
// The same margin is left on both sides: 560 - 24 gives a bar of 536 units, from 12 to 548.
constexpr double kBarWidth = kWidth - 2 * kMargin;
constexpr double kTop = 60;        // below the title and the legend
constexpr double kRowHeight = 58;  // a host's name and its bar
constexpr double kBarOffset = 24;  // from a row's top to its bar
constexpr double kBarHeight = 24;
// An outage of a few seconds in a week would be far narrower than a pixel:
// it is drawn at least this wide, so that every outage can be seen.
constexpr double kMinimumOutageWidth = 2;

// The attribute lets the compiler check the arguments against the format string. It stands on a
// declaration of its own because GCC does not accept it in this place on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output beyond 511 bytes would be cut, so callers pass fixed text and numbers here and join
// anything of unbounded length with +.
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// The number of bytes of the valid UTF-8 sequence at s[i] of a printable
// character (no C1 control), or 0.
size_t Utf8Length(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return (c >= 0x20 && c != 0x7F) ? 1 : 0;
  // The lead bytes C0 and C1 are left out, as they could only begin an overlong form of an ASCII
  // character. That is why the check for overlong forms further down needs no case for n == 2.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid; without this test the loop below would
  // read past the text.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses characters written in more bytes than they need, such as E0 80 80 for U+0000, and code
  // points past the end of Unicode, which the lead byte F4 can reach.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;            // surrogates are not characters
  if (cp >= 0x80 && cp <= 0x9F) return 0;                // C1 controls
  if (cp == 0xFFFE || cp == 0xFFFF) return 0;            // not allowed in XML
  return n;
}

// Characters on screen, for lining up the table's columns.
size_t Width(const std::string& s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Pads with blanks up to the width in characters, not bytes; a text that is already as wide or
// wider comes back whole. With right set the blanks go in front, so that the figures line up at
// their last digit.
std::string Pad(const std::string& s, size_t width, bool right) {
  size_t w = Width(s);
  if (w >= width) return s;
  std::string fill(width - w, ' ');
  return right ? fill + s : s + fill;
}

const char* StateWord(State s) {
  switch (s) {
    case State::kUp: return "up";
    case State::kDown: return "down";
    case State::kUnknown: break;
  }
  return "unknown";
}

// The wording for people, used in the table, the picture and the page. JSON takes EndKey instead,
// so a change of wording here leaves its values alone.
const char* EndWord(OutageEnd how) {
  switch (how) {
    case OutageEnd::kRestored: return "restored";
    case OutageEnd::kOpen: return "still down";
    case OutageEnd::kServiceStarted: return "cut short by a start of the service";
    case OutageEnd::kServiceStopped: return "cut short by a stop of the service";
  }
  return "";
}

// These strings are values in the JSON output, so programs that read it may compare them; changing
// one changes the format.
const char* EndKey(OutageEnd how) {
  switch (how) {
    case OutageEnd::kRestored: return "restored";
    case OutageEnd::kOpen: return "open";
    case OutageEnd::kServiceStarted: return "service started";
    case OutageEnd::kServiceStopped: return "service stopped";
  }
  return "";
}

// With an unknown state, endStateSince is not looked at and no time is shown.
std::string EndState(const HostFigures& h) {
  if (h.endState == State::kUnknown) return "unknown";
  return std::string(StateWord(h.endState)) + " since " + ctl::LocalTime(h.endStateSince);
}

std::string MeanText(const HostFigures& h) {
  return h.meanRestoreSeconds < 0 ? "-" : FormatSeconds(h.meanRestoreSeconds);
}

// Expects the host's name as DisplayText gives it and returns plain text; the rect helper of
// RenderSvg does the XML escaping.
std::string OutageTitle(const std::string& host, const Outage& o) {
  std::string title = host + ": down from " + ctl::LocalTime(o.start);
  if (o.beganBefore) title += " (and before)";
  title += " for " + FormatSeconds(o.end - o.start) + ", " + EndWord(o.how);
  return title;
}

// The step between the picture's time marks: the shortest of these that
// leaves at most six marks along the window.
int64_t TickStep(int64_t length) {
  static const int64_t kSteps[] = {60,        300,        600,        900,        1800,
                                   3600,      2 * 3600,   3 * 3600,   6 * 3600,   12 * 3600,
                                   86400,     2 * 86400,  7 * 86400,  14 * 86400, 28 * 86400,
                                   91 * 86400, 182 * 86400, 364 * 86400};
  for (int64_t step : kSteps) {
    if (length / step <= 6) return step;
  }
  return std::max<int64_t>(length / 6, 1);
}

// Steps of a day or more show the date, shorter ones the time of day. The label is empty if the
// time cannot be converted.
std::string TickLabel(int64_t seconds, int64_t step) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  char text[32] = "";
  if (localtime_r(&t, &local) != nullptr) {
    strftime(text, sizeof text, step >= 86400 ? "%b %d" : "%H:%M", &local);
  }
  return text;
}

// Seconds east of UTC at that time, so that marks fall on local hours and
// midnights.
int64_t ZoneOffset(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// Two decimals are ample at a width of 560 units and keep the many coordinates of a large picture
// short.
std::string Coordinate(double x) { return Format("%.2f", x); }

}  // namespace

// The result is valid UTF-8 without control characters, which Width, the XML output and
// PrometheusLabel below count on. It can be undone, because a backslash in the name is doubled:
// a\b becomes a\\b, while the byte 0xFF becomes \xff.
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

// Not to be applied twice, as the & of the first pass would be escaped again and "&lt;" would show
// as text.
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

// Escapes the three characters that the Prometheus text format requires in a label value. It does
// not check for UTF-8, so it is given the output of DisplayText.
std::string PrometheusLabel(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The remainders take out what the larger unit holds: for 93784, 93784 / 3600 is 26, and 26 % 24
// leaves 2 hours beside the 1 day. A negative length is shown as "0s".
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

// Works on integers, so no rounding can turn 99.99% into 100%: 9999 gives 99 and 99. The second
// part is padded, so that 9905 reads "99.05%".
std::string FormatAvailability(int64_t hundredths) {
  if (hundredths < 0) return "-";
  return Format("%lld.%02lld%%", static_cast<long long>(hundredths / 100),
                static_cast<long long>(hundredths % 100));
}

// The cells are first collected as finished strings, with the headings as the first row, because a
// column's width is known only when its last cell is. A second pass then pads and joins them.
std::string RenderTable(const Window& window, const std::vector<HostFigures>& hosts) {
  std::string out = "Availability from " + ctl::LocalTime(window.since) + " to " +
                    ctl::LocalTime(window.until) + "\n\n";
  if (hosts.empty()) return out + "No host has events in this window.\n";
  const char* const kHeads[] = {"HOST",    "OUTAGES", "DOWNTIME", "UNKNOWN",
                                "AVAILABLE", "LONGEST", "MEAN TO RESTORE", "AT THE END"};
  std::vector<std::vector<std::string>> rows;
  rows.push_back(std::vector<std::string>(std::begin(kHeads), std::end(kHeads)));
  for (const HostFigures& h : hosts) {
    // This order must match kHeads. Without an outage the longest one shows as a dash, so that it
    // is not taken for an outage of 0s.
    rows.push_back({DisplayText(h.host), std::to_string(h.outages), FormatSeconds(h.downSeconds),
                    FormatSeconds(h.unknownSeconds), FormatAvailability(h.availabilityHundredths),
                    h.outages > 0 ? FormatSeconds(h.longestSeconds) : "-", MeanText(h),
                    EndState(h)});
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      // The host and the end state read from the left, the figures line up
      // on the right; the last column is not padded.
      bool right = c > 0 && c + 1 < row.size();
      line += c + 1 < row.size() ? Pad(row[c], widths[c], right) : row[c];
    }
    out += line + "\n";
  }
  bool any = false;
  // The heading of the list is printed only if at least one host has an outage to go under it.
  for (const HostFigures& h : hosts) any = any || !h.outageList.empty();
  if (!any) return out;
  out += "\nOutages:\n";
  size_t hostWidth = 0, startWidth = 0, lengthWidth = 0;
  // Used both to measure and to print, so the column's width cannot disagree with its content.
  auto startText = [](const Outage& o) {
    return ctl::LocalTime(o.start) + (o.beganBefore ? " (and before)" : "");
  };
  for (const HostFigures& h : hosts) {
    // Hosts without outages widen the column too, though they print no line in this list.
    hostWidth = std::max(hostWidth, Width(DisplayText(h.host)));
    for (const Outage& o : h.outageList) {
      startWidth = std::max(startWidth, Width(startText(o)));
      lengthWidth = std::max(lengthWidth, Width(FormatSeconds(o.end - o.start)));
    }
  }
  for (const HostFigures& h : hosts) {
    for (const Outage& o : h.outageList) {
      out += "  " + Pad(DisplayText(h.host), hostWidth, false) + "  " +
             Pad(startText(o), startWidth, false) + "  " +
             Pad(FormatSeconds(o.end - o.start), lengthWidth, true) + "  " + EndWord(o.how) +
             "\n";
    }
  }
  return out;
}

// The JSON is put together by hand, so each comma is written in front of an element other than the
// first. Where a value is not known the key stays and holds null, so a reader finds the same keys
// for each host.
std::string RenderJson(const Window& window, const std::vector<HostFigures>& hosts) {
  std::string out = Format("{\"since\":%lld,\"until\":%lld,", static_cast<long long>(window.since),
                           static_cast<long long>(window.until));
  out += "\"since_time\":" + ctl::JsonString(ctl::IsoUtcTime(window.since)) +
         ",\"until_time\":" + ctl::JsonString(ctl::IsoUtcTime(window.until)) + ",\"hosts\":[";
  for (size_t i = 0; i < hosts.size(); ++i) {
    const HostFigures& h = hosts[i];
    if (i > 0) out += ",";
    // The name is given in its DisplayText form, as raw bytes need not be valid UTF-8; a reader
    // who wants the bytes has to undo the \xNN escapes and the doubled backslashes.
    out += "{\"host\":" + ctl::JsonString(DisplayText(h.host));
    out += Format(",\"outages\":%lld,\"downtime_seconds\":%lld,\"up_seconds\":%lld,"
                  "\"unknown_seconds\":%lld,",
                  static_cast<long long>(h.outages), static_cast<long long>(h.downSeconds),
                  static_cast<long long>(h.upSeconds), static_cast<long long>(h.unknownSeconds));
    out += "\"availability_percent\":";
    // Written as a JSON number with two decimals taken from the integer, 9995 as 99.95, without
    // passing through a floating-point value.
    out += h.availabilityHundredths < 0
               ? std::string("null")
               : Format("%lld.%02lld", static_cast<long long>(h.availabilityHundredths / 100),
                        static_cast<long long>(h.availabilityHundredths % 100));
    out += Format(",\"longest_outage_seconds\":%lld", static_cast<long long>(h.longestSeconds));
    out += ",\"mean_time_to_restore_seconds\":";
    out += h.meanRestoreSeconds < 0 ? std::string("null")
                                    : std::to_string(h.meanRestoreSeconds);
    out += ",\"state\":" + ctl::JsonString(StateWord(h.endState)) + ",\"state_since\":";
    out += h.endState == State::kUnknown ? std::string("null") : std::to_string(h.endStateSince);
    out += ",\"outage_list\":[";
    for (size_t k = 0; k < h.outageList.size(); ++k) {
      const Outage& o = h.outageList[k];
      if (k > 0) out += ",";
      out += Format("{\"start\":%lld,\"end\":%lld,\"seconds\":%lld,\"ended\":",
                    static_cast<long long>(o.start), static_cast<long long>(o.end),
                    static_cast<long long>(o.end - o.start));
      out += ctl::JsonString(EndKey(o.how));
      out += std::string(",\"began_before_window\":") + (o.beganBefore ? "true" : "false") + "}";
    }
    out += "]}";
  }
  return out + "]}\n";
}

// Lays out a title and legend in the top 60 units, one row of 58 units for each host, and the
// labels of the time marks below. Later elements cover earlier ones in SVG, so the order of output
// matters: marks first, then the ground of each bar, then its outages.
std::string RenderSvg(const Window& window, const std::vector<HostFigures>& hosts) {
  // At least 1, as x below divides by it and a window without length would otherwise divide by
  // zero.
  int64_t length = std::max<int64_t>(window.until - window.since, 1);
  // Maps a time to a horizontal position: the window's start gives 12, its middle 280 and its end
  // 548. Times outside the window would land outside the bar.
  auto x = [&](int64_t t) {
    return kBarLeft + kBarWidth * static_cast<double>(t - window.since) / length;
  };
  // Without hosts one row is still kept, which holds the message that there are none.
  size_t rows = std::max<size_t>(hosts.size(), 1);
  // The last 28 units hold the labels of the time marks; two hosts give 60 + 2 * 58 + 28 = 204.
  double height = kTop + rows * kRowHeight + 28;
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    Coordinate(kWidth) + " " + Coordinate(height) +
                    "\" width=\"100%\" role=\"img\" font-family=\"sans-serif\">\n";
  std::string heading = "Linewarden availability, " + ctl::LocalTime(window.since) + " to " +
                        ctl::LocalTime(window.until);
  out += "<title>" + XmlEscape(heading) + "</title>\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  out += "<text x=\"" + Coordinate(kMargin) +
         "\" y=\"22\" font-size=\"17\" font-weight=\"bold\">Linewarden availability</text>\n";
  out += "<text x=\"" + Coordinate(kWidth - kMargin) +
         "\" y=\"22\" font-size=\"13\" text-anchor=\"end\">" +
         XmlEscape(ctl::LocalTime(window.since) + " to " + ctl::LocalTime(window.until)) +
         "</text>\n";
  // The legend.
  const struct {
    const char* colour;
    const char* word;
  } kLegend[] = {{kUpColour, "up"}, {kDownColour, "down"}, {kUnknownColour, "unknown"}};
  double lx = kMargin;
  for (const auto& l : kLegend) {
    out += "<rect x=\"" + Coordinate(lx) + "\" y=\"34\" width=\"13\" height=\"13\" fill=\"" +
           l.colour + "\"/>";
    out += "<text x=\"" + Coordinate(lx + 17) + "\" y=\"46\" font-size=\"14\">" + l.word +
           "</text>\n";
    lx += 84;
  }
  // The time marks, on whole local steps, across every row.
  int64_t step = TickStep(length);
  int64_t offset = ZoneOffset(window.since);
  // Rounds the start up to a whole step of local time and converts back. With since 10000, an
  // offset of 7200 and a step of 21600, (17200 + 21599) / 21600 is 1, so the first mark is 21600 -
  // 7200 = 14400, which is 06:00 local time.
  int64_t first = ((window.since + offset + step - 1) / step) * step - offset;
  // Whole weeks counted from 1970 would put the marks on Thursdays, whatever day the window starts
  // on.
  if (step >= 7 * 86400) first = window.since;  // weeks and longer: from the start
  double bottom = kTop + rows * kRowHeight;
  for (int64_t t = first; t <= window.until; t += step) {
    std::string tx = Coordinate(x(t));
    out += "<line x1=\"" + tx + "\" y1=\"" + Coordinate(kTop + kBarOffset - 4) + "\" x2=\"" + tx +
           "\" y2=\"" + Coordinate(bottom) + "\" stroke=\"#606060\" stroke-width=\"0.5\"/>";
    // A label centred on a mark within 20 units of the margin, left of 32 or right of 528, could
    // run over the picture's edge, so it starts or ends at its mark instead.
    const char* anchor = x(t) < kMargin + 20            ? "start"
                         : x(t) > kWidth - kMargin - 20 ? "end"
                                                        : "middle";
    out += "<text x=\"" + tx + "\" y=\"" + Coordinate(bottom + 17) +
           "\" font-size=\"14\" text-anchor=\"" + anchor + "\">" + XmlEscape(TickLabel(t, step)) +
           "</text>\n";
  }
  if (hosts.empty()) {
    out += "<text x=\"" + Coordinate(kMargin) + "\" y=\"" + Coordinate(kTop + 30) +
           "\" font-size=\"15\">No host has events in this window.</text>\n";
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    const HostFigures& h = hosts[i];
    std::string name = XmlEscape(DisplayText(h.host));
    double top = kTop + i * kRowHeight;
    std::string y = Coordinate(top + kBarOffset);
    std::string barHeight = Coordinate(kBarHeight);
    out += "<g>\n<text x=\"" + Coordinate(kMargin) + "\" y=\"" + Coordinate(top + 18) +
           "\" font-size=\"17\">" + name + "</text>\n";
    out += "<text x=\"" + Coordinate(kWidth - kMargin) + "\" y=\"" + Coordinate(top + 18) +
           "\" font-size=\"17\" text-anchor=\"end\">" +
           XmlEscape(FormatAvailability(h.availabilityHundredths)) + "</text>\n";
    // Kept unescaped next to name, because rect escapes the whole title that this goes into; using
    // name there would escape it twice.
    std::string host = DisplayText(h.host);
    // Draws one piece of this host's bar. The title element inside it is what browsers show as a
    // tooltip.
    auto rect = [&](double x0, double x1, const char* colour, const std::string& title) {
      out += "<rect x=\"" + Coordinate(x0) + "\" y=\"" + y + "\" width=\"" +
             Coordinate(x1 - x0) + "\" height=\"" + barHeight + "\" fill=\"" + colour +
             "\"><title>" + XmlEscape(title) + "</title></rect>\n";
    };
    // The ground: grey while unknown, green while watched (the outages are
    // drawn over it in red). A stretch far narrower than a pixel goes into
    // the one before it, so that a log of a million events still makes a
    // picture of a size that a browser opens at once.
    struct Piece {
      // One drawn stretch of the ground. anyDown records that a segment of an outage went into it,
      // which changes the title and not the colour.
      int64_t start, end;
      bool unknown, stopped, anyDown;
    };
    std::vector<Piece> ground;
    // The time that half a drawing unit covers, in whole seconds but at least 1: for a week,
    // 604800 / 1072 gives 564 s.
    int64_t unit = std::max<int64_t>(length / static_cast<int64_t>(kBarWidth * 2), 1);
    for (const Segment& seg : h.segments) {
      bool unknown = seg.state == State::kUnknown;
      bool down = seg.state == State::kDown;
      // Up and down count as the same kind here, since red is drawn over the green later. A
      // segment shorter than unit joins whatever piece stands before it and takes its colour, so a
      // new piece after the first begins only with a change of kind that lasts at least unit.
      if (!ground.empty() &&
          (ground.back().unknown == unknown || seg.end - seg.start < unit)) {
        // Only the end moves, which relies on the segments following each other in time without
        // gaps. The flag stopped stays that of the piece's first segment.
        ground.back().end = seg.end;
        ground.back().anyDown = ground.back().anyDown || down;
        continue;
      }
      ground.push_back(Piece{seg.start, seg.end, unknown, seg.stopped, down});
    }
    for (const Piece& p : ground) {
      std::string span = " from " + ctl::LocalTime(p.start) + " to " + ctl::LocalTime(p.end) +
                         " (" + FormatSeconds(p.end - p.start) + ")";
      // The title must not call a stretch "up" if outages were merged into it, hence the separate
      // wording with "watched".
      std::string title =
          p.unknown ? host + (p.stopped ? ": unknown: the service did not run" : ": unknown: no report") + span
          : p.anyDown ? host + ": watched" + span + ", the outages in red"
                      : host + ": up" + span;
      rect(x(p.start), x(p.end), p.unknown ? kUnknownColour : kUpColour, title);
    }
    // The outages, each at least a little wide; those closer together than
    // a pixel stand as one, which tells how many it holds.
    const std::vector<Outage>& list = h.outageList;
    // Each round draws one red mark for the outages k to j - 1 and goes on at j. As j starts at k
    // + 1, the loop moves forward even when nothing is merged.
    for (size_t k = 0; k < list.size();) {
      double x0 = x(list[k].start);
      // In a week's window one unit stands for about 1128 s, so an outage of 10 s would be 0.01
      // wide; it is drawn 2 wide.
      double x1 = std::max(x(list[k].end), x0 + kMinimumOutageWidth);
      size_t j = k + 1;
      int64_t down = list[k].end - list[k].start;
      // x1 grows with each outage taken in, so a chain of close ones becomes a single mark, even
      // if its first and last are far apart. Stopping at the first that does not fit needs the
      // list sorted by start.
      while (j < list.size() && x(list[j].start) < x1 + 1) {
        x1 = std::max(x1, std::max(x(list[j].end), x(list[j].start) + kMinimumOutageWidth));
        // Adds the real lengths, not the drawn widths, so the total in the title stays right
        // however the mark was widened.
        down += list[j].end - list[j].start;
        ++j;
      }
      // The minimum width can push a mark past the bar's right end. It is moved left by the
      // excess: an outage that starts at 548 would span 548 to 550 and is drawn from 546 to 548.
      // The left end stops at the bar's own.
      if (x1 > kBarLeft + kBarWidth) {
        x0 = std::max(kBarLeft, x0 - (x1 - (kBarLeft + kBarWidth)));
        x1 = kBarLeft + kBarWidth;
      }
      std::string title = j == k + 1 ? OutageTitle(host, list[k])
                                     : host + ": " + std::to_string(j - k) + " outages from " +
                                           ctl::LocalTime(list[k].start) + " to " +
                                           ctl::LocalTime(list[j - 1].end) + ", " +
                                           FormatSeconds(down) + " down in all";
      rect(x0, x1, kDownColour, title);
      k = j;
    }
    out += "</g>\n";
  }
  return out + "</svg>\n";
}

namespace {

// A table of the page. On a narrow screen each row stands as a block of its
// own, every cell named by its column, so that a phone shows the figures
// without scrolling sideways. The cells are escaped already.
std::string HtmlTable(const std::vector<std::string>& heads,
                      const std::vector<std::vector<std::string>>& rows) {
  std::string out = "<table>\n<thead><tr>";
  for (const std::string& h : heads) out += "<th>" + h + "</th>";
  out += "</tr></thead>\n<tbody>\n";
  for (const auto& row : rows) {
    out += "<tr>";
    for (size_t c = 0; c < row.size(); ++c) {
      // The heading goes into data-label, from which the page's style sheet names the cell on a
      // narrow screen. A row may not have more cells than there are headings, as heads is read at
      // the same index.
      out += "<td data-label=\"" + heads[c] + "\">" + row[c] + "</td>";
    }
    out += "</tr>\n";
  }
  return out + "</tbody>\n</table>\n";
}

}  // namespace

// Builds a page that stands alone: style and picture are inside it, since its content policy
// forbids loading either from elsewhere. The picture comes first, then a table of the hosts and,
// if there are any, a table of the outages.
std::string RenderHtml(const Window& window, const std::vector<HostFigures>& hosts) {
  std::string heading = "Linewarden availability";
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing may load from anywhere: no script, no outside resource.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" + heading + "</title>\n"
      "<style>\n"
      "body{font-family:sans-serif;margin:0 auto;padding:0.5em;max-width:60em;color:#202020;"
      "background:#ffffff}\n"
      "h1{font-size:1.3em;margin:0.3em 0}\n"
      "p{margin:0.3em 0}\n"
      "svg{display:block;width:100%;max-width:50em;height:auto}\n"
      "table{border-collapse:collapse;font-size:0.95em;margin:0.8em 0}\n"
      "th,td{padding:0.25em 0.5em;border-bottom:1px solid #d0d0d0;text-align:right;"
      "white-space:nowrap}\n"
      "th:first-child,td:first-child{text-align:left}\n"
      "@media (max-width:40em){\n"
      "thead{display:none}\n"
      "table,tbody,tr,td{display:block;width:100%}\n"
      "tr{border-bottom:2px solid #a0a0a0;padding:0.3em 0}\n"
      "td{display:flex;justify-content:space-between;border:none;padding:0.15em 0;"
      "text-align:right}\n"
      "td::before{content:attr(data-label);font-weight:bold;padding-right:1em}\n"
      "td:first-child{font-weight:bold;text-align:left}\n"
      "}\n"
      "</style>\n</head>\n<body>\n";
  out += "<h1>" + heading + "</h1>\n<p>From " + XmlEscape(ctl::LocalTime(window.since)) +
         " to " + XmlEscape(ctl::LocalTime(window.until)) + "</p>\n";
  // The SVG goes in as markup, not as an image with an address, which default-src 'none' would
  // block.
  out += RenderSvg(window, hosts);
  // The picture already says that no host has events, so no empty table follows.
  if (hosts.empty()) return out + "</body>\n</html>\n";
  std::vector<std::vector<std::string>> rows;
  for (const HostFigures& h : hosts) {
    // HtmlTable does not escape, so it is done here. The counts, durations and dashes are made of
    // digits, letters, blanks and hyphens and need none.
    rows.push_back({XmlEscape(DisplayText(h.host)), std::to_string(h.outages),
                    FormatSeconds(h.downSeconds), FormatSeconds(h.unknownSeconds),
                    XmlEscape(FormatAvailability(h.availabilityHundredths)),
                    h.outages > 0 ? FormatSeconds(h.longestSeconds) : "-", MeanText(h),
                    XmlEscape(EndState(h))});
  }
  out += HtmlTable({"Host", "Outages", "Downtime", "Unknown", "Available", "Longest",
                    "Mean to restore", "At the end"},
                   rows);
  rows.clear();
  for (const HostFigures& h : hosts) {
    for (const Outage& o : h.outageList) {
      rows.push_back({XmlEscape(DisplayText(h.host)),
                      XmlEscape(ctl::LocalTime(o.start)) + (o.beganBefore ? " (and before)" : ""),
                      FormatSeconds(o.end - o.start), EndWord(o.how)});
    }
  }
  if (!rows.empty()) out += HtmlTable({"Host", "Down from", "For", "Ended"}, rows);
  return out + "</body>\n</html>\n";
}

// Writes one family after the other, looping over the hosts anew for each, because the Prometheus
// text format wants all samples of a metric in one group under its HELP and TYPE lines. The map
// keeps the hosts in the same sorted order from one call to the next.
std::string RenderMetrics(const std::map<std::string, HostNow>& hosts, const ServiceNow& service) {
  struct Family {
    const char* name;
    const char* type;
    const char* help;
  };
  const Family kUp = {"linewarden_host_up", "gauge",
                      "Whether the host answered at its last report: 1 up, 0 down; absent while "
                      "unknown (no report since the service started, or the service stopped)."};
  const Family kOutages = {"linewarden_host_outages_total", "counter",
                           "Outages of the host that the event log holds, the open one included."};
  const Family kDowntime = {"linewarden_host_downtime_seconds_total", "counter",
                            "Seconds of the host's ended outages that the event log holds."};
  const Family kChange = {"linewarden_host_last_change_timestamp_seconds", "gauge",
                          "When the host's state last changed (Unix time)."};
  const Family kRunning = {"linewarden_service_running", "gauge",
                           "Whether the service runs, as its last start or stop in the event log "
                           "tells: 1 running, 0 stopped."};
  auto head = [](const Family& f) {
    return std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type +
           "\n";
  };
  // DisplayText goes first, so that the label holds the same form of the name as the report. Its
  // backslashes are then escaped again: a newline in a name becomes \x0a and stands as \\x0a in
  // the output.
  auto sample = [](const Family& f, const std::string& host, int64_t value) {
    return std::string(f.name) + "{host=\"" + PrometheusLabel(DisplayText(host)) + "\"} " +
           std::to_string(value) + "\n";
  };
  std::string out = head(kUp);
  for (const auto& h : hosts) {
    // The comparison turns into 1 or 0. An unknown host gets no sample, as a 0 would claim that it
    // is down.
    if (h.second.state != State::kUnknown) out += sample(kUp, h.first, h.second.state == State::kUp);
  }
  out += head(kOutages);
  for (const auto& h : hosts) out += sample(kOutages, h.first, h.second.outagesTotal);
  out += head(kDowntime);
  for (const auto& h : hosts) out += sample(kDowntime, h.first, h.second.downtimeTotal);
  out += head(kChange);
  for (const auto& h : hosts) {
    // A time of 0 counts as no known change; as a sample it would read as 1970.
    if (h.second.since > 0) out += sample(kChange, h.first, h.second.since);
  }
  out += head(kRunning);
  // As for the hosts, an unknown state leaves the sample out and keeps the HELP and TYPE lines.
  if (service.running != State::kUnknown) {
    out += std::string(kRunning.name) + " " + (service.running == State::kUp ? "1" : "0") + "\n";
  }
  return out;
}

}  // namespace report
}  // namespace lw
