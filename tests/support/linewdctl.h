// The one way the tests run the built linewdctl.
#ifndef LINEWARDEN_TESTS_SUPPORT_LINEWDCTL_H
#define LINEWARDEN_TESTS_SUPPORT_LINEWDCTL_H

#include <string>
#include <utility>
#include <vector>

#include "support/run_program.h"

namespace lwtest {

// The built linewdctl's path.
const std::string& LinewdctlPath();

// linewdctl with exactly these arguments, without a shell, on the machine
// root that LINEWARDEN_ROOT names (or that `environment` sets).
ProgramResult RunLinewdctl(const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment = {});

// The start of a shell command line that runs linewdctl: its path quoted
// for the shell (a build folder may hold a blank), then `words` as the shell
// is to read them, for the tests that redirect its streams or run it in a
// network namespace.
std::string LinewdctlCommand(const std::string& words);

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_LINEWDCTL_H
