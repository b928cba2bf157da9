// linewdctl probe on loopback, and its answers to bad command lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/linewdctl.h"
#include "support/skip.h"
#include "support/temp_root.h"

namespace {

using lwtest::RunCommand;

// Runs the probe through a shell, which splits args into words. With errorsOnly the order of the
// redirections matters: standard error is first pointed at the captured output, then standard
// output is dropped; the other way round both would be lost.
std::string Ctl(const std::string& args, int* status, bool errorsOnly = false) {
  return RunCommand(lwtest::LinewdctlCommand("probe " + args) + (errorsOnly ? " 2>&1 >/dev/null" : " 2>/dev/null"),
                    status);
}

TEST(CtlProbeTest, LoopbackAnswers) {
  LW_SKIP_UNLESS(lwtest::WhyNoIcmpSocket());
  struct Case {
    const char* args;
    const char* head;
  };
  // The option is taken before or after the host, and a host given by name is shown in parentheses
  // behind its address.
  const Case cases[] = {
      {"127.0.0.1", "ICMP connection to 127.0.0.1 successful."},
      {"127.0.0.200 --timeout 50", "ICMP connection to 127.0.0.200 successful."},
      {"--timeout 2000 localhost", "ICMP connection to 127.0.0.1 (localhost) successful."},
  };
  for (const Case& c : cases) {
    int status = -1;
    const std::string out = Ctl(c.args, &status);
    EXPECT_TRUE(std::regex_match(out, std::regex(std::regex_replace(c.head, std::regex(R"([.()])"), R"(\$&)") +
                                                 std::string("  Round-trip time was (less than 5|[0-9]+) ms\\.\n"))))
        << c.args << ": " << out;
    EXPECT_EQ(status, 0) << c.args;
  }
}

// Bad command lines: nothing probed, nothing on standard output, the reason
// and the usage on standard error, ERROR_INVALID_PARAMETER as exit code.
TEST(CtlProbeTest, BadCommandLines) {
  struct Case {
    std::string args;
    const char* reason;
  };
  // Two rows sit one step past a limit: 2147483648 is one more than a signed 32-bit integer holds,
  // and the last host has 52 characters where 51 are allowed.
  const Case cases[] = {
      {"", "which HOST?"},
      {"127.0.0.1 --timeout", "--timeout needs a number of milliseconds"},
      {"127.0.0.1 --timeout abc", "whole number of milliseconds"},
      {"127.0.0.1 --timeout 0", "whole number of milliseconds"},
      {"127.0.0.1 --timeout -5", "whole number of milliseconds"},
      {"127.0.0.1 --timeout 2147483648", "whole number of milliseconds"},
      {"127.0.0.1 127.0.0.2", "only one HOST"},
      {"-x 127.0.0.1", "unknown word '-x'"},
      {std::string(52, 'h'), "1 to 51 characters"},
  };
  for (const Case& c : cases) {
    int status = -1;
    // Ctl returns one stream per run, so each case runs twice.
    EXPECT_EQ(Ctl(c.args, &status), "") << c.args;
    EXPECT_EQ(status, 87) << c.args;
    const std::string why = Ctl(c.args, &status, true);
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.args << ": " << why;
    EXPECT_NE(why.find("linewdctl probe HOST [--timeout MS]"), std::string::npos) << why;
  }
}

}  // namespace
