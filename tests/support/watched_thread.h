// A test's own thread whose kernel id is known from its first instruction,
// so that the test can see in which system call it is blocked and act only
// once a worker sits in its blocking read or wait.
#ifndef LINEWARDEN_TESTS_SUPPORT_WATCHED_THREAD_H
#define LINEWARDEN_TESTS_SUPPORT_WATCHED_THREAD_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/wait_for.h"

namespace lwtest {

class WatchedThread {
 public:
  WatchedThread() = default;
  ~WatchedThread() { Join(); }
  WatchedThread(const WatchedThread&) = delete;
  WatchedThread& operator=(const WatchedThread&) = delete;

  // Runs `body` on a new thread; returns once the thread's id is known.
  void Start(std::function<void()> body);
  void Join();

  pid_t id() const { return id_; }
  // True while the thread is blocked in poll or ppoll: the layer's blocking
  // mailslot reads and writes wait there.
  bool InPoll() const;
  // True while the thread waits on a futex: a lock, an event or a mutex of
  // the kernel family.
  bool InFutexWait() const;

 private:
  std::atomic<pid_t> id_{0};
  std::thread thread_;
};

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_WATCHED_THREAD_H
