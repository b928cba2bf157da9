// linewdctl's commands: the Linux administrator's tool, in place of sc, reg
// and the event viewer. Each command lives in a file of its own here and
// gives its entry as WORD's kWordCommand; commands.cpp lists them all in
// one table, in the order that the usage and the manual page show them.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_COMMANDS_COMMANDS_H
#define LINEWARDEN_TOOLS_LINEWDCTL_COMMANDS_COMMANDS_H

#include <stddef.h>

namespace ctl {

// argv[0] is the command's own word ("reg", "sc", ...). The result is the
// process's exit code.
typedef int (*CommandFunction)(int argc, char** argv);

struct Command {
  const char* word;
  const char* usage;  // one or more lines, each ending in "\n"
  CommandFunction run;
};

extern const Command kStatusCommand;
extern const Command kHostsCommand;
extern const Command kConfigCommand;
extern const Command kEventsCommand;
extern const Command kRegCommand;
extern const Command kScCommand;
extern const Command kScmCommand;
extern const Command kSendCommand;
extern const Command kProbeCommand;
extern const Command kReportCommand;
extern const Command kMetricsCommand;

// Every command, in the usage's order.
extern const Command* const kCommands[];
extern const size_t kCommandCount;

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_COMMANDS_COMMANDS_H
