// Runs a program on a pseudo-terminal of its own, as an administrator at a
// console runs it, for the commands that ask before they act.
#ifndef LINEWARDEN_TESTS_SUPPORT_TERMINAL_H
#define LINEWARDEN_TESTS_SUPPORT_TERMINAL_H

#include <string>
#include <vector>

namespace lwtest {

struct TerminalResult {
  std::string text;  // all that the terminal showed, its echo of the answer included
  int status = -1;   // exit status (0 to 255); -1 when it did not exit
};

// Runs `program` with `arguments` (without a shell) on a new terminal, its
// standard input, output and error. At the first "(Yes/No)? " it shows, the
// answer and a line end are typed. Bounded at 30 seconds.
TerminalResult RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& answer);

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_TERMINAL_H
