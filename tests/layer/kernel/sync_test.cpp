// Events, mutexes, the waits on them and on a thread, and the end of the
// process, on the real facility.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "layer/win32_contract.h"
#include "platform/posix/layer.h"
#include "support/temp_root.h"

namespace {

using lwtest::kPatienceMs;
using lwtest::kSentinel;

// Exercises events, mutexes, thread handles and ExitProcess through the layer, with real threads
// and a forked child. The tests that need a second thread pass it a small struct: the worker
// stores what its calls returned, and the test reads the fields after an event or the thread's end
// tells it they are set. Waits that must block are shown by a WAIT_TIMEOUT, those that must end
// are mostly bounded by kPatienceMs. Many tests put kSentinel in the last error first, to see
// whether a call changes it.
class SyncTest : public lwtest::RootTest {};

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
TEST_F(SyncTest, ManualResetEventStaysSignalledUntilReset) {
  SetLastError(kSentinel);
  HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(nullptr, e);
  // A successful creation sets the last error to ERROR_SUCCESS, unlike the waits, sets and resets
  // below, which leave it as it was.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());

  SetLastError(kSentinel);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 20));
  EXPECT_TRUE(SetEvent(e));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
  // The event is signalled already, so this returns at once; if the wait before had reset it, the
  // test would hang here.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, INFINITE));
  EXPECT_TRUE(SetEvent(e));
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
  // Covers the timed-out waits too: WAIT_TIMEOUT is a result, not an error.
  EXPECT_EQ(kSentinel, GetLastError());
  EXPECT_TRUE(CloseHandle(e));
}

TEST_F(SyncTest, EventCreatedSignalled) {
  HANDLE manual = CreateEventA(NULL, TRUE, TRUE, NULL);
  HANDLE automatic = CreateEventA(NULL, FALSE, TRUE, NULL);
  ASSERT_NE(nullptr, manual);
  ASSERT_NE(nullptr, automatic);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  // The initial signal of an auto-reset event is used up by the first wait, so the second one
  // times out.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(automatic, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(automatic, 0));
  CloseHandle(manual);
  CloseHandle(automatic);
}

TEST_F(SyncTest, AutoResetEventReleasesOneWaitPerSignal) {
  HANDLE e = CreateEventA(NULL, FALSE, FALSE, NULL);
  ASSERT_NE(nullptr, e);
  EXPECT_TRUE(SetEvent(e));
  EXPECT_TRUE(SetEvent(e));  // signals do not add up
  // The two signals left one signalled state behind, and this wait takes it.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
  CloseHandle(e);
}

struct Waiter {
  HANDLE event = NULL;
  // Starts at kSentinel because WAIT_OBJECT_0 is 0: a zeroed field would look like a finished
  // wait.
  std::atomic<DWORD> result{kSentinel};
};

DWORD WINAPI WaitForEvent(LPVOID parameter) {
  Waiter* w = static_cast<Waiter*>(parameter);
  // Stored before the thread returns, so whoever has waited for the thread's end finds the result
  // set.
  w->result = WaitForSingleObject(w->event, INFINITE);
  return 0;
}

TEST_F(SyncTest, SettingAManualResetEventWakesEveryWaiter) {
  HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(nullptr, e);
  Waiter waiters[3];
  HANDLE threads[3];
  for (int i = 0; i < 3; ++i) {
    waiters[i].event = e;
    threads[i] = CreateThread(NULL, 0, WaitForEvent, &waiters[i], 0, NULL);
    ASSERT_NE(nullptr, threads[i]);
  }
  // A thread handle is not signalled while its thread runs, so no worker has got past its wait.
  // One that has not even reached the wait yet does no harm, since the event stays signalled once
  // set.
  for (HANDLE t : threads) EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(t, 0));
  EXPECT_TRUE(SetEvent(e));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(threads[i], kPatienceMs));
    EXPECT_EQ(WAIT_OBJECT_0, waiters[i].result);
    CloseHandle(threads[i]);
  }
  CloseHandle(e);
}

TEST_F(SyncTest, NamedObjectsAreRefused) {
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
TEST_F(SyncTest, MutexOwnerTakesItAgainAndReleasesAsOften) {
  SetLastError(kSentinel);
  HANDLE m = CreateMutexA(NULL, FALSE, NULL);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
  SetLastError(kSentinel);
  // Three waits by the owner succeed without blocking and bring its count to three; three releases
  // bring it back to zero, so the fourth below comes from a thread that no longer owns the mutex.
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
  // The starting values are the opposite of what the test expects, here and in finalRelease, so a
  // call that was never made shows up as a failure.
  BOOL releaseResult = TRUE;
  DWORD releaseError = kSentinel;
  DWORD pollResult = kSentinel;
  DWORD timedResult = kSentinel;
  DWORD blockingResult = kSentinel;
  BOOL finalRelease = FALSE;
};

// First tries what must fail against the owner, then reports on `tried`, then blocks until the
// mutex is handed over and gives it back.
DWORD WINAPI Contend(LPVOID parameter) {
  Contender* c = static_cast<Contender*>(parameter);
  SetLastError(kSentinel);
  c->releaseResult = ReleaseMutex(c->mutex);
  c->releaseError = GetLastError();
  c->pollResult = WaitForSingleObject(c->mutex, 0);
  c->timedResult = WaitForSingleObject(c->mutex, 20);
  // The four fields above are plain, and the test reads them only after this signal; the two set
  // below are read after the thread's end.
  SetEvent(c->tried);
  c->blockingResult = WaitForSingleObject(c->mutex, INFINITE);
  c->finalRelease = ReleaseMutex(c->mutex);
  return 0;
}

TEST_F(SyncTest, MutexBelongsToItsOwnerUntilReleased) {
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
  // One of two levels is released, so the contender still blocks and its thread cannot have ended.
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
TEST_F(SyncTest, ThreadHandleIsSignalledWhenTheThreadEnds) {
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
// The end of the process
// ---------------------------------------------------------------------------
void AtExitSays() { fputs("[exit handler]", stdout); }

TEST_F(SyncTest, ExitProcessFlushesOutputAndEndsWithTheCode) {
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  // The child inherits a copy of stdio's unwritten buffers. Text pending here would be flushed
  // into the pipe by the child and spoil the comparison at the end.
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    // The handler's text is missing from the expected output: ExitProcess flushes stdio but must
    // not run atexit handlers.
    atexit(AtExitSays);
    // Output to a pipe is fully buffered, so this text stays in the child's memory until something
    // flushes it.
    fputs("buffered, no line end", stdout);
    ExitProcess(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  // While the parent held a write end of its own, read would never report the end of the data and
  // the loop would hang.
  close(pipeEnds[1]);
  std::string out;
  char chunk[256];
  ssize_t n;
  while ((n = read(pipeEnds[0], chunk, sizeof chunk)) > 0) out.append(chunk, n);
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // An exit status carries only the low eight bits: the constant is 1063, and 1063 & 0xFF is 39.
  EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF, WEXITSTATUS(status));
  EXPECT_EQ("buffered, no line end", out);
}

}  // namespace
