// The report as one self-contained HTML page, the picture inside it
// (render.h).
#include <string>
#include <vector>

#include "core/report/parts.h"
#include "core/report/render.h"
#include "core/time_text.h"

namespace lw {
namespace report {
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
      out += "<td data-label=\"" + heads[c] + "\">" + row[c] + "</td>";
    }
    out += "</tr>\n";
  }
  return out + "</tbody>\n</table>\n";
}

}  // namespace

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
      "h2{font-size:1.1em;margin:0.8em 0 0.2em 0}\n"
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
  // The page's title is the one: the picture comes without its own.
  out += RenderSvgWithoutTitle(window, hosts);
  if (hosts.empty()) return out + "</body>\n</html>\n";
  std::vector<std::vector<std::string>> rows;
  for (const HostFigures& h : hosts) {
    rows.push_back({XmlEscape(DisplayText(h.host)), std::to_string(h.outages),
                    FormatSeconds(h.downSeconds), FormatSeconds(h.unknownSeconds),
                    XmlEscape(FormatAvailability(h.availabilityHundredths)),
                    h.outages > 0 ? FormatSeconds(h.longestSeconds) : "-", MeanText(h),
                    XmlEscape(EndState(h))});
  }
  out += "<h2>Hosts</h2>\n";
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
  if (!rows.empty()) out += "<h2>Outages</h2>\n" + HtmlTable({"Host", "Down from", "For", "Ended"}, rows);
  return out + "</body>\n</html>\n";
}

}  // namespace report
}  // namespace lw
