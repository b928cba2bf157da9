// The queue of events that wait for the log (eventlog_queue.h).
#include "platform/posix/eventlog/eventlog_queue.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace lw {
namespace eventlog {
namespace {

// "YYYY-MM-DD HH:MM:SS" of a calendar time, in UTC: the loss is read on
// machines and in journals of any time zone.
std::string UtcText(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  char text[32];  // 19 characters for any year of four digits, and the NUL
  if (gmtime_r(&t, &parts) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

}  // namespace

size_t QueuedBytes(const PendingEvent& event) {
  return sizeof event + event.database.size() + event.source.size() + event.log.size() +
         event.strings.size() + event.data.size();
}

bool EventQueue::Keep(PendingEvent event) {
  const size_t bytes = QueuedBytes(event);
  if (events_.size() >= maxEvents_ || bytes_ + bytes > maxBytes_) {
    CountLost(event.raised);
    return false;
  }
  // Nearly always the newest: only an event whose direct write failed
  // while a later one was being queued comes in before the tail.
  auto at = std::upper_bound(
      events_.begin(), events_.end(), event.order,
      [](uint64_t order, const PendingEvent& waiting) { return order < waiting.order; });
  events_.insert(at, std::move(event));
  bytes_ += bytes;
  return true;
}

void EventQueue::CountLost(int64_t raised) {
  if (loss_.count == 0 || raised < loss_.first) loss_.first = raised;
  if (loss_.count == 0 || raised > loss_.last) loss_.last = raised;
  ++loss_.count;
}

void EventQueue::Remove(uint64_t order) {
  auto at = std::lower_bound(
      events_.begin(), events_.end(), order,
      [](const PendingEvent& waiting, uint64_t wanted) { return waiting.order < wanted; });
  if (at == events_.end() || at->order != order) return;
  bytes_ -= QueuedBytes(*at);
  events_.erase(at);
}

Loss EventQueue::TakeLoss() {
  Loss taken = loss_;
  loss_ = Loss();
  return taken;
}

void EventQueue::PutBackLoss(const Loss& loss) {
  if (loss.count == 0) return;
  if (loss_.count == 0 || loss.first < loss_.first) loss_.first = loss.first;
  if (loss_.count == 0 || loss.last > loss_.last) loss_.last = loss.last;
  loss_.count += loss.count;
}

std::string LossText(const Loss& loss) {
  return "The event log lost " + std::to_string(loss.count) +
         (loss.count == 1 ? " event" : " events") + " raised between " + UtcText(loss.first) +
         " and " + UtcText(loss.last) +
         " (UTC): the log could not be written and its queue was full.";
}

}  // namespace eventlog
}  // namespace lw
