// Events, mutexes, WaitForSingleObject and ExitProcess.
//
// Limitation: only unnamed objects exist; a name is refused with
// ERROR_NOT_SUPPORTED, since the system never shares an object by name.
// As on Windows, a successful creation sets the last error to ERROR_SUCCESS
// (a named object that already existed would give ERROR_ALREADY_EXISTS).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/posix/layer.h"
#include "platform/posix/kernel/thread_object.h"

namespace lw {
namespace {

struct EventObject : HandleObject {
  EventObject() : HandleObject(HandleKind::Event) {}
  std::mutex lock;
  std::condition_variable changed;
  bool manualReset = false;
  bool signalled = false;
};

// A mutex with an owner and a recursion count, as Win32 mutexes have.
struct MutexObject : HandleObject {
  MutexObject() : HandleObject(HandleKind::Mutex) {}
  std::mutex lock;
  std::condition_variable changed;
  uint64_t owner = 0;  // CurrentThreadKey() of the owner, 0 when free
  DWORD recursion = 0;
};

// Waits on `cv` until `ready` holds or the time-out runs out; true when ready.
template <typename Ready>
bool WaitUntil(std::unique_lock<std::mutex>& guard, std::condition_variable& cv, DWORD ms,
               Ready ready) {
  if (ms == INFINITE) {
    cv.wait(guard, ready);
    return true;
  }
  return cv.wait_for(guard, std::chrono::milliseconds(ms), ready);
}

}  // namespace
}  // namespace lw

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
  lw::LayerCall call;
  (void)attributes;
  if (name != nullptr) return lw::Fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));
  auto e = std::make_shared<lw::EventObject>();
  e->manualReset = manualReset != FALSE;
  e->signalled = initialState != FALSE;
  HANDLE handle = lw::InsertHandle(e);
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);  // no object of that name existed
  return handle;
}

BOOL WINAPI SetEvent(HANDLE event) {
  lw::LayerCall call;
  auto e = lw::LookupAs<lw::EventObject>(event, lw::HandleKind::Event);
  if (!e) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  {
    std::lock_guard<std::mutex> guard(e->lock);
    e->signalled = true;
  }
  e->changed.notify_all();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE event) {
  lw::LayerCall call;
  auto e = lw::LookupAs<lw::EventObject>(event, lw::HandleKind::Event);
  if (!e) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  std::lock_guard<std::mutex> guard(e->lock);
  e->signalled = false;
  return TRUE;
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  lw::LayerCall call;
  (void)attributes;
  if (name != nullptr) return lw::Fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));
  auto m = std::make_shared<lw::MutexObject>();
  if (initialOwner) {
    m->owner = lw::CurrentThreadKey();
    m->recursion = 1;
  }
  HANDLE handle = lw::InsertHandle(m);
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);  // no object of that name existed
  return handle;
}

BOOL WINAPI ReleaseMutex(HANDLE mutex) {
  lw::LayerCall call;
  auto m = lw::LookupAs<lw::MutexObject>(mutex, lw::HandleKind::Mutex);
  if (!m) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  {
    std::lock_guard<std::mutex> guard(m->lock);
    if (m->owner != lw::CurrentThreadKey()) return lw::Fail(ERROR_NOT_OWNER, FALSE);
    if (--m->recursion > 0) return TRUE;
    m->owner = 0;
  }
  m->changed.notify_all();
  return TRUE;
}

// Waits for an event, a mutex or the end of a thread. Limitation: a mutex
// whose owner ended without releasing it stays owned (Windows would hand it
// on as abandoned); the system never lets a thread end while it holds one.
DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  lw::LayerCall call;
  if (auto e = lw::LookupAs<lw::EventObject>(object, lw::HandleKind::Event)) {
    std::unique_lock<std::mutex> guard(e->lock);
    if (!lw::WaitUntil(guard, e->changed, milliseconds, [&] { return e->signalled; })) {
      return WAIT_TIMEOUT;
    }
    if (!e->manualReset) e->signalled = false;
    return WAIT_OBJECT_0;
  }
  if (auto m = lw::LookupAs<lw::MutexObject>(object, lw::HandleKind::Mutex)) {
    uint64_t me = lw::CurrentThreadKey();
    std::unique_lock<std::mutex> guard(m->lock);
    if (m->owner == me) {
      ++m->recursion;
      return WAIT_OBJECT_0;
    }
    if (!lw::WaitUntil(guard, m->changed, milliseconds, [&] { return m->owner == 0; })) {
      return WAIT_TIMEOUT;
    }
    m->owner = me;
    m->recursion = 1;
    return WAIT_OBJECT_0;
  }
  if (auto t = lw::LookupAs<lw::ThreadObject>(object, lw::HandleKind::Thread)) {
    std::unique_lock<std::mutex> guard(t->lock);
    if (!lw::WaitUntil(guard, t->changed, milliseconds, [&] { return t->finished; })) {
      return WAIT_TIMEOUT;
    }
    return WAIT_OBJECT_0;
  }
  return lw::Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
}

namespace lw {
namespace {

// The work of AtOrderlyEnd, in the order it was given. A few families at
// most give any, once each.
constexpr int kMaxEndWork = 8;
std::mutex endLock;
void (*endWork[kMaxEndWork])() = {};
int endWorkCount = 0;

}  // namespace

void AtOrderlyEnd(void (*finish)()) {
  std::lock_guard<std::mutex> guard(endLock);
  if (endWorkCount == kMaxEndWork) return;
  endWork[endWorkCount++] = finish;
  if (endWorkCount == 1) atexit(RunOrderlyEnd);
}

void RunOrderlyEnd() {
  void (*work[kMaxEndWork])();
  int count;
  {
    std::lock_guard<std::mutex> guard(endLock);
    count = endWorkCount;
    for (int i = 0; i < count; ++i) work[i] = endWork[i];
  }
  for (int i = 0; i < count; ++i) work[i]();
}

}  // namespace lw

// Ends the process at once, with the code as exit status. Standard output
// is flushed first, as the C runtime of Windows does on process detach, and
// the layer's own work of an orderly end is done (events that wait for the
// log are written); no destructor or exit handler runs, so worker threads
// that are still running or parked cannot trip over torn-down objects.
void WINAPI ExitProcess(UINT exitCode) {
  lw::RunOrderlyEnd();
  fflush(nullptr);
  _exit(static_cast<int>(exitCode));
}
