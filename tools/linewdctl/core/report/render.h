// The availability figures as an operator reads them: a table, JSON, one
// self-contained SVG picture, one self-contained HTML page, and the
// Prometheus text exposition format. Pure: each result depends on the
// figures and the process's time zone (TZ) alone. One file of this folder
// per format, each over the figures of core/availability.h.
//
// Host names come from the event log and may hold any byte. Every rendering
// but the metrics' shows a host through DisplayText first, which keeps printable UTF-8 and
// writes anything else as \xNN (and a backslash as \\), so that no name can
// break the format it stands in and two names never show alike; each format
// then escapes that text by its own rules (JSON's through escapes.h,
// as the events' JSON does).
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_REPORT_RENDER_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_REPORT_RENDER_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "core/availability.h"

namespace lw {
namespace report {

struct Window {
  int64_t since = 0;
  int64_t until = 0;
};

std::string DisplayText(const std::string& bytes);
std::string XmlEscape(const std::string& text);
// A label value of the Prometheus text format, without its quotes: the
// bytes themselves, with only a backslash, a double quote and a line feed
// escaped as the format asks. The format takes UTF-8 alone, and a host
// entry is a byte string of the system's ANSI code page, so a byte that is
// not part of valid UTF-8 stands as the Latin-1 character of its value.
// The metrics' hosts go through this alone, not DisplayText: a label is
// matched by rules and receivers, and must be the host entry as configured.
std::string PrometheusLabel(const std::string& bytes);

// "0s", "59s", "1m 05s", "2h 03m 00s", "3d 04h 05m 06s".
std::string FormatSeconds(int64_t seconds);
// "99.95%", or "-" without up or down time.
std::string FormatAvailability(int64_t hundredths);

std::string RenderTable(const Window& window, const std::vector<HostFigures>& hosts);
std::string RenderJson(const Window& window, const std::vector<HostFigures>& hosts);
std::string RenderSvg(const Window& window, const std::vector<HostFigures>& hosts);
std::string RenderHtml(const Window& window, const std::vector<HostFigures>& hosts);

// The service as its manager tells it, not as the log's last start does: a
// process killed without its supervisor writes no event.
struct ServiceNow {
  State running = State::kUnknown;  // kUp running, kDown not running, kUnknown not asked
};

// The hosts' figures from the log, and their states only while the service
// runs: the states of a service that does not run are old news.
std::string RenderMetrics(const std::map<std::string, HostNow>& hosts, const ServiceNow& service);

}  // namespace report
}  // namespace lw

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_REPORT_RENDER_H
