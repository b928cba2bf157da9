// Threads on the real facility: creation, the creation failure switch, and
// suspension, which parks a thread at its next layer call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "layer/kernel/parked.h"
#include "layer/win32_contract.h"
#include "platform/posix/layer.h"
#include "platform/posix/testing.h"
#include "support/temp_root.h"

namespace {

using lwtest::kFailedCount;
using lwtest::kPatienceMs;
using lwtest::WaitParked;
using lwtest::kSentinel;

class ThreadTest : public lwtest::RootTest {};

// ---------------------------------------------------------------------------
// A worker that takes one step for every signal of `go` and reports each
// step on `stepped`: every step passes through layer calls only.
// ---------------------------------------------------------------------------
struct Stepper {
  HANDLE go = NULL;       // auto-reset: one step per signal
  HANDLE stepped = NULL;  // auto-reset: set after each step
  std::atomic<int> steps{0};
  std::atomic<bool> stop{false};
};

DWORD WINAPI StepLoop(LPVOID parameter) {
  Stepper* s = static_cast<Stepper*>(parameter);
  for (;;) {
    if (WaitForSingleObject(s->go, INFINITE) != WAIT_OBJECT_0) return 1;
    if (s->stop) return 0;
    s->steps.fetch_add(1);
    SetEvent(s->stepped);
  }
}

class StepperTest : public ThreadTest {
 protected:
  void SetUp() override {
    s.go = CreateEventA(NULL, FALSE, FALSE, NULL);
    s.stepped = CreateEventA(NULL, FALSE, FALSE, NULL);
    ASSERT_NE(nullptr, s.go);
    ASSERT_NE(nullptr, s.stepped);
    worker = CreateThread(NULL, 0, StepLoop, &s, 0, NULL);
    ASSERT_NE(nullptr, worker);
  }
  void TearDown() override {
    if (worker != NULL) {
      DWORD count;
      do {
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

TEST_F(StepperTest, SuspendedThreadMakesNoProgressAndResumesWhereItStood) {
  Step();
  ASSERT_EQ(1, s.steps);

  SetLastError(kSentinel);
  EXPECT_EQ(0u, SuspendThread(worker));
  EXPECT_EQ(kSentinel, GetLastError());
  // The signal ends the worker's wait, but the worker parks on its way out
  // of that call (or at the entry of its next one), before the step.
  ASSERT_TRUE(SetEvent(s.go));
  ASSERT_TRUE(WaitParked(worker));
  EXPECT_EQ(1, s.steps);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(s.stepped, 0));

  SetLastError(kSentinel);
  EXPECT_EQ(1u, ResumeThread(worker));
  EXPECT_EQ(kSentinel, GetLastError());
  // It goes on from where it stood: the wait it had ended is not repeated,
  // so the step comes without another signal.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s.stepped, kPatienceMs));
  EXPECT_EQ(2, s.steps);
  EXPECT_FALSE(lw::testing::IsParked(worker));
}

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
  EXPECT_TRUE(lw::testing::IsParked(worker));
  EXPECT_EQ(1, s.steps);

  EXPECT_EQ(1u, ResumeThread(worker));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s.stepped, kPatienceMs));
  EXPECT_EQ(2, s.steps);
  // A thread that is not suspended stays as it is; the count it had is 0.
  EXPECT_EQ(0u, ResumeThread(worker));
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

TEST_F(ThreadTest, CreateSuspendedRunsNothingUntilResumed) {
  std::atomic<int> ran{0};
  DWORD id = kSentinel;
  SetLastError(kSentinel);
  HANDLE t = CreateThread(NULL, 0, MarkRan, &ran, CREATE_SUSPENDED, &id);
  ASSERT_NE(nullptr, t);
  EXPECT_NE(kSentinel, id);
  EXPECT_NE(0u, id);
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

TEST_F(ThreadTest, ThreadsGetDistinctIds) {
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

TEST_F(ThreadTest, CreateThreadWithoutStartFails) {
  DWORD id = kSentinel;
  SetLastError(kSentinel);
  EXPECT_EQ(nullptr, CreateThread(NULL, 0, NULL, NULL, 0, &id));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(kSentinel, id);
}

TEST_F(ThreadTest, CreationFailureSwitchRefusesAfterTheGivenCount) {
  std::atomic<int> ran{0};
  lw::testing::SetCreateThreadFailure(1, ERROR_NOT_ENOUGH_MEMORY);
  HANDLE first = CreateThread(NULL, 0, MarkRan, &ran, 0, NULL);
  SetLastError(kSentinel);
  HANDLE second = CreateThread(NULL, 0, MarkRan, &ran, 0, NULL);
  DWORD error = GetLastError();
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

TEST_F(ThreadTest, ThreadThatSuspendsItselfStopsInTheCall) {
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
  EXPECT_EQ(0u, c.returned);
  CloseHandle(t);
}

TEST_F(ThreadTest, SuspendCountStopsAtItsMaximum) {
  std::atomic<int> ran{0};
  HANDLE t = CreateThread(NULL, 0, MarkRan, &ran, CREATE_SUSPENDED, NULL);
  ASSERT_NE(nullptr, t);
  for (DWORD count = 1; count < 127; ++count) ASSERT_EQ(count, SuspendThread(t));
  SetLastError(kSentinel);
  EXPECT_EQ(kFailedCount, SuspendThread(t));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SIGNAL_REFUSED), GetLastError());
  for (DWORD count = 127; count > 1; --count) ASSERT_EQ(count, ResumeThread(t));
  EXPECT_EQ(0, ran);
  EXPECT_EQ(1u, ResumeThread(t));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, kPatienceMs));
  EXPECT_EQ(1, ran);
  CloseHandle(t);
}

}  // namespace
