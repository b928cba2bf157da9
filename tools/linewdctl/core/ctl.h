// linewdctl: the Linux administrator's tool, in place of sc, reg and the
// event viewer. Each subcommand lives in a file of its own and enters itself
// in the command table with LW_CTL_COMMAND.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_CTL_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_CTL_H

#include <string>

#include "platform/win32.h"

namespace ctl {

// argv[0] is the subcommand's own word ("reg", "sc", ...). The result is the
// process's exit code.
typedef int (*CommandFunction)(int argc, char** argv);

struct Command {
  const char* word;
  const char* usage;  // one or more lines, each ending in "\n"
  CommandFunction run;
};

void RegisterCommand(const Command& command);

// The exit status of a command that failed. The Win32 code is in the
// message: its low 8 bits, which are all that reach the shell, would say
// nothing (1062 would read as 38).
const int kExitFailure = 1;

// The words that an error message names as what failed: by default the
// command's words up to its first option, at most three ("sc stop
// Linewarden", "reg query HKLM\\Software", "events"). A command sets its
// own where those would mislead.
void SetErrorContext(const std::string& context);
const std::string& ErrorContext();

// Prints "linewdctl: CONTEXT: TEXT (CODE)" and a line feed on standard
// error, TEXT being the system's text for the Win32 code without its line
// end; a refused access also names the machine root, its owner and how to
// go on. Returns kExitFailure.
int ReportError(DWORD code);

// The process id of the running service, as QueryServiceStatusEx gives it;
// 0 when there is none.
unsigned long ServicePid(const char* name);

// Prints "linewdctl: CONTEXT: TEXT" and a line feed on standard error for a
// failure that has no Win32 code. Returns kExitFailure.
int ReportProblem(const std::string& text);

}  // namespace ctl

#define LW_CTL_CAT2(a, b) a##b
#define LW_CTL_CAT(a, b) LW_CTL_CAT2(a, b)
// LW_CTL_COMMAND("word", "usage lines\n", Function);
#define LW_CTL_COMMAND(word, usage, function)                                   \
  static const bool LW_CTL_CAT(lwCtlRegistered, __LINE__) = [] {                \
    ::ctl::RegisterCommand(::ctl::Command{word, usage, function});              \
    return true;                                                                \
  }()

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_CTL_H
