// The fatal-error exit of the console commands: the system's text for the
// thread's last error after "Fatal Error:  ", and that error as exit code.
#include "app/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_root.h"

namespace {

struct FatalCase {
  DWORD code;
  const char* output;
};

// The exit status that reaches a Linux parent is the code's low 8 bits.
const FatalCase kCases[] = {
    {ERROR_SERVICE_EXISTS, "Fatal Error:  The specified service already exists.\r\n\n"},
    {ERROR_SERVICE_DOES_NOT_EXIST,
     "Fatal Error:  The specified service does not exist as an installed service.\r\n\n"},
    {ERROR_ACCESS_DENIED, "Fatal Error:  Access is denied.\r\n\n"},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
     "Fatal Error:  The service cannot accept control messages at this time.\r\n\n"},
    {ERROR_FILENAME_EXCED_RANGE, "Fatal Error:  The filename or extension is too long.\r\n\n"},
    // A code without a system text still names itself.
    {0x2A2A2A,
     "Fatal Error:  Error 2763306 (0x002A2A2A): the system has no text for this code.\r\n\n"},
};

class FatalErrorExitTest : public ::testing::TestWithParam<FatalCase> {
 protected:
  lwtest::TempRoot root;
};

TEST_P(FatalErrorExitTest, PrintsTheSystemTextAndExitsWithTheCode) {
  const FatalCase& c = GetParam();
  const std::string file = root / "stdout";
  EXPECT_EXIT(
      {
        if (freopen(file.c_str(), "w", stdout) == nullptr) _exit(250);
        SetLastError(c.code);
        FatalErrorExit();
      },
      ::testing::ExitedWithCode(static_cast<int>(c.code & 0xFF)), "");
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), c.output);
}

INSTANTIATE_TEST_SUITE_P(Codes, FatalErrorExitTest, ::testing::ValuesIn(kCases));

// Every error that "install" and "remove" can end with has a system text:
// the service manager's own refusals, and what its registry and files can
// give it to pass on.
const DWORD kConsoleErrors[] = {
    ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_TOO_MANY_OPEN_FILES, ERROR_ACCESS_DENIED,
    ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_DATA, ERROR_WRITE_FAULT,
    ERROR_GEN_FAILURE, ERROR_NOT_SUPPORTED, ERROR_INVALID_PARAMETER, ERROR_BROKEN_PIPE,
    ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_NAME, ERROR_BAD_PATHNAME, ERROR_ALREADY_EXISTS,
    ERROR_FILENAME_EXCED_RANGE, ERROR_MORE_DATA, ERROR_BADDB, ERROR_BADKEY, ERROR_CANTOPEN,
    ERROR_REGISTRY_IO_FAILED, ERROR_KEY_DELETED, ERROR_INVALID_SERVICE_CONTROL,
    ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_NO_THREAD, ERROR_SERVICE_DATABASE_LOCKED,
    ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, ERROR_SERVICE_DOES_NOT_EXIST,
    ERROR_SERVICE_CANNOT_ACCEPT_CTRL, ERROR_SERVICE_NOT_ACTIVE, ERROR_PROCESS_ABORTED,
    ERROR_SERVICE_DEPENDENCY_FAIL, ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_SERVICE_EXISTS,
    ERROR_SERVICE_NEVER_STARTED, ERROR_NETWORK_UNREACHABLE, ERROR_HOST_UNREACHABLE, ERROR_TIMEOUT,
};

TEST(ConsoleErrorTexts, EveryErrorOfTheConsoleCommandsHasASystemText) {
  for (DWORD code : kConsoleErrors) {
    LPSTR text = reinterpret_cast<LPSTR>(0x1);
    SetLastError(0xdeadbeef);
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, NULL,
                                  code, 0, reinterpret_cast<LPSTR>(&text), 0, NULL);
    ASSERT_GT(length, 2u) << code;
    ASSERT_NE(text, reinterpret_cast<LPSTR>(0x1)) << code;
    EXPECT_EQ(std::string(text + length - 2), "\r\n") << code;
    LocalFree(text);
  }
}

}  // namespace
