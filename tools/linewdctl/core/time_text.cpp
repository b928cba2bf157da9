// The forms in which linewdctl shows a time; see time_text.h.
#include "core/time_text.h"

#include <time.h>

#include <string>

namespace ctl {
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

}  // namespace ctl
