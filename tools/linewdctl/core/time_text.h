// The forms in which linewdctl shows a time; the forms it reads are
// time_spec.h's.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_TIME_TEXT_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_TIME_TEXT_H

#include <stdint.h>

#include <string>

namespace ctl {

// Seconds since 1970 as ISO 8601 in UTC: "2023-11-14T22:13:20Z".
std::string IsoUtcTime(int64_t seconds);

// Seconds since 1970 as the plain forms show a time: "2026-12-22 07:31:54",
// local time.
std::string LocalTime(int64_t seconds);

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_TIME_TEXT_H
