// What the report's formats share beside the public model of render.h:
// the printf-style formatter and the words and texts for a host's state and
// its outages, so that each format says them alike.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_REPORT_PARTS_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_REPORT_PARTS_H

#include <string>

#include "core/availability.h"
#include "core/report/render.h"

namespace lw {
namespace report {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "up", "down", "unknown".
const char* StateWord(State s);
// How an outage ended, as the table and the page say it ("still down").
const char* EndWord(OutageEnd how);
// How an outage ended, as JSON's "ended" field says it ("open").
const char* EndKey(OutageEnd how);
// "up since 2026-12-22 07:31:54", or "unknown".
std::string EndState(const HostFigures& h);
// The mean time to restore, or "-" where there is none.
std::string MeanText(const HostFigures& h);
// One outage in a sentence, for the picture's tooltips.
std::string OutageTitle(const std::string& host, const Outage& o);

// The picture without its own title and heading line, for the page, whose
// title is the one; all else stands where it stands in RenderSvg's.
std::string RenderSvgWithoutTitle(const Window& window, const std::vector<HostFigures>& hosts);

}  // namespace report
}  // namespace lw

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_REPORT_PARTS_H
