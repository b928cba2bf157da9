// The events that the log could not take at once, kept in memory until it
// takes writes again (the writer, eventlog_writer.cpp, drains them).
//
// Windows' event log service accepts an event and lets its caller go on; the
// writer does the same within the process. An event that finds the log busy
// past the short wait, locked, on a full disk or failing its I/O waits here
// with the time it was raised, in the order in which the events were raised,
// so that none lands before one raised earlier that still waits.
//
// The queue is bounded, by a count of events and by the bytes they hold, so
// that a log that never comes back cannot take the process's memory. What
// does not fit is not kept but counted, with the first and the last time
// among the events lost, so that the writer can record the loss as one event
// when the log takes writes again.
#ifndef LINEWARDEN_PLATFORM_POSIX_EVENTLOG_EVENTLOG_QUEUE_H
#define LINEWARDEN_PLATFORM_POSIX_EVENTLOG_EVENTLOG_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>

#include "platform/win32.h"

namespace lw {
namespace eventlog {

// A log's bounds, as its key (EventLog\<log>) gives them.
constexpr DWORD kDefaultMaxSize = 20u * 1024 * 1024;  // as on current Windows
constexpr DWORD kNeverOverwrite = 0xFFFFFFFFu;

struct LogBounds {
  DWORD maxSize = kDefaultMaxSize;
  DWORD retention = 0;
};

// One event as ReportEventA took it, ready to be written into `database`.
struct PendingEvent {
  uint64_t order = 0;   // the process's count of events raised, from 1
  int64_t raised = 0;   // calendar seconds when it was raised: its time_generated
  std::string database;  // the file of the root its source was registered in
  std::string source;
  std::string log;
  LogBounds bounds;
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  std::string strings;  // each insertion string followed by one NUL
  WORD numStrings = 0;
  std::string data;
};

// The bounds of the queue: whichever is reached first. 10,000 events is
// more than a day of a busy service's reports; 8 MiB holds them with room.
constexpr size_t kQueueMaxEvents = 10000;
constexpr size_t kQueueMaxBytes = 8u * 1024 * 1024;

// What a pending event takes of the queue's bytes: its texts and data, and
// the record that holds them.
size_t QueuedBytes(const PendingEvent& event);

// Events that did not fit, counted since the loss was last recorded.
struct Loss {
  uint64_t count = 0;
  int64_t first = 0;  // the earliest and latest time among them
  int64_t last = 0;
};

class EventQueue {
 public:
  EventQueue(size_t maxEvents, size_t maxBytes) : maxEvents_(maxEvents), maxBytes_(maxBytes) {}

  // Keeps `event` in the order of its `order`, or, when it would take the
  // queue past either bound, counts it as lost. Returns whether it was kept.
  bool Keep(PendingEvent event);
  // Counts an event as lost that was never kept (or was taken off unwritten).
  void CountLost(int64_t raised);

  bool empty() const { return events_.empty(); }
  size_t size() const { return events_.size(); }
  size_t bytes() const { return bytes_; }
  // The event raised first among those that wait; the queue is not empty.
  const PendingEvent& front() const { return events_.front(); }
  // Takes the event of that `order` off the queue, written or lost: an
  // event raised earlier may have come in before it meanwhile.
  void Remove(uint64_t order);

  const Loss& loss() const { return loss_; }
  // Takes the loss counted so far, to be recorded; PutBackLoss adds it to
  // what has been counted since when it could not be.
  Loss TakeLoss();
  void PutBackLoss(const Loss& loss);

 private:
  const size_t maxEvents_;
  const size_t maxBytes_;
  std::deque<PendingEvent> events_;
  size_t bytes_ = 0;
  Loss loss_;
};

// The loss event: an error in the System log under the source "EventLog",
// with one insertion string, LossText's.
constexpr char kLossSource[] = "EventLog";
constexpr char kLossLog[] = "System";
// 6150, error (qualifiers 0xC000).
constexpr DWORD kEventsLost = 0xC0001806u;

// "The event log lost N event(s) raised between FIRST and LAST (UTC): the
// log could not be written and its queue was full.", the times as
// YYYY-MM-DD HH:MM:SS.
std::string LossText(const Loss& loss);

}  // namespace eventlog
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_EVENTLOG_EVENTLOG_QUEUE_H
