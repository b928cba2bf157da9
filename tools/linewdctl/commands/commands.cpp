// The command table (commands.h). Its order is the usage's and the manual
// page's: the service's state, its settings and events first, then the tools that stand
// in for reg and sc, then the rest.
#include "commands/commands.h"

namespace ctl {

const Command* const kCommands[] = {
    &kStatusCommand, &kHostsCommand,  &kConfigCommand,  &kEventsCommand, &kRegCommand,
    &kScCommand,     &kScmCommand,    &kSendCommand,    &kProbeCommand,  &kReportCommand,
    &kMetricsCommand,
};
const size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

}  // namespace ctl
