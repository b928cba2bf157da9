// Runs a program with an exact argument vector, without a shell, and
// collects what it writes and how it ends.
#ifndef LINEWARDEN_TESTS_SUPPORT_RUN_PROGRAM_H
#define LINEWARDEN_TESTS_SUPPORT_RUN_PROGRAM_H

#include <string>
#include <utility>
#include <vector>

namespace lwtest {

struct ProgramResult {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
  int status = -1;  // exit status (0 to 255); -1 when it did not exit
};

// `argv[0]` is the program's path and its first word. `environment` holds
// NAME=VALUE settings made in the child on top of the test's environment.
// Standard input is /dev/null.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment = {});

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_RUN_PROGRAM_H
