// What linewdctl report and metrics print, in the cases that both the
// rendering's unit tests and the command's end-to-end tests check in full.
#ifndef LINEWARDEN_TESTS_SUPPORT_REPORT_TEXTS_H
#define LINEWARDEN_TESTS_SUPPORT_REPORT_TEXTS_H

namespace lwtest {

// The report's table of the example hour (ReportLog::HourExample, and the
// same events in the render test): 22:00 to 23:00 UTC on 2023-11-14.
inline constexpr char kHourTable[] =
    "Availability from 2023-11-14 22:00:00 to 2023-11-14 23:00:00\n"
    "\n"
    "HOST       OUTAGES  DOWNTIME  UNKNOWN  AVAILABLE  LONGEST  MEAN TO RESTORE  AT THE END\n"
    "192.0.2.7        1    5m 00s  10m 00s     90.00%   5m 00s           5m 00s  down since "
    "2023-11-14 22:55:00\n"
    "router1          1   10m 00s  10m 00s     80.00%  10m 00s          10m 00s  up since "
    "2023-11-14 22:50:00\n"
    "\n"
    "Outages:\n"
    "  192.0.2.7  2023-11-14 22:55:00   5m 00s  still down\n"
    "  router1    2023-11-14 22:10:00  10m 00s  restored\n";

// The HELP and TYPE lines of the five metric families, in their order.
inline constexpr char kMetricHeads[5][400] = {
    "# HELP linewarden_host_up Whether the host answered at its last report: 1 up, 0 down; "
    "absent while unknown (no report since the service started) and while the service does "
    "not run.\n"
    "# TYPE linewarden_host_up gauge\n",
    "# HELP linewarden_host_outages_total Outages of the host that the event log holds, the "
    "open one included.\n"
    "# TYPE linewarden_host_outages_total counter\n",
    "# HELP linewarden_host_downtime_seconds_total Seconds of the host's ended outages that the "
    "event log holds.\n"
    "# TYPE linewarden_host_downtime_seconds_total counter\n",
    "# HELP linewarden_host_last_change_timestamp_seconds When the host's state last changed "
    "(Unix time).\n"
    "# TYPE linewarden_host_last_change_timestamp_seconds gauge\n",
    "# HELP linewarden_service_running Whether the service runs, as its service manager tells: "
    "1 running, 0 not (stopped, starting, stopping, paused, or not installed).\n"
    "# TYPE linewarden_service_running gauge\n",
};

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_REPORT_TEXTS_H
