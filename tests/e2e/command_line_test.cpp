// The built linewd from a console: for each argument vector, the exact
// standard output and exit code. "install" and "remove" are driven by the
// installer's and remover's own tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_root.h"

namespace {

const char kVersionText[] =
    "Linewarden 1.0 for Windows NT\n"
    "Made by the Linewarden developers.\n"
    "Build 1.0.b960111\n"
    "\n";

const char kUsageText[] =
    "Usage: Linewarden <option>\n"
    "Where <option> is one of the following:\n"
    "   version -- displays program version information\n"
    "   install -- installs the service\n"
    "   remove  -- removes the service\n";

// The dispatcher's failure outside the service manager,
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063), as a Linux exit status
// holds it: its low 8 bits.
constexpr int kNoServiceController = 1063 & 0xFF;

struct Case {
  const char* name;
  std::vector<std::string> arguments;  // after the program's name
  const char* out;
  int status;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public lwtest::RootTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CommandLineTest, PrintsExactlyAndEndsWithItsCode) {
  const Case& c = GetParam();
  std::vector<std::string> argv = {LW_LINEWD};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  lwtest::ProgramResult r = lwtest::RunProgram(argv);
  EXPECT_EQ(c.out, r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(c.status, r.status);
}

INSTANTIATE_TEST_SUITE_P(
    Linewd, CommandLineTest,
    ::testing::Values(
        Case{"NoArgument", {}, "", kNoServiceController},
        Case{"Version", {"version"}, kVersionText, 0},
        Case{"VersionUpperCase", {"VERSION"}, kVersionText, 0},
        Case{"VersionMixedCase", {"vErSiOn"}, kVersionText, 0},
        Case{"VersionCapitalised", {"Version"}, kVersionText, 0},
        Case{"VersionWithFurtherWords", {"version", "extra", "words"}, kVersionText, 0},
        Case{"VersionBeforeAnotherCommand", {"version", "install"}, kVersionText, 0},
        Case{"VersionAndWordsInOneArgument", {"version extra words"}, kUsageText, 0},
        Case{"LongerWord", {"versions"}, kUsageText, 0},
        Case{"ShorterWord", {"ver"}, kUsageText, 0},
        Case{"LeadingSlash", {"/version"}, kUsageText, 0},
        Case{"LeadingDash", {"-version"}, kUsageText, 0},
        Case{"LeadingDashes", {"--version"}, kUsageText, 0},
        Case{"TrailingBlank", {"version "}, kUsageText, 0},
        Case{"EmptyArgument", {""}, kUsageText, 0},
        Case{"EmptyArgumentBeforeVersion", {"", "version"}, kUsageText, 0},
        Case{"UnknownWord", {"help"}, kUsageText, 0},
        Case{"ShorterInstall", {"instal"}, kUsageText, 0},
        Case{"LongerRemove", {"removes"}, kUsageText, 0},
        Case{"ManyUnknownWords", {"start", "stop", "now"}, kUsageText, 0},
        Case{"NotAsciiLetters", {"v\xc9rsion"}, kUsageText, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Under any other file name the program still calls itself Linewarden.
TEST_F(CommandLineTest, CopyUnderAnotherNameStillShowsLinewarden) {
  const std::string copy = root / "watchdog-copy";
  std::filesystem::copy_file(LW_LINEWD, copy);
  ASSERT_EQ(0, chmod(copy.c_str(), 0755));
  lwtest::ProgramResult usage = lwtest::RunProgram({copy, "what"});
  EXPECT_EQ(kUsageText, usage.out);
  EXPECT_EQ(0, usage.status);
  lwtest::ProgramResult version = lwtest::RunProgram({copy, "VERSION"});
  EXPECT_EQ(kVersionText, version.out);
  EXPECT_EQ(0, version.status);
}

TEST_F(CommandLineTest, VersionTextEndsWithAnEmptyLineAndUsageWithTheRemoveLine) {
  const std::string version = lwtest::RunProgram({LW_LINEWD, "version"}).out;
  ASSERT_GE(version.size(), 2u);
  EXPECT_EQ("\n\n", version.substr(version.size() - 2));
  const std::string usage = lwtest::RunProgram({LW_LINEWD, "usage"}).out;
  const std::string last = "   remove  -- removes the service\n";
  ASSERT_GE(usage.size(), last.size());
  EXPECT_EQ(last, usage.substr(usage.size() - last.size()));
}

}  // namespace
