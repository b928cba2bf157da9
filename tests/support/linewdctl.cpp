#include "support/linewdctl.h"

#include "support/temp_root.h"

namespace lwtest {

const std::string& LinewdctlPath() {
  static const std::string path = LW_TEST_LINEWDCTL;
  return path;
}

ProgramResult RunLinewdctl(const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::string> argv{LinewdctlPath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunProgram(argv, environment);
}

std::string LinewdctlCommand(const std::string& words) {
  std::string line = ShellQuote(LinewdctlPath());
  if (!words.empty()) line += " " + words;
  return line;
}

}  // namespace lwtest
