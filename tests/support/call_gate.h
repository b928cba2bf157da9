// Holds a worker inside a hook of a test double, so that a test can act on
// it at a known point: the hook calls Pass(), which counts the calls, holds
// the `releasedAt`-th until Release() and the `forGoodAt`-th for good (the
// worker never ends by itself, so the test leaves it held there).
#ifndef LINEWARDEN_TESTS_SUPPORT_CALL_GATE_H
#define LINEWARDEN_TESTS_SUPPORT_CALL_GATE_H

#include <condition_variable>
#include <mutex>

namespace lwtest {

class CallGate {
 public:
  CallGate(int releasedAt, int forGoodAt) : releasedAt_(releasedAt), forGoodAt_(forGoodAt) {}

  void Pass() {
    std::unique_lock<std::mutex> guard(lock_);
    const int at = ++calls_;
    changed_.notify_all();
    if (at == releasedAt_) changed_.wait(guard, [this] { return released_; });
    if (at == forGoodAt_) changed_.wait(guard, [] { return false; });
  }

  int Calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }

  void Release() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  const int releasedAt_;
  const int forGoodAt_;
  std::mutex lock_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool released_ = false;
};

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_CALL_GATE_H
