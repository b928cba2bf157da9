// The kernel family on the real facility: threads and their suspension,
// events, mutexes, waits, handles, the last error, the message texts, the
// executable's path, the end of the process and the machine root.
#include <gtest/gtest.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/posix/layer.h"
#include "platform/posix/testing.h"
#include "support/child.h"
#include "support/skip.h"
#include "support/temp_root.h"

namespace {

// Put into the last error before a call, it tells "left alone" from "set to some code". It also
// fills result fields that a thread has yet to write, so a result that was never stored cannot
// pass for a real one.
constexpr DWORD kSentinel = 0xdeadbeef;
// What SuspendThread and ResumeThread return on failure: 0xffffffff as a DWORD. It is greater than
// any real count, so a loop that goes on while the count is above 1 has to test for it separately.
constexpr DWORD kFailedCount = static_cast<DWORD>(-1);
// A bound for waits that a working layer ends at once; reaching it fails the
// test instead of hanging it.
constexpr DWORD kPatienceMs = 10000;

// Adds no members of its own; the `root` that the later tests build paths from comes from
// RootTest. StepperTest derives from it to add a running worker.
class KernelTest : public lwtest::RootTest {};

// Polls until the thread waits at a suspension point, for at most
// kPatienceMs.
bool WaitParked(HANDLE thread) {
  // The bound is a count of rounds, each with a sleep of at least 1 ms, so a thread that never
  // parks makes the caller fail after 10000 rounds instead of hanging.
  for (DWORD i = 0; i < kPatienceMs; ++i) {
    if (lw::testing::IsParked(thread)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// ---------------------------------------------------------------------------
// A worker that takes one step for every signal of `go` and reports each
// step on `stepped`: every step passes through layer calls only.
// ---------------------------------------------------------------------------
struct Stepper {
  HANDLE go = NULL;       // auto-reset: one step per signal
  HANDLE stepped = NULL;  // auto-reset: set after each step
  // Atomic because the worker adds to it while the test reads it, at times with no event between
  // the two, as when a test checks that a parked worker has not moved on.
  std::atomic<int> steps{0};
  // Looked at only after a signal of `go`, so whoever sets it must signal `go` afterwards to have
  // it noticed.
  std::atomic<bool> stop{false};
};

// Returns 0 when told to stop and 1 when the wait itself fails. The step is counted before
// `stepped` is set, so a test that has waited for `stepped` reads a count that includes the step;
// the other order would let it read the old one.
DWORD WINAPI StepLoop(LPVOID parameter) {
  Stepper* s = static_cast<Stepper*>(parameter);
  for (;;) {
    if (WaitForSingleObject(s->go, INFINITE) != WAIT_OBJECT_0) return 1;
    if (s->stop) return 0;
    s->steps.fetch_add(1);
    SetEvent(s->stepped);
  }
}

// Runs StepLoop on a worker that shares `s` with the test. The worker holds a pointer into the
// fixture, so TearDown has to see the thread end before the fixture goes away.
class StepperTest : public KernelTest {
 protected:
  void SetUp() override {
    s.go = CreateEventA(NULL, FALSE, FALSE, NULL);
    s.stepped = CreateEventA(NULL, FALSE, FALSE, NULL);
    ASSERT_NE(nullptr, s.go);
    ASSERT_NE(nullptr, s.stepped);
    // Comes after both events are known to exist, since the worker waits on s.go as soon as it
    // starts.
    worker = CreateThread(NULL, 0, StepLoop, &s, 0, NULL);
    ASSERT_NE(nullptr, worker);
  }
  // Ends the worker in whatever state the test left it. The suspensions go first, because a parked
  // worker could not answer the signal; then `stop` is set before `go` is signalled, so the
  // wake-up finds it true. The events are closed last, once the worker no longer uses them.
  void TearDown() override {
    if (worker != NULL) {
      DWORD count;
      do {
        // ResumeThread returns the count from before the call. With three suspensions open it
        // gives 3, 2 and 1, and the 1 ends the loop because the count is then 0. A worker that was
        // not suspended gives 0 and ends it at once.
        count = ResumeThread(worker);
      } while (count > 1 && count != kFailedCount);
      s.stop = true;
      SetEvent(s.go);
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker, kPatienceMs));
      CloseHandle(worker);
    }
    CloseHandle(s.go);
    CloseHandle(s.stepped);
  }
  // Lets the worker take one step and waits for it.
  void Step() {
    ASSERT_TRUE(SetEvent(s.go));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s.stepped, kPatienceMs));
  }

  Stepper s;
  HANDLE worker = NULL;
};

// Walks one suspension through from count 0 to 1 and back. The signal is sent while the worker is
// suspended, so the test can tell a worker that is held from one that merely has nothing to do.
TEST_F(StepperTest, SuspendedThreadMakesNoProgressAndResumesWhereItStood) {
  Step();
  ASSERT_EQ(1, s.steps);

  SetLastError(kSentinel);
  EXPECT_EQ(0u, SuspendThread(worker));
  EXPECT_EQ(kSentinel, GetLastError());
  // The signal ends the worker's wait, but the worker parks on its way out
  // of that call (or at the entry of its next one), before the step.
  ASSERT_TRUE(SetEvent(s.go));
  // Without this wait, the checks below could pass simply because the worker had not yet had time
  // to run.
  ASSERT_TRUE(WaitParked(worker));
  EXPECT_EQ(1, s.steps);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(s.stepped, 0));

  SetLastError(kSentinel);
  EXPECT_EQ(1u, ResumeThread(worker));
  EXPECT_EQ(kSentinel, GetLastError());
  // It goes on from where it stood: the wait it had ended is not repeated,
  // so the step comes without another signal.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s.stepped, kPatienceMs));
  // Read only after the wait on `stepped`, which the worker sets after counting, so the 2 is
  // certain to be there.
  EXPECT_EQ(2, s.steps);
  EXPECT_FALSE(lw::testing::IsParked(worker));
}

// Three suspensions return the earlier counts 0, 1 and 2 and leave the count at 3. The resumes
// return 3, 2 and 1, and only the last sets the worker free; the single signal sent meanwhile then
// yields exactly one step.
TEST_F(StepperTest, NestedSuspendsNeedAsManyResumes) {
  Step();
  SetLastError(kSentinel);
  EXPECT_EQ(0u, SuspendThread(worker));
  EXPECT_EQ(1u, SuspendThread(worker));
  EXPECT_EQ(2u, SuspendThread(worker));
  ASSERT_TRUE(SetEvent(s.go));
  ASSERT_TRUE(WaitParked(worker));

  EXPECT_EQ(3u, ResumeThread(worker));
  EXPECT_EQ(2u, ResumeThread(worker));
  // The count is 1 at this point, so the worker must still be held although two resumes have
  // succeeded.
  EXPECT_TRUE(lw::testing::IsParked(worker));
  EXPECT_EQ(1, s.steps);

  EXPECT_EQ(1u, ResumeThread(worker));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s.stepped, kPatienceMs));
  EXPECT_EQ(2, s.steps);
  // A thread that is not suspended stays as it is; the count it had is 0.
  EXPECT_EQ(0u, ResumeThread(worker));
  // The sentinel was set before the first suspension, so this one check covers all the successful
  // calls since then, including the resume of a thread that was not suspended.
  EXPECT_EQ(kSentinel, GetLastError());
  Step();
  EXPECT_EQ(3, s.steps);
}

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------
DWORD WINAPI MarkRan(LPVOID parameter) {
  static_cast<std::atomic<int>*>(parameter)->fetch_add(1);
  return 0;
}

// CREATE_SUSPENDED starts the count at 1, so the extra SuspendThread returns 1 and brings it to 2.
// The first resume returns 2 and leaves the thread parked; the second returns 1 and lets it run.
TEST_F(KernelTest, CreateSuspendedRunsNothingUntilResumed) {
  std::atomic<int> ran{0};
  DWORD id = kSentinel;
  SetLastError(kSentinel);
  HANDLE t = CreateThread(NULL, 0, MarkRan, &ran, CREATE_SUSPENDED, &id);
  ASSERT_NE(nullptr, t);
  EXPECT_NE(kSentinel, id);
  EXPECT_NE(0u, id);
  // Waits until the new thread has really reached its suspension point; otherwise `ran` could be 0
  // just because the thread had not started yet.
  ASSERT_TRUE(WaitParked(t));
  EXPECT_EQ(0, ran);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(t, 0));

  // A suspension on top of the creation's needs its own resume.
  EXPECT_EQ(1u, SuspendThread(t));
  EXPECT_EQ(2u, ResumeThread(t));
  EXPECT_TRUE(lw::testing::IsParked(t));
  EXPECT_EQ(0, ran);

  EXPECT_EQ(1u, ResumeThread(t));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, kPatienceMs));
  EXPECT_EQ(1, ran);
  EXPECT_EQ(kSentinel, GetLastError());
  EXPECT_TRUE(CloseHandle(t));
}

// Both handles stay open and both ids are read while the handles are, so neither value could have
// been given back and issued again between the two creations.
TEST_F(KernelTest, ThreadsGetDistinctIds) {
  std::atomic<int> ran{0};
  DWORD first = 0, second = 0;
  HANDLE a = CreateThread(NULL, 0, MarkRan, &ran, 0, &first);
  HANDLE b = CreateThread(NULL, 0, MarkRan, &ran, 0, &second);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  EXPECT_NE(first, second);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a, kPatienceMs));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(b, kPatienceMs));
  EXPECT_EQ(2, ran);
  CloseHandle(a);
  CloseHandle(b);
}

// The id keeps its sentinel, so a refused creation must not write to the caller's id either.
TEST_F(KernelTest, CreateThreadWithoutStartFails) {
  DWORD id = kSentinel;
  SetLastError(kSentinel);
  EXPECT_EQ(nullptr, CreateThread(NULL, 0, NULL, NULL, 0, &id));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(kSentinel, id);
}

// A count of 1 lets one creation through and refuses the next with the given error; a count of -1
// turns the switch off again, as the third creation shows.
TEST_F(KernelTest, CreationFailureSwitchRefusesAfterTheGivenCount) {
  std::atomic<int> ran{0};
  lw::testing::SetCreateThreadFailure(1, ERROR_NOT_ENOUGH_MEMORY);
  HANDLE first = CreateThread(NULL, 0, MarkRan, &ran, 0, NULL);
  SetLastError(kSentinel);
  HANDLE second = CreateThread(NULL, 0, MarkRan, &ran, 0, NULL);
  DWORD error = GetLastError();
  // The switch is turned off before the first ASSERT, which would leave the test at once and let
  // the refusals spill over into later tests. The error is read before that, so this call cannot
  // disturb it.
  lw::testing::SetCreateThreadFailure(-1, 0);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), error);
  HANDLE third = CreateThread(NULL, 0, MarkRan, &ran, 0, NULL);
  ASSERT_NE(nullptr, third);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, kPatienceMs));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(third, kPatienceMs));
  EXPECT_EQ(2, ran);
  CloseHandle(first);
  CloseHandle(third);
}

// ---------------------------------------------------------------------------
// Suspension of oneself, and the count's limit
// ---------------------------------------------------------------------------
struct SelfSuspension {
  HANDLE self = NULL;
  std::atomic<int> before{0};
  std::atomic<int> after{0};
  std::atomic<DWORD> returned{kSentinel};
};

DWORD WINAPI SuspendSelf(LPVOID parameter) {
  SelfSuspension* c = static_cast<SelfSuspension*>(parameter);
  c->before = 1;
  c->returned = SuspendThread(c->self);
  c->after = 1;
  return 0;
}

// The thread needs its own handle, which exists only once CreateThread has returned. It is
// therefore created suspended, given the handle through `c`, and only then resumed.
TEST_F(KernelTest, ThreadThatSuspendsItselfStopsInTheCall) {
  SelfSuspension c;
  HANDLE t = CreateThread(NULL, 0, SuspendSelf, &c, CREATE_SUSPENDED, NULL);
  ASSERT_NE(nullptr, t);
  c.self = t;
  EXPECT_EQ(1u, ResumeThread(t));
  ASSERT_TRUE(WaitParked(t));
  EXPECT_EQ(1, c.before);
  EXPECT_EQ(0, c.after);
  EXPECT_EQ(kSentinel, c.returned);

  EXPECT_EQ(1u, ResumeThread(t));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, kPatienceMs));
  EXPECT_EQ(1, c.after);
  // The thread had no suspension when it made the call, so the earlier count it gets back is 0,
  // though it sees that value only after the resume.
  EXPECT_EQ(0u, c.returned);
  CloseHandle(t);
}

// Created suspended, the thread starts at count 1. The 126 calls of the loop return 1 to 126 and
// leave 127, the maximum, so the next is refused.
TEST_F(KernelTest, SuspendCountStopsAtItsMaximum) {
  std::atomic<int> ran{0};
  HANDLE t = CreateThread(NULL, 0, MarkRan, &ran, CREATE_SUSPENDED, NULL);
  ASSERT_NE(nullptr, t);
  for (DWORD count = 1; count < 127; ++count) ASSERT_EQ(count, SuspendThread(t));
  SetLastError(kSentinel);
  EXPECT_EQ(kFailedCount, SuspendThread(t));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SIGNAL_REFUSED), GetLastError());
  // The refused call must not have counted: the resumes return 127 down to 2 here and 1 after the
  // loop, which makes 127 resumes for 127 suspensions.
  for (DWORD count = 127; count > 1; --count) ASSERT_EQ(count, ResumeThread(t));
  EXPECT_EQ(0, ran);
  EXPECT_EQ(1u, ResumeThread(t));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, kPatienceMs));
  EXPECT_EQ(1, ran);
  CloseHandle(t);
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
TEST_F(KernelTest, ManualResetEventStaysSignalledUntilReset) {
  SetLastError(kSentinel);
  HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(nullptr, e);
  // A successful creation sets the last error to ERROR_SUCCESS instead of leaving it alone, unlike
  // the waits, sets and resets below, which must keep the sentinel.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());

  SetLastError(kSentinel);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 20));
  EXPECT_TRUE(SetEvent(e));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
  // Returns at once because the event is still signalled; a wait that had used the signal up would
  // hang here, since nobody would set the event again.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, INFINITE));
  EXPECT_TRUE(SetEvent(e));
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
  EXPECT_EQ(kSentinel, GetLastError());
  EXPECT_TRUE(CloseHandle(e));
}

// Each event is waited on twice: the manual-reset one satisfies both waits, while the automatic
// one gives its initial signal to the first and times out on the second.
TEST_F(KernelTest, EventCreatedSignalled) {
  HANDLE manual = CreateEventA(NULL, TRUE, TRUE, NULL);
  HANDLE automatic = CreateEventA(NULL, FALSE, TRUE, NULL);
  ASSERT_NE(nullptr, manual);
  ASSERT_NE(nullptr, automatic);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(automatic, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(automatic, 0));
  CloseHandle(manual);
  CloseHandle(automatic);
}

TEST_F(KernelTest, AutoResetEventReleasesOneWaitPerSignal) {
  HANDLE e = CreateEventA(NULL, FALSE, FALSE, NULL);
  ASSERT_NE(nullptr, e);
  EXPECT_TRUE(SetEvent(e));
  EXPECT_TRUE(SetEvent(e));  // signals do not add up
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
  CloseHandle(e);
}

struct Waiter {
  HANDLE event = NULL;
  // Keeps the sentinel until the wait returns, and is read once the thread has ended.
  std::atomic<DWORD> result{kSentinel};
};

DWORD WINAPI WaitForEvent(LPVOID parameter) {
  Waiter* w = static_cast<Waiter*>(parameter);
  w->result = WaitForSingleObject(w->event, INFINITE);
  return 0;
}

// The threads need not report that they have reached their wait: a manual-reset event stays
// signalled, so one that arrives after SetEvent gets through as well. With an auto-reset event a
// single SetEvent would release one thread only.
TEST_F(KernelTest, SettingAManualResetEventWakesEveryWaiter) {
  HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(nullptr, e);
  Waiter waiters[3];
  HANDLE threads[3];
  for (int i = 0; i < 3; ++i) {
    waiters[i].event = e;
    threads[i] = CreateThread(NULL, 0, WaitForEvent, &waiters[i], 0, NULL);
    ASSERT_NE(nullptr, threads[i]);
  }
  // The threads can end only through the event, so a timeout on each handle shows that none got
  // past its wait before the signal.
  for (HANDLE t : threads) EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(t, 0));
  EXPECT_TRUE(SetEvent(e));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(threads[i], kPatienceMs));
    EXPECT_EQ(WAIT_OBJECT_0, waiters[i].result);
    CloseHandle(threads[i]);
  }
  CloseHandle(e);
}

// The layer's events and mutexes have no names. A name must be refused openly, because a caller
// that passes one expects to share the object with other processes.
TEST_F(KernelTest, NamedObjectsAreRefused) {
  SetLastError(kSentinel);
  EXPECT_EQ(nullptr, CreateEventA(NULL, TRUE, FALSE, "stop"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
  SetLastError(kSentinel);
  EXPECT_EQ(nullptr, CreateMutexA(NULL, FALSE, "config"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
}

// ---------------------------------------------------------------------------
// Mutexes
// ---------------------------------------------------------------------------
TEST_F(KernelTest, MutexOwnerTakesItAgainAndReleasesAsOften) {
  SetLastError(kSentinel);
  HANDLE m = CreateMutexA(NULL, FALSE, NULL);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
  SetLastError(kSentinel);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(kSentinel, GetLastError());
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), GetLastError());
  CloseHandle(m);
}

// What another thread finds of a mutex that the test's thread owns.
struct Contender {
  HANDLE mutex = NULL;
  HANDLE tried = NULL;  // set once the attempts against the owner are done
  BOOL releaseResult = TRUE;
  DWORD releaseError = kSentinel;
  DWORD pollResult = kSentinel;
  DWORD timedResult = kSentinel;
  DWORD blockingResult = kSentinel;
  BOOL finalRelease = FALSE;
};

DWORD WINAPI Contend(LPVOID parameter) {
  Contender* c = static_cast<Contender*>(parameter);
  // This thread has a last error of its own, so the sentinel has to be set here and not in the
  // test's thread.
  SetLastError(kSentinel);
  c->releaseResult = ReleaseMutex(c->mutex);
  c->releaseError = GetLastError();
  c->pollResult = WaitForSingleObject(c->mutex, 0);
  c->timedResult = WaitForSingleObject(c->mutex, 20);
  SetEvent(c->tried);
  // Blocks until the test's thread has released its last level. The mutex must then be released
  // here, or the test's own wait for it at the end would time out.
  c->blockingResult = WaitForSingleObject(c->mutex, INFINITE);
  c->finalRelease = ReleaseMutex(c->mutex);
  return 0;
}

TEST_F(KernelTest, MutexBelongsToItsOwnerUntilReleased) {
  HANDLE m = CreateMutexA(NULL, TRUE, NULL);  // owned by this thread
  ASSERT_NE(nullptr, m);
  Contender c;
  c.mutex = m;
  c.tried = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(nullptr, c.tried);
  HANDLE t = CreateThread(NULL, 0, Contend, &c, 0, NULL);
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(c.tried, kPatienceMs));
  EXPECT_FALSE(c.releaseResult);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), c.releaseError);
  EXPECT_EQ(WAIT_TIMEOUT, c.pollResult);
  EXPECT_EQ(WAIT_TIMEOUT, c.timedResult);

  // Still the owner: one more recursion, then both levels released; only
  // then does the contender get it.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
  EXPECT_TRUE(ReleaseMutex(m));
  // One level has been released but the one from CreateMutexA remains, so the contender is still
  // blocked and its thread has not ended.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(t, 0));
  EXPECT_TRUE(ReleaseMutex(m));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, kPatienceMs));
  EXPECT_EQ(WAIT_OBJECT_0, c.blockingResult);
  EXPECT_TRUE(c.finalRelease);

  // Released by the contender, it is free for this thread again.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(t);
  CloseHandle(c.tried);
  CloseHandle(m);
}

// ---------------------------------------------------------------------------
// Waiting for a thread's end
// ---------------------------------------------------------------------------
TEST_F(KernelTest, ThreadHandleIsSignalledWhenTheThreadEnds) {
  Waiter w;
  w.event = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(nullptr, w.event);
  HANDLE t = CreateThread(NULL, 0, WaitForEvent, &w, 0, NULL);
  ASSERT_NE(nullptr, t);
  SetLastError(kSentinel);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(t, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(t, 20));
  EXPECT_TRUE(SetEvent(w.event));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 0));  // stays signalled
  EXPECT_EQ(kSentinel, GetLastError());
  EXPECT_TRUE(CloseHandle(t));
  CloseHandle(w.event);
}

// ---------------------------------------------------------------------------
// Handles that name nothing, or the wrong kind of object
// ---------------------------------------------------------------------------
struct BadHandleCase {
  const char* name;
  // A function and not a ready value, because the closed event has to be made through the layer
  // while the test runs.
  HANDLE (*make)();
};

// Lets GoogleTest show a failed case by its name; without it the struct would be printed as raw
// bytes.
void PrintTo(const BadHandleCase& c, std::ostream* os) { *os << c.name; }

HANDLE NullHandle() { return NULL; }
HANDLE InvalidHandleValue() { return INVALID_HANDLE_VALUE; }
HANDLE Unaligned() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1235)); }
// Aligned, in contrast to the case above, so that a lookup has to notice that no object stands
// behind the value.
HANDLE NeverIssued() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7ffffff0)); }
// A handle that did name an object, and no longer does. The test creates nothing between this call
// and its own, so the closed value is not issued again in the meantime.
HANDLE ClosedEvent() {
  HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
  CloseHandle(e);
  return e;
}

class BadHandleTest : public lwtest::RootTest,
                      public ::testing::WithParamInterface<BadHandleCase> {};

// Each function reports failure in its own way: FALSE, WAIT_FAILED or a count of 0xffffffff, but
// all must set the same error. The sentinel before each call wipes out the error that the previous
// one left.
TEST_P(BadHandleTest, EveryCallFailsWithInvalidHandle) {
  HANDLE h = GetParam().make();
  const DWORD invalid = ERROR_INVALID_HANDLE;
  SetLastError(kSentinel);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(invalid, GetLastError());
  SetLastError(kSentinel);
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(h, 0));
  EXPECT_EQ(invalid, GetLastError());
  SetLastError(kSentinel);
  EXPECT_FALSE(SetEvent(h));
  EXPECT_EQ(invalid, GetLastError());
  SetLastError(kSentinel);
  EXPECT_FALSE(ResetEvent(h));
  EXPECT_EQ(invalid, GetLastError());
  SetLastError(kSentinel);
  EXPECT_FALSE(ReleaseMutex(h));
  EXPECT_EQ(invalid, GetLastError());
  SetLastError(kSentinel);
  EXPECT_EQ(kFailedCount, SuspendThread(h));
  EXPECT_EQ(invalid, GetLastError());
  SetLastError(kSentinel);
  EXPECT_EQ(kFailedCount, ResumeThread(h));
  EXPECT_EQ(invalid, GetLastError());
}

INSTANTIATE_TEST_SUITE_P(Kernel, BadHandleTest,
                         ::testing::Values(BadHandleCase{"Null", NullHandle},
                                           BadHandleCase{"InvalidHandleValue", InvalidHandleValue},
                                           BadHandleCase{"Unaligned", Unaligned},
                                           BadHandleCase{"NeverIssued", NeverIssued},
                                           BadHandleCase{"ClosedEvent", ClosedEvent}),
                         [](const ::testing::TestParamInfo<BadHandleCase>& info) {
                           // Becomes the last part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores and wants no duplicates.
                           return std::string(info.param.name);
                         });

// Swaps a live event and a live mutex between calls meant for the other kind, and gives
// SuspendThread an event. After the refusals the mutex can still be taken and released, and both
// handles close normally.
TEST_F(KernelTest, CallsOnTheWrongKindOfObjectFail) {
  HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE m = CreateMutexA(NULL, FALSE, NULL);
  ASSERT_NE(nullptr, e);
  ASSERT_NE(nullptr, m);
  const DWORD invalid = ERROR_INVALID_HANDLE;
  SetLastError(kSentinel);
  EXPECT_FALSE(SetEvent(m));
  EXPECT_EQ(invalid, GetLastError());
  SetLastError(kSentinel);
  EXPECT_FALSE(ReleaseMutex(e));
  EXPECT_EQ(invalid, GetLastError());
  SetLastError(kSentinel);
  EXPECT_EQ(kFailedCount, SuspendThread(e));
  EXPECT_EQ(invalid, GetLastError());
  // The objects are unharmed.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_TRUE(CloseHandle(m));
  SetLastError(kSentinel);
  // The handle was closed successfully just above, so a second close must find nothing under the
  // same value.
  EXPECT_FALSE(CloseHandle(m));
  EXPECT_EQ(invalid, GetLastError());
}

// ---------------------------------------------------------------------------
// The last error belongs to its thread
// ---------------------------------------------------------------------------
struct ErrorProbe {
  DWORD atStart = kSentinel;
  DWORD afterSet = kSentinel;
};

// Reads the error before setting it, so `atStart` shows what a new thread begins with: 0, and
// nothing taken over from its creator.
DWORD WINAPI ProbeLastError(LPVOID parameter) {
  ErrorProbe* p = static_cast<ErrorProbe*>(parameter);
  p->atStart = GetLastError();
  SetLastError(222);
  p->afterSet = GetLastError();
  return 0;
}

TEST_F(KernelTest, LastErrorIsPerThread) {
  ErrorProbe p;
  HANDLE t = CreateThread(NULL, 0, ProbeLastError, &p, 0, NULL);
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, kPatienceMs));
  SetLastError(111);
  EXPECT_EQ(111u, GetLastError());
  EXPECT_EQ(0u, p.atStart);
  EXPECT_EQ(222u, p.afterSet);
  CloseHandle(t);
  // CloseHandle succeeded, and success leaves the caller's last error as it was.
  EXPECT_EQ(111u, GetLastError());
}

// ---------------------------------------------------------------------------
// The system's message texts
// ---------------------------------------------------------------------------
const DWORD kSystemFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM;

// FormatMessageA as the console commands call it; the text, or the failure
// as "FAILED <error>".
std::string SystemText(DWORD code, DWORD flags = kSystemFlags) {
  char placeholder = 'p';
  char* text = &placeholder;
  SetLastError(kSentinel);
  DWORD n = FormatMessageA(flags, NULL, code, 0, reinterpret_cast<LPSTR>(&text), 0, NULL);
  // Saved at once, because the steps that follow, LocalFree among them, could change it.
  DWORD error = GetLastError();
  if (n == 0) {
    EXPECT_EQ(nullptr, text) << "code " << code;
    return "FAILED " + std::to_string(error);
  }
  EXPECT_EQ(kSentinel, error) << "code " << code;
  EXPECT_NE(&placeholder, text);
  std::string result(text);
  // The count that FormatMessageA returns leaves out the closing NUL, so it equals the string's
  // length.
  EXPECT_EQ(n, result.size()) << "code " << code;
  EXPECT_EQ(nullptr, LocalFree(text));
  return result;
}

TEST_F(KernelTest, EveryTextOfTheTableIsOneLineEndingInCrLf) {
  ASSERT_GT(lw::testing::MessageCount(), 0u);
  for (size_t i = 0; i < lw::testing::MessageCount(); ++i) {
    DWORD code = lw::testing::MessageCode(i);
    if (i > 0) {
      // Strictly less, so the check rules out duplicate codes as well as a wrong order.
      EXPECT_LT(lw::testing::MessageCode(i - 1), code) << "table unsorted at " << code;
    }
    std::string text = SystemText(code);
    // Must come before the substr calls: with fewer than 2 characters, size() - 2 would wrap round
    // to a huge position. For the 19 characters of "Access is denied.\r\n" the line end starts at
    // 17 and the full stop is at 16.
    ASSERT_GE(text.size(), 3u) << "code " << code << ": " << text;
    EXPECT_EQ("\r\n", text.substr(text.size() - 2)) << "code " << code;
    EXPECT_EQ(std::string::npos, text.substr(0, text.size() - 2).find_first_of("\r\n"))
        << "code " << code;
    EXPECT_NE(' ', text[0]) << "code " << code;
    EXPECT_EQ('.', text[text.size() - 3]) << "code " << code;
  }
}

// Every code that the layer's header names, and every code an errno maps to,
// has its text.
TEST_F(KernelTest, EveryCodeTheLayerSetsHasAText) {
  const DWORD declared[] = {
      ERROR_SUCCESS, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
      ERROR_TOO_MANY_OPEN_FILES, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
      ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_DATA, ERROR_OUTOFMEMORY, ERROR_WRITE_FAULT,
      ERROR_READ_FAULT, ERROR_GEN_FAILURE, ERROR_NOT_SUPPORTED, ERROR_FILE_EXISTS,
      ERROR_INVALID_PARAMETER, ERROR_BROKEN_PIPE, ERROR_SEM_TIMEOUT, ERROR_INSUFFICIENT_BUFFER,
      ERROR_INVALID_NAME, ERROR_MOD_NOT_FOUND, ERROR_SIGNAL_REFUSED, ERROR_BAD_PATHNAME,
      ERROR_ALREADY_EXISTS, ERROR_FILENAME_EXCED_RANGE, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS,
      ERROR_NOT_OWNER, ERROR_MR_MID_NOT_FOUND, ERROR_OPERATION_ABORTED, ERROR_BADDB,
      ERROR_BADKEY, ERROR_CANTOPEN, ERROR_CANTREAD, ERROR_CANTWRITE, ERROR_REGISTRY_CORRUPT,
      ERROR_REGISTRY_IO_FAILED, ERROR_KEY_DELETED, ERROR_DEPENDENT_SERVICES_RUNNING,
      ERROR_INVALID_SERVICE_CONTROL, ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_NO_THREAD,
      ERROR_SERVICE_DATABASE_LOCKED, ERROR_SERVICE_ALREADY_RUNNING,
      ERROR_INVALID_SERVICE_ACCOUNT, ERROR_SERVICE_DISABLED, ERROR_SERVICE_DOES_NOT_EXIST,
      ERROR_SERVICE_CANNOT_ACCEPT_CTRL, ERROR_SERVICE_NOT_ACTIVE,
      ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, ERROR_EXCEPTION_IN_SERVICE,
      ERROR_SERVICE_SPECIFIC_ERROR, ERROR_PROCESS_ABORTED, ERROR_SERVICE_DEPENDENCY_FAIL,
      ERROR_SERVICE_LOGON_FAILED, ERROR_SERVICE_START_HANG, ERROR_INVALID_SERVICE_LOCK,
      ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_SERVICE_EXISTS, ERROR_SERVICE_NEVER_STARTED,
      ERROR_DUPLICATE_SERVICE_NAME, ERROR_SHUTDOWN_IN_PROGRESS, ERROR_NETWORK_UNREACHABLE,
      ERROR_HOST_UNREACHABLE, ERROR_TIMEOUT, WSAEINTR, WSAEACCES, WSAEFAULT, WSAEINVAL,
      WSAEMFILE, WSAEWOULDBLOCK, WSAENETUNREACH, WSAEHOSTUNREACH, WSAEPROCLIM,
      WSASYSNOTREADY, WSAVERNOTSUPPORTED, WSANOTINITIALISED, WSAHOST_NOT_FOUND, WSATRY_AGAIN,
      WSANO_RECOVERY, WSANO_DATA,
  };
  for (DWORD code : declared) {
    EXPECT_EQ(std::string::npos, SystemText(code).find("FAILED")) << "code " << code;
  }
  // Runs through 0 to 133 without leaving out unused numbers, so ErrnoToWin32 must give a code
  // with a text even for a value that is no known errno. A code that the layer can set but not
  // describe would leave a command without a message.
  for (int err = 0; err < 134; ++err) {
    DWORD code = lw::ErrnoToWin32(err);
    EXPECT_EQ(std::string::npos, SystemText(code).find("FAILED"))
        << "errno " << err << " gives " << code;
  }
}

TEST_F(KernelTest, TextsReadAsThePlatformsDo) {
  EXPECT_EQ("The handle is invalid.\r\n", SystemText(ERROR_INVALID_HANDLE));
  EXPECT_EQ("The service process could not connect to the service controller.\r\n",
            SystemText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_EQ("The specified service already exists.\r\n", SystemText(ERROR_SERVICE_EXISTS));
  EXPECT_EQ("Attempt to release mutex not owned by caller.\r\n", SystemText(ERROR_NOT_OWNER));
}

// Mixes small codes, larger ones and the extremes 0x7fffffff and 0xffffffff, so the lookup is
// tried on values above the signed range too. For each, SystemText also checks that the caller's
// pointer was set to null.
TEST_F(KernelTest, UnknownCodeHasNoText) {
  const DWORD unknown[] = {7, 318, 9999, 10000, 12345, 0x7fffffff, 0xffffffff};
  const std::string notFound = "FAILED " + std::to_string(ERROR_MR_MID_NOT_FOUND);
  for (DWORD code : unknown) EXPECT_EQ(notFound, SystemText(code)) << "code " << code;
}

TEST_F(KernelTest, FormatMessageNeedsTheSystemFlag) {
  EXPECT_EQ("FAILED " + std::to_string(ERROR_INVALID_PARAMETER),
            SystemText(ERROR_ACCESS_DENIED, FORMAT_MESSAGE_ALLOCATE_BUFFER));
}

// The text has 19 characters, so a size of 20 just fits it with its NUL and 19 does not. The
// buffer is filled with 'x' beforehand, so a byte written past the given size shows up.
TEST_F(KernelTest, FormatMessageIntoTheCallersBuffer) {
  const std::string expected = "Access is denied.\r\n";
  char buffer[64];
  memset(buffer, 'x', sizeof buffer);
  SetLastError(kSentinel);
  // Room for the text and its NUL, exactly.
  DWORD size = static_cast<DWORD>(expected.size() + 1);
  EXPECT_EQ(expected.size(),
            FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, NULL, ERROR_ACCESS_DENIED, 0, buffer, size,
                           NULL));
  EXPECT_EQ(expected, buffer);
  // Index 20 is the first byte beyond the size passed in, and must be untouched.
  EXPECT_EQ('x', buffer[size]);
  EXPECT_EQ(kSentinel, GetLastError());

  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, NULL, ERROR_ACCESS_DENIED, 0, buffer,
                               size - 1, NULL));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ('x', buffer[size - 1]);
}

// Null is LocalFree's success value, so only the unchanged last error shows that no failure was
// recorded.
TEST_F(KernelTest, LocalFreeOfNullIsHarmless) {
  SetLastError(kSentinel);
  EXPECT_EQ(nullptr, LocalFree(NULL));
  EXPECT_EQ(kSentinel, GetLastError());
}

// ---------------------------------------------------------------------------
// The executable's path
// ---------------------------------------------------------------------------
std::string ExecutableInZForm() {
  char target[4096];
  ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
  if (n < 0) return std::string();
  // readlink adds no NUL, so the string is built from the returned length.
  std::string path(target, static_cast<size_t>(n));
  std::string dos = "Z:";
  for (char c : path) dos += (c == '/') ? '\\' : c;
  return dos;
}

TEST_F(KernelTest, ModuleFileNameIsTheExecutableOnDriveZ) {
  const std::string expected = ExecutableInZForm();
  ASSERT_GT(expected.size(), 3u);
  char buffer[4200];
  memset(buffer, 'x', sizeof buffer);
  SetLastError(kSentinel);
  EXPECT_EQ(expected.size(), GetModuleFileNameA(NULL, buffer, sizeof buffer));
  EXPECT_EQ(expected, buffer);
  EXPECT_EQ(':', buffer[1]);
  EXPECT_EQ('\\', buffer[2]);
  EXPECT_EQ(nullptr, strchr(buffer, '/'));
  EXPECT_EQ(kSentinel, GetLastError());
}

// The result is the text's length when it fits with its NUL, and the given size when it is cut.
// For size 3 that means a result of 3 with "Z:" and a NUL in the buffer, for size 1 an empty
// string, and for size 0 nothing written at all.
TEST_F(KernelTest, ModuleFileNameIsCutToTheBuffer) {
  const std::string full = ExecutableInZForm();
  ASSERT_GT(full.size(), 3u);
  const DWORD fits = static_cast<DWORD>(full.size() + 1);
  struct Case {
    DWORD size;
    DWORD result;
    DWORD error;
  };
  const Case cases[] = {
      {fits, fits - 1, kSentinel},
      {fits - 1, fits - 1, ERROR_INSUFFICIENT_BUFFER},
      {3, 3, ERROR_INSUFFICIENT_BUFFER},
      {1, 1, ERROR_INSUFFICIENT_BUFFER},
      {0, 0, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    char buffer[4200];
    memset(buffer, 'x', sizeof buffer);
    SetLastError(kSentinel);
    EXPECT_EQ(c.result, GetModuleFileNameA(NULL, buffer, c.size)) << "size " << c.size;
    EXPECT_EQ(c.error, GetLastError()) << "size " << c.size;
    if (c.size > 0) {
      EXPECT_EQ(full.substr(0, c.size - 1), std::string(buffer)) << "size " << c.size;
    }
    // The buffer holds 4200 bytes and the longest path the helper can build is 4097 plus its NUL,
    // so this index stays inside the array even for the largest case.
    EXPECT_EQ('x', buffer[c.size]) << "size " << c.size << ": written past the buffer";
  }
}

TEST_F(KernelTest, ModuleFileNameOfAnotherModuleIsNotFound) {
  char buffer[16] = "untouched";
  SetLastError(kSentinel);
  EXPECT_EQ(0u, GetModuleFileNameA(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000)),
                                   buffer, sizeof buffer));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  EXPECT_STREQ("untouched", buffer);
}

// ---------------------------------------------------------------------------
// The end of the process
// ---------------------------------------------------------------------------
void AtExitSays() { fputs("[exit handler]", stdout); }

// ExitProcess must write out what stdio still holds but skip the handlers of atexit, so neither
// plain exit nor _exit would pass. It runs in a forked child whose standard output is a pipe that
// the test reads.
TEST_F(KernelTest, ExitProcessFlushesOutputAndEndsWithTheCode) {
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  // Empties the buffers before the fork; otherwise the child would inherit pending test output and
  // flush it into the pipe with its own.
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    atexit(AtExitSays);
    fputs("buffered, no line end", stdout);
    ExitProcess(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  // The parent's copy of the write end has to go, or the read loop would never see the end of the
  // output.
  close(pipeEnds[1]);
  std::string out;
  char chunk[256];
  ssize_t n;
  while ((n = read(pipeEnds[0], chunk, sizeof chunk)) > 0) out.append(chunk, n);
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // A POSIX exit status carries only the low 8 bits, so 1063 arrives as 39 (1063 - 4 * 256).
  EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF, WEXITSTATUS(status));
  EXPECT_EQ("buffered, no line end", out);
}

// ---------------------------------------------------------------------------
// The machine root
// ---------------------------------------------------------------------------
bool IsDirectory(const std::string& path, unsigned* mode = nullptr) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (mode != nullptr) *mode = st.st_mode & 07777;
  return true;
}

// Two of the three levels are missing parents, and each folder that the layer makes has to be
// private (0700), not only the last.
TEST_F(KernelTest, MachineRootIsTheFolderNamedAndIsCreatedOnFirstUse) {
  const std::string wanted = root / "a/b/machine";
  setenv("LINEWARDEN_ROOT", wanted.c_str(), 1);
  ASSERT_FALSE(IsDirectory(wanted));
  EXPECT_FALSE(lw::MachineRootIsSystemDefault());
  EXPECT_EQ(wanted, lw::MachineRoot());
  unsigned mode = 0;
  for (const std::string& made : {root / "a", root / "a/b", wanted}) {
    ASSERT_TRUE(IsDirectory(made, &mode)) << made;
    EXPECT_EQ(0700u, mode) << made;
  }

  // An existing folder that passes the trust rule is used as it is.
  ASSERT_EQ(0, chmod(wanted.c_str(), 0755));
  EXPECT_EQ(wanted, lw::MachineRoot());
  ASSERT_TRUE(IsDirectory(wanted, &mode));
  // Still 0755, so the second call did not tighten the mode of a folder that it had not just made.
  EXPECT_EQ(0755u, mode);
}

// What the layer makes of a machine root named `path`: its error code (0 for
// a root it takes, with the resolved path after a blank) and what it wrote
// on standard error. Run in a child, so that each case starts without the
// checked root of the one before.
std::string RootVerdict(const std::string& path, lw::RootUse use, std::string* errors) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  // The report is the child's return value: "0 " and the resolved path, or the decimal error code.
  // A refusal that set no error would show up as the sentinel, 3735928559.
  std::string report = lwtest::InChild([&]() -> std::string {
    close(ends[0]);
    // Sends the child's standard error into the pipe. The parent reads it only after InChild has
    // returned, so the messages have to fit into the pipe's buffer.
    dup2(ends[1], 2);
    setenv("LINEWARDEN_ROOT", path.c_str(), 1);
    SetLastError(kSentinel);
    std::shared_ptr<const lw::RootFolder> root = lw::OpenMachineRoot(use);
    if (root) return "0 " + root->path;
    return std::to_string(GetLastError());
  });
  // Closed before reading, so that the loop below ends when the child's copies are gone too.
  close(ends[1]);
  errors->clear();
  char chunk[512];
  ssize_t n;
  while ((n = read(ends[0], chunk, sizeof chunk)) > 0) errors->append(chunk, static_cast<size_t>(n));
  close(ends[0]);
  return report;
}

// The trust rule on planted roots: each is refused with ERROR_ACCESS_DENIED
// and a line that names the path at fault, or taken as it is where the rule
// allows it. Cases that need another user's files run only as root.
TEST_F(KernelTest, TrustRuleTakesOrRefusesPlantedRoots) {
  const uid_t other = 65534;
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void(const std::string& machine)> plant;
    std::string verdict;  // "0" (taken) or the error code
    std::string culprit;  // the path that the refusal names, below the test's root
  };
  // The mode is set by chmod because mkdir applies the umask, which would usually strip the group
  // and other write bits that these cases are about.
  auto folder = [](const std::string& path, mode_t mode) {
    mkdir(path.c_str(), 0700);
    chmod(path.c_str(), mode);
  };
  const std::string base = root.path();
  const Case cases[] = {
      {"a root of the user's own", false, [&](const std::string& m) { folder(m, 0700); }, "0", ""},
      {"a root that others may read", false, [&](const std::string& m) { folder(m, 0755); }, "0", ""},
      {"a sticky root open to all", false, [&](const std::string& m) { folder(m, 01777); }, "0", ""},
      {"a root writable by its group", false, [&](const std::string& m) { folder(m, 0770); }, "5",
       "machine"},
      {"a root writable by every user", false, [&](const std::string& m) { folder(m, 0757); }, "5",
       "machine"},
      {"a root of another user's", true,
       [&](const std::string& m) {
         folder(m, 0700);
         chown(m.c_str(), other, other);
       },
       "5", "machine"},
      {"a root in a folder that every user may write", false,
       [&](const std::string& m) {
         // The root itself is private, but the folder above it is open to all and not sticky, so
         // another user could swap the root for one of their own. The refusal therefore names the
         // parent, reached here through a link.
         folder(base + "/open", 0777);
         folder(base + "/open/machine", 0700);
         symlink("open/machine", m.c_str());
       },
       "5", "open"},
      {"run/ as a link to a folder of root's", false,
       [&](const std::string& m) {
         folder(m, 0700);
         // The link's target has a harmless mode, so it is the link itself, inside the layer's own
         // folder, that has to be refused.
         folder(base + "/victim", 0755);
         symlink((base + "/victim").c_str(), (m + "/run").c_str());
       },
       "5", "machine/run"},
      {"mailslot/ as a link", false,
       [&](const std::string& m) {
         folder(m, 0700);
         folder(base + "/victim", 0755);
         symlink((base + "/victim").c_str(), (m + "/mailslot").c_str());
       },
       "5", "machine/mailslot"},
      {"registry.db as a link", false,
       [&](const std::string& m) {
         folder(m, 0700);
         // The target does not exist. A link must be refused even when it leads nowhere, since
         // opening the database through it could create a file elsewhere.
         symlink((base + "/victim.db").c_str(), (m + "/registry.db").c_str());
       },
       "5", "machine/registry.db"},
      {"eventlog.db-shm as a link", false,
       [&](const std::string& m) {
         folder(m, 0700);
         // No eventlog.db is planted here, so the refusal must come from checking the companion
         // file's name by itself.
         symlink((base + "/victim.db").c_str(), (m + "/eventlog.db-shm").c_str());
       },
       "5", "machine/eventlog.db-shm"},
      {"registry.db of another user's", true,
       [&](const std::string& m) {
         folder(m, 0700);
         close(open((m + "/registry.db").c_str(), O_CREAT | O_WRONLY, 0600));
         chown((m + "/registry.db").c_str(), other, other);
       },
       "5", "machine/registry.db"},
      {"a folder of another user's deep in mailslot/", true,
       [&](const std::string& m) {
         folder(m, 0700);
         folder(m + "/mailslot", 0700);
         folder(m + "/mailslot/private", 0700);
         // The root and mailslot/ are both in order; only the folder two levels down has another
         // owner, so the check has to descend to find it.
         chown((m + "/mailslot/private").c_str(), other, other);
       },
       "5", "machine/mailslot/private"},
      {"a file of the operator's beside the layer's", false,
       [&](const std::string& m) {
         folder(m, 0700);
         // Also a link, and one that leads out of the root, yet the root is taken: the name is not
         // one of the layer's, so the rule leaves it alone.
         symlink("/etc", (m + "/notes").c_str());
       },
       "0", ""},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;
    const std::string machine = root / "machine";
    c.plant(machine);
    std::string errors;
    std::string verdict = RootVerdict(machine, lw::RootUse::kCreate, &errors);
    if (c.verdict == "0") {
      EXPECT_EQ("0 " + machine, verdict) << c.what;
      EXPECT_EQ("", errors) << c.what;
    } else {
      EXPECT_EQ(c.verdict, verdict) << c.what;
      // The / binds more tightly than the +, so the full path of the culprit is built first and
      // the message put together around it.
      EXPECT_NE(std::string::npos, errors.find("untrusted path " + root / c.culprit + ": "))
          << c.what << ": " << errors;
    }
    // The next case plants under the same names, so leftovers would spoil it. Names that this case
    // did not use are simply missing, and the error code keeps remove_all from throwing on them.
    // It removes links without following them, so the target of notes stays as it is.
    std::error_code ignored;
    for (const char* left : {"machine", "open", "victim", "victim.db"}) {
      chmod((root / left).c_str(), 0700);
      std::filesystem::remove_all(root / left, ignored);
    }
  }
}

// A root named through links is taken where the links are the user's own
// (or root's), under the path without them; a link of another user's on the
// way is refused.
TEST_F(KernelTest, TrustRuleFollowsOnlyTrustedLinksAboveTheRoot) {
  const std::string real = root / "real";
  ASSERT_EQ(0, mkdir(real.c_str(), 0700));
  ASSERT_EQ(0, symlink("real", (root / "link").c_str()));
  std::string errors;
  EXPECT_EQ("0 " + real, RootVerdict(root / "link", lw::RootUse::kCreate, &errors));
  // The link leads to real, .. goes back up to the test's folder, and real is entered again, so
  // the path reported is the same as before.
  EXPECT_EQ("0 " + real, RootVerdict(root / "link/../real", lw::RootUse::kCreate, &errors));
  if (geteuid() != 0) return;
  // lchown changes the link, not the folder behind it; real keeps its owner, so the refusal can
  // only be due to the link.
  ASSERT_EQ(0, lchown((root / "link").c_str(), 65534, 65534));
  EXPECT_EQ("5", RootVerdict(root / "link", lw::RootUse::kCreate, &errors));
  EXPECT_NE(std::string::npos, errors.find("untrusted path " + root / "link: a symbolic link owned"))
      << errors;
}

// The name: set but empty, or relative, is an error, never a fallback to
// another root; a command that only reads makes no root and says so.
TEST_F(KernelTest, MachineRootNameRules) {
  std::string errors;
  EXPECT_EQ("87", RootVerdict("", lw::RootUse::kCreate, &errors));
  EXPECT_NE(std::string::npos, errors.find("LINEWARDEN_ROOT is set but empty")) << errors;
  EXPECT_EQ("87", RootVerdict("relative/root", lw::RootUse::kCreate, &errors));
  EXPECT_NE(std::string::npos, errors.find("LINEWARDEN_ROOT is not an absolute path: relative/root"))
      << errors;
  EXPECT_EQ("0 " + root / "trimmed", RootVerdict(root / "trimmed//", lw::RootUse::kCreate, &errors));

  const std::string missing = root / "typo";
  EXPECT_EQ("3", RootVerdict(missing, lw::RootUse::kRead, &errors));
  EXPECT_NE(std::string::npos, errors.find("no machine root at " + missing)) << errors;
  EXPECT_NE(0, access(missing.c_str(), F_OK)) << "a read made the root";
}

// The owner that a refused access names: the folder's uid under the name,
// found without making or checking the root.
TEST_F(KernelTest, MachineRootOwnerNamesTheFolderFoundUnderTheName) {
  const std::string mine = root / "mine";
  ASSERT_EQ(0, mkdir(mine.c_str(), 0700));
  struct Case {
    std::string set;
    DWORD error;
    std::string name;
  } cases[] = {
      {mine + "/", ERROR_SUCCESS, mine},
      {root / "absent", ERROR_PATH_NOT_FOUND, root / "absent"},
      {"relative", ERROR_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    setenv("LINEWARDEN_ROOT", c.set.c_str(), 1);
    std::string name;
    unsigned long uid = 12345;
    EXPECT_EQ(c.error, lw::MachineRootOwner(&name, &uid)) << c.set;
    EXPECT_EQ(c.name, name) << c.set;
    EXPECT_EQ(c.error == ERROR_SUCCESS ? geteuid() : 12345u, uid) << c.set;
  }
  EXPECT_NE(0, access((root / "absent").c_str(), F_OK)) << "asking for the owner made the root";
  if (geteuid() != 0) return;
  // OpenMachineRoot would refuse a root with this owner, but the owner can still be asked for;
  // that is what lets a refusal say whose folder it is.
  ASSERT_EQ(0, chown(mine.c_str(), 65534, 65534));
  setenv("LINEWARDEN_ROOT", mine.c_str(), 1);
  std::string name;
  unsigned long uid = 0;
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, lw::MachineRootOwner(&name, &uid));
  EXPECT_EQ(65534u, uid);
}

// What a service's image must be: a file that only the starter or root
// could have made or changed, in folders of the same kind all the way up.
TEST_F(KernelTest, TrustRuleForAnImage) {
  const std::string bin = root / "bin";
  ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
  auto image = [&](const std::string& path, mode_t mode) {
    close(open(path.c_str(), O_CREAT | O_WRONLY, 0700));
    chmod(path.c_str(), mode);
  };
  image(bin + "/good", 0755);
  image(bin + "/group-writable", 0775);
  ASSERT_EQ(0, symlink("good", (bin + "/alias").c_str()));
  // From here on the name open means this string and hides the system call. The lambda `image` was
  // written above it, so it still calls the function.
  const std::string open = root / "open";
  ASSERT_EQ(0, mkdir(open.c_str(), 0700));
  ASSERT_EQ(0, chmod(open.c_str(), 0777));
  // The image's own mode is the same as that of the accepted one; only its folder, open to all
  // without the sticky bit, makes the difference.
  image(open + "/planted", 0755);
  struct Case {
    std::string path;
    DWORD error;
    std::string resolved;
  } cases[] = {
      {bin + "/good", ERROR_SUCCESS, bin + "/good"},
      {bin + "/alias", ERROR_SUCCESS, bin + "/good"},
      {bin + "/group-writable", ERROR_ACCESS_DENIED, ""},
      {open + "/planted", ERROR_ACCESS_DENIED, ""},
      {bin + "/absent", ERROR_FILE_NOT_FOUND, ""},
      {root / "no/such/folder/image", ERROR_FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    std::string resolved;
    EXPECT_EQ(c.error, lw::CheckTrustedFile(c.path, &resolved)) << c.path;
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(c.resolved, resolved) << c.path;
    }
  }
  if (geteuid() == 0) {
    // Neither mode nor folder is at fault here, so the refusal rests on the owner alone. Giving a
    // file away needs root, hence the condition.
    image(bin + "/theirs", 0755);
    ASSERT_EQ(0, chown((bin + "/theirs").c_str(), 65534, 65534));
    std::string resolved;
    EXPECT_EQ(DWORD{ERROR_ACCESS_DENIED}, lw::CheckTrustedFile(bin + "/theirs", &resolved));
  }
}

// Covers a plain file in the place of the root and one in the place of its parent. Both give an
// empty path and ERROR_PATH_NOT_FOUND.
TEST_F(KernelTest, MachineRootThatCannotBeAFolderIsAnError) {
  const std::string file = root / "plain-file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  const std::string cases[] = {file, file + "/machine"};
  for (const std::string& wanted : cases) {
    setenv("LINEWARDEN_ROOT", wanted.c_str(), 1);
    SetLastError(kSentinel);
    EXPECT_EQ("", lw::MachineRoot()) << wanted;
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError()) << wanted;
  }
}

TEST_F(KernelTest, SystemDefaultIsRecognisedWithOrWithoutTrailingSlash) {
  setenv("LINEWARDEN_ROOT", "/var/lib/linewarden/", 1);
  EXPECT_TRUE(lw::MachineRootIsSystemDefault());
  // Shares the default's whole text as a prefix, so a comparison that stopped at the default's
  // length would wrongly accept it.
  setenv("LINEWARDEN_ROOT", "/var/lib/linewarden-other", 1);
  EXPECT_FALSE(lw::MachineRootIsSystemDefault());
}

TEST_F(KernelTest, RootUsersDefaultIsTheSystemFolder) {
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("(the default root of root is /var/lib/linewarden)"));
  unsetenv("LINEWARDEN_ROOT");
  const std::string state = root / "state";
  // Set to a usable folder on purpose: for root the system folder must win over XDG_STATE_HOME.
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  // Asked without creating anything on this machine.
  EXPECT_TRUE(lw::MachineRootIsSystemDefault());
  unsetenv("XDG_STATE_HOME");
}

// Runs `body` in a child process as an ordinary user (nobody, when the tests
// run as root) and returns what it reports: empty when every check held.
std::string RunAsOrdinaryUser(const std::function<std::string()>& body) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "no pipe";
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(pipeEnds[0]);
    std::string report;
    // The groups go first and the uid last: once setuid has dropped root, the process may no
    // longer change its groups.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      report = "cannot become nobody";
    } else {
      report = body();
    }
    // _exit skips the exit handlers and stdio buffers inherited from the test program. Status 2
    // with nothing written makes the parent report "child failed" instead of taking the silence
    // for success.
    if (!report.empty() && write(pipeEnds[1], report.data(), report.size()) < 0) _exit(2);
    _exit(report.empty() ? 0 : 1);
  }
  close(pipeEnds[1]);
  std::string report;
  char chunk[256];
  ssize_t n;
  while ((n = read(pipeEnds[0], chunk, sizeof chunk)) > 0) report.append(chunk, n);
  close(pipeEnds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "child did not end";
  if (WEXITSTATUS(status) != 0 && report.empty()) return "child failed";
  return report;
}

// Runs the default-root rules as an ordinary user, in order of precedence: XDG_STATE_HOME first,
// then .local/state under HOME. Missing folders on the way are created, so the checks look for the
// last one on disk.
TEST_F(KernelTest, OrdinaryUsersDefaultIsTheirStateFolder) {
  // Open to the ordinary user that the checks run as, and sticky, as /tmp
  // is: the trust rule accepts what the user owns in it.
  ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
  const std::string open = root / "open";
  ASSERT_EQ(0, mkdir(open.c_str(), 0777));
  ASSERT_EQ(0, chmod(open.c_str(), 01777));
  std::string report = RunAsOrdinaryUser([&]() -> std::string {
    std::string r;
    // Adds a line to the report instead of using EXPECT, so one run of the child can bring back
    // several differences.
    auto check = [&r](const std::string& what, const std::string& got, const std::string& want) {
      if (got != want) r += what + ": got '" + got + "', want '" + want + "'\n";
    };
    unsetenv("LINEWARDEN_ROOT");
    const std::string state = open + "/state";
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    check("XDG_STATE_HOME", lw::MachineRoot(), state + "/linewarden");
    if (!IsDirectory(state + "/linewarden")) r += "XDG_STATE_HOME: not created\n";
    if (lw::MachineRootIsSystemDefault()) r += "taken for the system default\n";

    unsetenv("XDG_STATE_HOME");
    const std::string home = open + "/home";
    setenv("HOME", home.c_str(), 1);
    check("HOME", lw::MachineRoot(), home + "/.local/state/linewarden");
    if (!IsDirectory(home + "/.local/state/linewarden")) r += "HOME: not created\n";

    // An empty or relative XDG_STATE_HOME counts as none, as the XDG rules
    // say.
    for (const char* state : {"", "relative/state"}) {
      setenv("XDG_STATE_HOME", state, 1);
      check(std::string("XDG_STATE_HOME '") + state + "'", lw::MachineRoot(),
            home + "/.local/state/linewarden");
    }

    // A folder that this user may not write into.
    const std::string locked = open + "/locked";
    // Mode 0555 denies writing even to the folder's owner. It would not stop root, whom permission
    // bits do not bind, so this check depends on running as an ordinary user.
    if (mkdir(locked.c_str(), 0555) != 0) r += "cannot make the locked folder\n";
    setenv("LINEWARDEN_ROOT", (locked + "/machine").c_str(), 1);
    SetLastError(kSentinel);
    check("locked", lw::MachineRoot(), "");
    if (GetLastError() != static_cast<DWORD>(ERROR_ACCESS_DENIED)) {
      r += "locked: last error " + std::to_string(GetLastError()) + "\n";
    }
    return r;
  });
  EXPECT_EQ("", report);
}

}  // namespace
