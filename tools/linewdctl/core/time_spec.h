// The time forms that linewdctl's --since and --until take, as an
// administrator types them to journalctl:
//
//   YYYY-MM-DD              midnight at the start of that day, local time
//   YYYY-MM-DD HH:MM        that minute, local time
//   YYYY-MM-DD HH:MM:SS     that second, local time
//   today, yesterday        midnight at the start of the day, local time
//   -30m, -2h, -7d, -45s    that long before now
//
// Pure: the result depends on the text, the given current time and the
// process's time zone (TZ) alone, so a test fixes all three.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_TIME_SPEC_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_TIME_SPEC_H

#include <ctime>
#include <string>

namespace ctl {

// The forms, for a usage line or an error.
extern const char kTimeSpecForms[];

// Reads text as one of the forms above, relative to now. On success sets
// *seconds (seconds since 1970-01-01 00:00:00 UTC) and returns true; on
// failure leaves *seconds alone, sets *error to a short reason in the words
// of the text ("there is no day 30 in 2026-02") and returns false.
bool ParseTimeSpec(const std::string& text, time_t now, long long* seconds, std::string* error);

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_TIME_SPEC_H
