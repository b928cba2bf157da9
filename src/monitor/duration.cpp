// The text that tells an outage's length, for the restoration event.
#include "monitor/duration.h"

#include <math.h>
#include <stdio.h>

#include "config/text.h"
#include "platform/win32.h"

#define SECONDS_PER_HOUR 3600.0
#define SECONDS_PER_MINUTE 60.0

// One formatted part ("25 hours, "): six digits of hours and the words fit
// with room to spare.
#define DURATION_PART_SIZE 36

// What an outage reads as when the clock was set back while it lasted: the
// true length can no longer be told, and a made-up count would mislead.
static const char kClockSetBack[] = "an unknown time (the clock was set back during the outage)";

// Writes the time from downSince to now, by the same calendar clock that
// stamped downSince, into the caller's 80-character durationText: "less than
// 1 second" for no time at all, else the hours and the minutes where they are
// not 0 and always the seconds, joined by ", " ("1 hour, 0 seconds",
// "2 hours, 3 seconds"). Hours go on past a day. The text fits the %s of
// "The connection was down for %s."
void FormatOutageDuration(time_t downSince, char* durationText) {
  char part[DURATION_PART_SIZE];
  double elapsed = difftime(CalendarTime(), downSince);
  double hours;
  double minutes;
  int seconds;

  durationText[0] = '\0';
  if (elapsed == 0.0) {
    AppendText(durationText, DURATION_TEXT_SIZE, "less than 1 second");
    return;
  }
  if (elapsed < 0.0) {
    AppendText(durationText, DURATION_TEXT_SIZE, kClockSetBack);
    return;
  }
  hours = floor(elapsed / SECONDS_PER_HOUR);
  elapsed -= hours * SECONDS_PER_HOUR;
  minutes = floor(elapsed / SECONDS_PER_MINUTE);
  elapsed -= minutes * SECONDS_PER_MINUTE;
  seconds = (int)elapsed;

  // The counts are whole numbers; "%.0f" prints them as plain decimals
  // without the overflow an int conversion of a huge hour count would risk.
  if (hours != 0.0) {
    snprintf(part, sizeof part, "%.0f hour%s, ", hours, hours == 1.0 ? "" : "s");
    AppendText(durationText, DURATION_TEXT_SIZE, part);
  }
  if (minutes != 0.0) {
    snprintf(part, sizeof part, "%.0f minute%s, ", minutes, minutes == 1.0 ? "" : "s");
    AppendText(durationText, DURATION_TEXT_SIZE, part);
  }
  snprintf(part, sizeof part, "%i second%s", seconds, seconds == 1 ? "" : "s");
  AppendText(durationText, DURATION_TEXT_SIZE, part);
}
