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

}  // namespace
