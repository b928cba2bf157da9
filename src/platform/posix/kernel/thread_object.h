// The thread object behind a thread handle; shared by thread.cpp (creation,
// suspension) and sync.cpp (waiting for a thread's end).
#ifndef LINEWARDEN_PLATFORM_POSIX_THREAD_OBJECT_H
#define LINEWARDEN_PLATFORM_POSIX_THREAD_OBJECT_H

#include <condition_variable>
#include <mutex>

#include "platform/posix/layer.h"

namespace lw {

// Windows refuses a suspension beyond this count (MAXIMUM_SUSPEND_COUNT).
constexpr DWORD kMaximumSuspendCount = 127;

struct ThreadObject : HandleObject {
  ThreadObject() : HandleObject(HandleKind::Thread) {}
  std::mutex lock;                  // guards the fields below
  std::condition_variable changed;  // suspend count dropped to 0, or the thread ended
  DWORD suspendCount = 0;
  bool parked = false;  // waiting at a suspension point for the count to reach 0
  bool finished = false;
  DWORD exitCode = 259;  // STILL_ACTIVE
  DWORD id = 0;
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
};

// A number that names the calling thread for as long as the process runs;
// mutexes record their owner with it.
uint64_t CurrentThreadKey();

}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_THREAD_OBJECT_H
