// Threads: CreateThread, SuspendThread, ResumeThread, and the parking point
// where a suspended thread waits.
//
// Limitation: a thread is not stopped where it stands, as Windows does, but at
// its next entry to or return from a layer call (see LayerCall). The system's
// workers block and sleep only inside layer calls, so a suspended worker
// probes nothing, writes no event and starts no tone.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/posix/layer.h"
#include "platform/posix/testing.h"
#include "platform/posix/kernel/thread_object.h"

namespace lw {
namespace {

thread_local std::shared_ptr<ThreadObject> self;
std::atomic<DWORD> nextThreadId{1000};

// Test switch: how many creations still succeed before they fail (-1: all).
std::mutex failureLock;
int creationsBeforeFailure = -1;
DWORD creationFailure = ERROR_NOT_ENOUGH_MEMORY;

bool CreationRefused(DWORD* error) {
  std::lock_guard<std::mutex> guard(failureLock);
  if (creationsBeforeFailure < 0) return false;
  if (creationsBeforeFailure == 0) {
    *error = creationFailure;
    return true;
  }
  --creationsBeforeFailure;
  return false;
}

void Park(ThreadObject& t) {
  std::unique_lock<std::mutex> guard(t.lock);
  if (t.suspendCount == 0) return;
  t.parked = true;
  t.changed.wait(guard, [&] { return t.suspendCount == 0; });
  t.parked = false;
}

void Run(std::shared_ptr<ThreadObject> t) {
  self = t;
  Park(*t);  // CREATE_SUSPENDED: wait for the first resume
  DWORD code = t->start(t->parameter);
  {
    std::lock_guard<std::mutex> guard(t->lock);
    t->finished = true;
    t->exitCode = code;
  }
  t->changed.notify_all();
  self.reset();
}

}  // namespace

void SuspendPoint() {
  ThreadObject* t = self.get();
  if (t == nullptr) return;
  Park(*t);
}

uint64_t CurrentThreadKey() {
  static std::atomic<uint64_t> nextKey{1};
  thread_local uint64_t key = nextKey.fetch_add(1);
  return key;
}

namespace testing {

void SetCreateThreadFailure(int succeedFirst, DWORD error) {
  std::lock_guard<std::mutex> guard(failureLock);
  creationsBeforeFailure = succeedFirst;
  creationFailure = error;
}

bool IsParked(HANDLE thread) {
  auto t = LookupAs<ThreadObject>(thread, HandleKind::Thread);
  if (!t) return false;
  std::lock_guard<std::mutex> guard(t->lock);
  return t->parked && t->suspendCount > 0;
}

}  // namespace testing
}  // namespace lw

// The thread runs detached; its handle only observes it. Closing the handle
// neither stops the thread nor waits for it.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                           LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                           LPDWORD threadId) {
  lw::LayerCall call;
  (void)attributes;
  (void)stackSize;
  if (start == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  DWORD refusal;
  if (lw::CreationRefused(&refusal)) return lw::Fail(refusal, static_cast<HANDLE>(nullptr));
  auto t = std::make_shared<lw::ThreadObject>();
  t->start = start;
  t->parameter = parameter;
  t->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;
  t->id = lw::nextThreadId.fetch_add(4);
  HANDLE handle = lw::InsertHandle(t);
  if (handle == nullptr) return nullptr;
  try {
    std::thread(lw::Run, t).detach();
  } catch (...) {
    lw::RemoveHandle(handle, lw::HandleKind::Thread);
    return lw::Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
  }
  if (threadId != nullptr) *threadId = t->id;
  return handle;
}

// Returns the previous suspend count, as on Windows; (DWORD)-1 on failure.
// A suspension beyond the maximum count is refused with
// ERROR_SIGNAL_REFUSED, the code Windows gives for it. A thread that
// suspends itself parks on the way out of this call.
DWORD WINAPI SuspendThread(HANDLE thread) {
  lw::LayerCall call;
  auto t = lw::LookupAs<lw::ThreadObject>(thread, lw::HandleKind::Thread);
  if (!t) return lw::Fail(ERROR_INVALID_HANDLE, static_cast<DWORD>(-1));
  std::lock_guard<std::mutex> guard(t->lock);
  if (t->suspendCount >= lw::kMaximumSuspendCount) {
    return lw::Fail(ERROR_SIGNAL_REFUSED, static_cast<DWORD>(-1));
  }
  return t->suspendCount++;
}

DWORD WINAPI ResumeThread(HANDLE thread) {
  lw::LayerCall call;
  auto t = lw::LookupAs<lw::ThreadObject>(thread, lw::HandleKind::Thread);
  if (!t) return lw::Fail(ERROR_INVALID_HANDLE, static_cast<DWORD>(-1));
  DWORD previous;
  {
    std::lock_guard<std::mutex> guard(t->lock);
    previous = t->suspendCount;
    if (t->suspendCount > 0) --t->suspendCount;
  }
  if (previous == 1) t->changed.notify_all();
  return previous;
}
