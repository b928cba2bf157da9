// The Windows build's command line under Wine, against the Linux build's:
// the same argument vector gives the same exit code and the same text.
//
// Windows' C runtime writes standard output in text mode, so each line
// feed of the program arrives as a carriage return and a line feed, as it
// does on a Windows console. The comparison takes the Linux text with every
// "\n" turned into "\r\n" and wants exactly that, byte for byte.
//
// Started without an argument, the Windows build waits for Wine's service
// controller and may even be taken for a system service that Wine starts at
// that moment; that case is the Linux tests' (the layer's dispatcher).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/skip.h"

namespace {

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

lwtest::ProgramResult RunUnderWine(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {LW_WINE, LW_WINDOWS_EXE};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return lwtest::RunProgram(argv, {{"WINEPREFIX", LW_WINEPREFIX}, {"WINEDEBUG", "-all"}});
}

lwtest::ProgramResult RunOnLinux(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {LW_LINEWD};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return lwtest::RunProgram(argv);
}

struct Case {
  const char* name;
  std::vector<std::string> arguments;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WineCommandLineTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    LW_SKIP_UNLESS(lwtest::WhyNoWindowsBuild(LW_WINDOWS_EXE));
    LW_SKIP_UNLESS(lwtest::WhyNoWine(LW_WINE));
  }
};

TEST_P(WineCommandLineTest, SameTextAndExitCodeAsTheLinuxBuild) {
  const Case& c = GetParam();
  lwtest::ProgramResult onLinux = RunOnLinux(c.arguments);
  lwtest::ProgramResult onWine = RunUnderWine(c.arguments);
  ASSERT_FALSE(onLinux.out.empty());
  EXPECT_EQ(WithCrLf(onLinux.out), onWine.out) << "stderr under Wine: " << onWine.err;
  EXPECT_EQ(onLinux.status, onWine.status);
}

INSTANTIATE_TEST_SUITE_P(
    Linewd, WineCommandLineTest,
    ::testing::Values(Case{"Version", {"version"}},
                      Case{"VersionUpperCase", {"VERSION"}},
                      Case{"VersionWithFurtherWords", {"version", "extra", "words"}},
                      Case{"VersionAndWordsInOneArgument", {"version extra words"}},
                      Case{"LongerWord", {"versions"}},
                      Case{"ShorterWord", {"ver"}},
                      Case{"LeadingSlash", {"/version"}},
                      Case{"LeadingDash", {"-version"}},
                      Case{"EmptyArgument", {""}},
                      Case{"UnknownWord", {"help"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
