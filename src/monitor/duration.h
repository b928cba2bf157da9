// The text that tells an outage's length.
#ifndef LINEWARDEN_MONITOR_DURATION_H
#define LINEWARDEN_MONITOR_DURATION_H

#include <time.h>

// The caller's buffer: 80 characters.
#define DURATION_TEXT_SIZE 80

// Writes the time from downSince to now as hours, minutes and seconds
// ("2 minutes, 5 seconds"; "less than 1 second").
void FormatOutageDuration(time_t downSince, char* durationText);

#endif  // LINEWARDEN_MONITOR_DURATION_H
