// linewdctl: the Linux administrator's tool, in place of sc, reg and the
// event viewer. Each subcommand lives in a file of its own and enters itself
// in the command table with LW_CTL_COMMAND.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CTL_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CTL_H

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

// Prints the system's text for a Win32 error code to standard error and
// returns the code as exit status (the low 8 bits reach the shell).
int ReportError(DWORD code);

}  // namespace ctl

#define LW_CTL_CAT2(a, b) a##b
#define LW_CTL_CAT(a, b) LW_CTL_CAT2(a, b)
// LW_CTL_COMMAND("word", "usage lines\n", Function);
#define LW_CTL_COMMAND(word, usage, function)                                   \
  static const bool LW_CTL_CAT(lwCtlRegistered, __LINE__) = [] {                \
    ::ctl::RegisterCommand(::ctl::Command{word, usage, function});              \
    return true;                                                                \
  }()

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CTL_H
