// The handle table: a handle that names nothing, or an object of another
// kind, fails every call with ERROR_INVALID_HANDLE.
#include <gtest/gtest.h>

#include <string>

#include "layer/win32_contract.h"
#include "platform/posix/layer.h"
#include "support/temp_root.h"

namespace {

using lwtest::kFailedCount;
using lwtest::kPatienceMs;
using lwtest::kSentinel;

// Adds nothing to RootTest; it gives the plain test at the end a fixture of its own, apart from
// the parameterised BadHandleTest.
class HandlesTest : public lwtest::RootTest {};

// ---------------------------------------------------------------------------
// Handles that name nothing, or the wrong kind of object
// ---------------------------------------------------------------------------
struct BadHandleCase {
  const char* name;
  // Called inside the test body, not when the list of cases is built, so ClosedEvent makes and
  // closes its event only when its own case runs.
  HANDLE (*make)();
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the struct's bytes.
void PrintTo(const BadHandleCase& c, std::ostream* os) { *os << c.name; }

HANDLE NullHandle() { return NULL; }
HANDLE InvalidHandleValue() { return INVALID_HANDLE_VALUE; }
HANDLE Unaligned() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1235)); }
// A multiple of 16, unlike the odd 0x1235 above, so bad alignment alone cannot explain its
// refusal.
HANDLE NeverIssued() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7ffffff0)); }
HANDLE ClosedEvent() {
  HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
  CloseHandle(e);
  return e;
}

class BadHandleTest : public lwtest::RootTest,
                      public ::testing::WithParamInterface<BadHandleCase> {};

// The sentinel is set again before each call because the call before it has just left
// ERROR_INVALID_HANDLE; a call that failed without setting an error would otherwise pass on that
// old value.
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
                           // The name ends the full test name, as in
                           // Kernel/BadHandleTest.EveryCallFailsWithInvalidHandle/Null, so it must
                           // be unique and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// Both handles are live here, so a lookup that checks only whether a handle exists would not be
// enough; the kind must match too. The waits and closes at the end then show that the refused
// calls changed nothing.
TEST_F(HandlesTest, CallsOnTheWrongKindOfObjectFail) {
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
  EXPECT_FALSE(CloseHandle(m));
  EXPECT_EQ(invalid, GetLastError());
}

}  // namespace
