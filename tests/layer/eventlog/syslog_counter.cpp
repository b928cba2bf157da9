// The C library's openlog, syslog and closelog, stood in for in the event
// log's test programs: each call is counted in lwtest::syslogCalls and
// reaches no log of the machine's, whatever a test's root.
#include <atomic>

#include "layer/eventlog/eventlog_fixture.h"

namespace lwtest {
std::atomic<int> syslogCalls{0};
}  // namespace lwtest

extern "C" void openlog(const char*, int, int) { ++lwtest::syslogCalls; }
extern "C" void syslog(int, const char*, ...) { ++lwtest::syslogCalls; }
extern "C" void closelog(void) { ++lwtest::syslogCalls; }
