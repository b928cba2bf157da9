// The queue of events that wait for the log: the order in which they are
// written, the bounds, and the count of what did not fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/eventlog/eventlog_queue.h"

namespace {

using lw::eventlog::EventQueue;
using lw::eventlog::Loss;
using lw::eventlog::PendingEvent;

PendingEvent Event(uint64_t order, int64_t raised, size_t textBytes = 10) {
  PendingEvent e;
  e.order = order;
  e.raised = raised;
  e.strings = std::string(textBytes, 'x');
  return e;
}

// The orders of the events as the drain would write them: front, removed.
std::vector<uint64_t> Drained(EventQueue* queue) {
  std::vector<uint64_t> orders;
  while (!queue->empty()) {
    orders.push_back(queue->front().order);
    queue->Remove(queue->front().order);
  }
  return orders;
}

// Events come in out of order when a caller's direct write fails after a
// later event was queued; they are written in the order they were raised.
// An event that comes in before the one being written takes the front, and
// the written one is removed, not the new front.
TEST(EventQueueTest, WritesInTheOrderTheEventsWereRaised) {
  EventQueue queue(100, 1 << 20);
  for (uint64_t order : {2u, 5u, 3u, 7u}) ASSERT_TRUE(queue.Keep(Event(order, 100)));
  EXPECT_EQ(2u, queue.front().order);
  ASSERT_TRUE(queue.Keep(Event(1, 100)));   // raised first, queued last
  const uint64_t beingWritten = 1;
  ASSERT_TRUE(queue.Keep(Event(0, 100)));   // came in while 1 was written
  queue.Remove(beingWritten);
  EXPECT_EQ((std::vector<uint64_t>{0, 2, 3, 5, 7}), Drained(&queue));
  EXPECT_EQ(0u, queue.bytes());
}

// Whichever bound is reached first refuses the event, which is counted with
// its time; once there is room again events are kept again.
TEST(EventQueueTest, WhatDoesNotFitIsCountedWithItsTimes) {
  const size_t one = lw::eventlog::QueuedBytes(Event(1, 0, 100));
  struct Case {
    const char* what;
    size_t maxEvents;
    size_t maxBytes;
    size_t kept;
  } cases[] = {
      {"the count", 3, 100 * one, 3},
      {"the bytes", 100, 2 * one + one / 2, 2},
  };
  for (const Case& c : cases) {
    EventQueue queue(c.maxEvents, c.maxBytes);
    for (uint64_t i = 1; i <= 6; ++i) queue.Keep(Event(i, 1000 + static_cast<int64_t>(i), 100));
    EXPECT_EQ(c.kept, queue.size()) << c.what;
    EXPECT_EQ(c.kept * one, queue.bytes()) << c.what;
    EXPECT_EQ(6 - c.kept, queue.loss().count) << c.what;
    EXPECT_EQ(1000 + static_cast<int64_t>(c.kept) + 1, queue.loss().first) << c.what;
    EXPECT_EQ(1006, queue.loss().last) << c.what;
    queue.Remove(1);
    EXPECT_TRUE(queue.Keep(Event(7, 1007, 100))) << c.what;
    EXPECT_FALSE(queue.Keep(Event(8, 1008, 100))) << c.what;
    EXPECT_EQ(1008, queue.loss().last) << c.what;
  }
}

// The loss taken to be recorded and put back when the log refused it once
// more: counted together with what was lost meanwhile, the times widened.
TEST(EventQueueTest, ALossPutBackJoinsWhatWasLostMeanwhile) {
  EventQueue queue(0, 0);
  queue.CountLost(50);
  queue.CountLost(40);
  Loss taken = queue.TakeLoss();
  EXPECT_EQ(0u, queue.loss().count);
  queue.CountLost(70);
  queue.PutBackLoss(taken);
  EXPECT_EQ(3u, queue.loss().count);
  EXPECT_EQ(40, queue.loss().first);
  EXPECT_EQ(70, queue.loss().last);
}

TEST(EventQueueTest, TheLossTextGivesTheCountAndTheTimesInUtc) {
  Loss one;
  one.count = 1;
  one.first = one.last = 1700000000;
  EXPECT_EQ(
      "The event log lost 1 event raised between 2023-11-14 22:13:20 and 2023-11-14 22:13:20 "
      "(UTC): the log could not be written and its queue was full.",
      lw::eventlog::LossText(one));
  Loss many;
  many.count = 12;
  many.first = 1700000000;
  many.last = 1700003661;
  EXPECT_EQ(
      "The event log lost 12 events raised between 2023-11-14 22:13:20 and 2023-11-14 23:14:21 "
      "(UTC): the log could not be written and its queue was full.",
      lw::eventlog::LossText(many));
}

}  // namespace
