// The report as a table for the terminal (render.h).
#include <algorithm>
#include <string>
#include <vector>

#include "core/report/parts.h"
#include "core/report/render.h"
#include "core/time_text.h"

namespace lw {
namespace report {
namespace {

// Characters on screen, for lining up the table's columns.
size_t Width(const std::string& s) {
  size_t n = 0;
  for (char c : s) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "é" is the two
    // bytes C3 A9 but one column. The cast keeps the test independent of whether char is signed.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Pad(const std::string& s, size_t width, bool right) {
  size_t w = Width(s);
  // A text already as wide as its column is returned whole, never cut.
  if (w >= width) return s;
  std::string fill(width - w, ' ');
  return right ? fill + s : s + fill;
}

}  // namespace

// Works in two passes for each of its two parts: first every cell is measured, then the lines are
// written with the widths found.
std::string RenderTable(const Window& window, const std::vector<HostFigures>& hosts) {
  std::string out = "Availability from " + ctl::LocalTime(window.since) + " to " +
                    ctl::LocalTime(window.until) + "\n\n";
  if (hosts.empty()) return out + "No host has events in this window.\n";
  const char* const kHeads[] = {"HOST",    "OUTAGES", "DOWNTIME", "UNKNOWN",
                                "AVAILABLE", "LONGEST", "MEAN TO RESTORE", "AT THE END"};
  std::vector<std::vector<std::string>> rows;
  // The headings are row 0, so they count towards the column widths like any other cell, and
  // `rows[0]` exists when the widths are sized. The cells below must keep the order of the
  // headings.
  rows.push_back(std::vector<std::string>(std::begin(kHeads), std::end(kHeads)));
  for (const HostFigures& h : hosts) {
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
  // Without a single outage the second part is left out, its heading included.
  bool any = false;
  for (const HostFigures& h : hosts) any = any || !h.outageList.empty();
  if (!any) return out;
  out += "\nOutages:\n";
  size_t hostWidth = 0, startWidth = 0, lengthWidth = 0;
  // Used for both measuring and printing, so the suffix is part of the width and the columns after
  // it stay aligned.
  auto startText = [](const Outage& o) {
    return ctl::LocalTime(o.start) + (o.beganBefore ? " (and before)" : "");
  };
  for (const HostFigures& h : hosts) {
    // Measured outside the inner loop, so a host without outages also widens the column though it
    // gets no line here.
    hostWidth = std::max(hostWidth, Width(DisplayText(h.host)));
    for (const Outage& o : h.outageList) {
      startWidth = std::max(startWidth, Width(startText(o)));
      lengthWidth = std::max(lengthWidth, Width(FormatSeconds(o.end - o.start)));
    }
  }
  for (const HostFigures& h : hosts) {
    // Each line repeats its host's name, and the widths span all hosts, so the lines form one
    // table.
    for (const Outage& o : h.outageList) {
      out += "  " + Pad(DisplayText(h.host), hostWidth, false) + "  " +
             Pad(startText(o), startWidth, false) + "  " +
             Pad(FormatSeconds(o.end - o.start), lengthWidth, true) + "  " + EndWord(o.how) +
             "\n";
    }
  }
  return out;
}

}  // namespace report
}  // namespace lw
