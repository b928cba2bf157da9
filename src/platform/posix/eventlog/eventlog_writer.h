// What the event log's writer (eventlog_writer.cpp) offers the other
// families beside its Win32 calls: the wait for the events that the log
// could not take at once.
#ifndef LINEWARDEN_PLATFORM_POSIX_EVENTLOG_EVENTLOG_WRITER_H
#define LINEWARDEN_PLATFORM_POSIX_EVENTLOG_EVENTLOG_WRITER_H

namespace lw {
namespace eventlog {

// How long the process's orderly end and a service's stopped report wait
// for the queue to be written.
constexpr int kEndWaitMs = 5000;

// Waits, for `milliseconds` at most, until every event that waits for the
// log has been written (or, refused by it for good, counted as lost and the
// loss recorded). Returns whether it got there; if not, a line on standard
// error says how many events are left, which the process's end then loses.
// The process's orderly end runs it with kEndWaitMs by itself.
bool WritePendingEvents(int milliseconds);

}  // namespace eventlog
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_EVENTLOG_EVENTLOG_WRITER_H
