// How an event of the system's own machine root reaches syslog: its
// priority and its text. The family's published reading side is
// platform/event_log_reading.h.
#ifndef LINEWARDEN_PLATFORM_POSIX_EVENTLOG_SYSLOG_TEXT_H
#define LINEWARDEN_PLATFORM_POSIX_EVENTLOG_SYSLOG_TEXT_H

#include <string>

#include "platform/win32.h"

namespace lw {
namespace eventlog {

// The syslog priority of an event of this type on the system's own machine
// root: LOG_ERR for errors, LOG_WARNING for warnings, LOG_INFO for the rest.
int SyslogPriority(WORD type);

// The text that syslog gets for an event whose insertion strings are
// `strings` as the table keeps them (each followed by one NUL): the strings
// joined by a blank, their Windows line ends as Unix ones.
std::string SyslogMessage(const std::string& strings);

}  // namespace eventlog
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_EVENTLOG_SYSLOG_TEXT_H
