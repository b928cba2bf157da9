// The built linewd from a console: for each argument vector, the exact
// standard output and exit code. "install" and "remove" are driven by the
// installer's and remover's own tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

// "install" and "remove" in any case run the installer and the remover. On
// a machine root that cannot be made (a path below a plain file) both fail
// at their first call to the service manager, so nothing is installed and
// each spelling must give what the lower-case word gives.
TEST_F(CommandLineTest, InstallAndRemoveInAnyCase) {
  const std::string plainFile = root / "plain-file";
  ASSERT_TRUE(std::ofstream(plainFile).good());
  const std::vector<std::pair<std::string, std::string>> unusableRoot = {
      {"LINEWARDEN_ROOT", plainFile + "/root"}};
  const struct {
    const char* word;
    const char* firstLine;
    std::vector<std::string> spellings;
  } commands[] = {
      {"install", "Attempting to install the Linewarden service...\n", {"INSTALL", "Install", "iNsTaLl"}},
      {"remove", "Attempting to remove the Linewarden service...\n", {"REMOVE", "Remove", "ReMoVe"}},
  };
  for (const auto& c : commands) {
    const lwtest::ProgramResult lower = lwtest::RunProgram({LW_LINEWD, c.word}, unusableRoot);
    ASSERT_EQ(0u, lower.out.rfind(c.firstLine, 0)) << lower.out;
    EXPECT_NE(0, lower.status);
    for (const std::string& spelling : c.spellings) {
      const lwtest::ProgramResult r = lwtest::RunProgram({LW_LINEWD, spelling}, unusableRoot);
      EXPECT_EQ(lower.out, r.out) << spelling;
      EXPECT_EQ(lower.status, r.status) << spelling;
    }
  }
}

}  // namespace
