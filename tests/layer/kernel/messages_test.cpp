// The last error, a thread's own, and the system's message texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "layer/win32_contract.h"
#include "platform/posix/layer.h"
#include "platform/posix/testing.h"
#include "support/temp_root.h"

namespace {

using lwtest::kPatienceMs;
using lwtest::kSentinel;

class MessagesTest : public lwtest::RootTest {};

// ---------------------------------------------------------------------------
// The last error belongs to its thread
// ---------------------------------------------------------------------------
struct ErrorProbe {
  // Both fields hold kSentinel until the probe overwrites them, so what the test reads afterwards
  // comes from the thread itself.
  DWORD atStart = kSentinel;
  DWORD afterSet = kSentinel;
};

// Runs on the new thread. The first read has to come before SetLastError, or atStart would show
// 222 instead of the value the thread began with.
DWORD WINAPI ProbeLastError(LPVOID parameter) {
  ErrorProbe* p = static_cast<ErrorProbe*>(parameter);
  p->atStart = GetLastError();
  SetLastError(222);
  p->afterSet = GetLastError();
  return 0;
}

TEST_F(MessagesTest, LastErrorIsPerThread) {
  ErrorProbe p;
  HANDLE t = CreateThread(NULL, 0, ProbeLastError, &p, 0, NULL);
  ASSERT_NE(nullptr, t);
  // The probe writes into p on this stack frame, so its fields are read only after the thread has
  // ended.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, kPatienceMs));
  SetLastError(111);
  EXPECT_EQ(111u, GetLastError());
  // A new thread starts with a last error of 0; it doesn't inherit its creator's.
  EXPECT_EQ(0u, p.atStart);
  EXPECT_EQ(222u, p.afterSet);
  CloseHandle(t);
  // A CloseHandle that succeeds must leave the last error as it was, here 111.
  EXPECT_EQ(111u, GetLastError());
}

// ---------------------------------------------------------------------------
// The system's message texts
// ---------------------------------------------------------------------------
const DWORD kSystemFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM;

// FormatMessageA as the console commands call it; the text, or the failure
// as "FAILED <error>".
std::string SystemText(DWORD code, DWORD flags = kSystemFlags) {
  // Gives text a known non-null address to start from, so both outcomes show: a failure must reset
  // the pointer to null, a success must replace it with an allocated buffer.
  char placeholder = 'p';
  char* text = &placeholder;
  SetLastError(kSentinel);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
  // that receives the allocation, hence the cast. The size of 0 then sets no minimum for the
  // allocation.
  DWORD n = FormatMessageA(flags, NULL, code, 0, reinterpret_cast<LPSTR>(&text), 0, NULL);
  // Saved at once, before a later call can change it.
  DWORD error = GetLastError();
  if (n == 0) {
    // The checks in this helper are EXPECTs because gtest's ASSERT macros need a function
    // returning void.
    EXPECT_EQ(nullptr, text) << "code " << code;
    return "FAILED " + std::to_string(error);
  }
  // Success must leave the last error untouched.
  EXPECT_EQ(kSentinel, error) << "code " << code;
  EXPECT_NE(&placeholder, text);
  // Copied before LocalFree releases the buffer. The returned length n doesn't count the closing
  // NUL.
  std::string result(text);
  EXPECT_EQ(n, result.size()) << "code " << code;
  EXPECT_EQ(nullptr, LocalFree(text));
  return result;
}

TEST_F(MessagesTest, EveryTextOfTheTableIsOneLineEndingInCrLf) {
  // With an empty table the loop below would pass without checking anything.
  ASSERT_GT(lw::testing::MessageCount(), 0u);
  for (size_t i = 0; i < lw::testing::MessageCount(); ++i) {
    DWORD code = lw::testing::MessageCode(i);
    if (i > 0) {
      // The comparison is strict, so a duplicate code fails as well as one out of order.
      EXPECT_LT(lw::testing::MessageCode(i - 1), code) << "table unsorted at " << code;
    }
    std::string text = SystemText(code);
    // The shortest text allowed is one character plus CR LF. Stopping here also keeps the size() -
    // 2 and size() - 3 below from wrapping around.
    ASSERT_GE(text.size(), 3u) << "code " << code << ": " << text;
    EXPECT_EQ("\r\n", text.substr(text.size() - 2)) << "code " << code;
    // For "Access is denied.\r\n", 19 characters, this searches indexes 0 to 16, and the full stop
    // checked below is at 16.
    EXPECT_EQ(std::string::npos, text.substr(0, text.size() - 2).find_first_of("\r\n"))
        << "code " << code;
    EXPECT_NE(' ', text[0]) << "code " << code;
    EXPECT_EQ('.', text[text.size() - 3]) << "code " << code;
  }
}

// Every code that the layer's header names, and every code an errno maps to,
// has its text.
TEST_F(MessagesTest, EveryCodeTheLayerSetsHasAText) {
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
  // Goes through 0 to 133 whether or not the platform defines each number, so ErrnoToWin32 must
  // give a code with a text for every one, zero included.
  for (int err = 0; err < 134; ++err) {
    DWORD code = lw::ErrnoToWin32(err);
    EXPECT_EQ(std::string::npos, SystemText(code).find("FAILED"))
        << "errno " << err << " gives " << code;
  }
}

TEST_F(MessagesTest, TextsReadAsThePlatformsDo) {
  EXPECT_EQ("The handle is invalid.\r\n", SystemText(ERROR_INVALID_HANDLE));
  EXPECT_EQ("The service process could not connect to the service controller.\r\n",
            SystemText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_EQ("The specified service already exists.\r\n", SystemText(ERROR_SERVICE_EXISTS));
  EXPECT_EQ("Attempt to release mutex not owned by caller.\r\n", SystemText(ERROR_NOT_OWNER));
}

TEST_F(MessagesTest, UnknownCodeHasNoText) {
  // 318 follows directly on ERROR_MR_MID_NOT_FOUND, 317, which does have a text. The last two
  // values are the largest signed and unsigned 32-bit numbers; read as signed, 0xffffffff would be
  // -1.
  const DWORD unknown[] = {7, 318, 9999, 10000, 12345, 0x7fffffff, 0xffffffff};
  const std::string notFound = "FAILED " + std::to_string(ERROR_MR_MID_NOT_FOUND);
  for (DWORD code : unknown) EXPECT_EQ(notFound, SystemText(code)) << "code " << code;
}

TEST_F(MessagesTest, FormatMessageNeedsTheSystemFlag) {
  // ERROR_ACCESS_DENIED has a text, so the failure comes from the flags and not from an unknown
  // code. SystemText also checks that the pointer was set to null.
  EXPECT_EQ("FAILED " + std::to_string(ERROR_INVALID_PARAMETER),
            SystemText(ERROR_ACCESS_DENIED, FORMAT_MESSAGE_ALLOCATE_BUFFER));
}

TEST_F(MessagesTest, FormatMessageIntoTheCallersBuffer) {
  const std::string expected = "Access is denied.\r\n";
  char buffer[64];
  // The fill makes a write past the given size visible.
  memset(buffer, 'x', sizeof buffer);
  SetLastError(kSentinel);
  // Room for the text and its NUL, exactly.
  DWORD size = static_cast<DWORD>(expected.size() + 1);
  // The text has 19 characters and size is 20; the result is 19 because the NUL isn't counted.
  EXPECT_EQ(expected.size(),
            FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, NULL, ERROR_ACCESS_DENIED, 0, buffer, size,
                           NULL));
  // The comparison reads buffer up to its NUL, so it checks the terminator as well. Index 20, the
  // first byte beyond size, must still hold the fill.
  EXPECT_EQ(expected, buffer);
  EXPECT_EQ('x', buffer[size]);
  EXPECT_EQ(kSentinel, GetLastError());

  // Filled again, since the first call left its text and NUL here.
  memset(buffer, 'x', sizeof buffer);
  // 19 bytes would hold the text but not its NUL, so the call must fail instead of cutting the
  // text short.
  EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, NULL, ERROR_ACCESS_DENIED, 0, buffer,
                               size - 1, NULL));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  // Only the first byte beyond the given 19 is checked; the test says nothing of what a failed
  // call leaves before it.
  EXPECT_EQ('x', buffer[size - 1]);
}

TEST_F(MessagesTest, LocalFreeOfNullIsHarmless) {
  SetLastError(kSentinel);
  // LocalFree returns null on success, so null in gives null out, with the last error unchanged.
  EXPECT_EQ(nullptr, LocalFree(NULL));
  EXPECT_EQ(kSentinel, GetLastError());
}

}  // namespace
