#include "support/watched_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace lwtest {
namespace {

// The number of the system call that thread `id` of this process is in;
// -1 while it runs in user space (or cannot be seen).
long SyscallOf(pid_t id) {
  std::ifstream in("/proc/self/task/" + std::to_string(id) + "/syscall");
  long number = -1;
  in >> number;
  return in ? number : -1;
}

}  // namespace

void WatchedThread::Start(std::function<void()> body) {
  thread_ = std::thread([this, body = std::move(body)] {
    id_ = static_cast<pid_t>(syscall(SYS_gettid));
    body();
  });
  while (id_ == 0) std::this_thread::yield();
}

void WatchedThread::Join() {
  if (thread_.joinable()) thread_.join();
}

bool WatchedThread::InPoll() const {
  long number = SyscallOf(id_);
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

bool WatchedThread::InFutexWait() const { return SyscallOf(id_) == SYS_futex; }

}  // namespace lwtest
