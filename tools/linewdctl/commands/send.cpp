// linewdctl send [MAILSLOT] TEXT: sends TEXT as one message, without a NUL,
// to a mailslot; to the service's command mailslot unless another is named.
// This is what the configuration applet does on Windows after it edited the
// parameters ("REFRESH") or to silence the alarm ("RESET"). The sender is
// lwsend.exe's (tools/lwsend/sender.cpp).
#include "commands/commands.h"
#include "core/errors.h"
#include "sender.h"

namespace {

const char kSendUsage[] =
    "  linewdctl send [MAILSLOT] TEXT    send TEXT as one message (default mailslot: the\n"
    "                                    service's, \\\\.\\mailslot\\private\\sync\\linewd;\n"
    "                                    MAILSLOT is a full name or the part after\n"
    "                                    \\\\.\\mailslot\\)\n";

int Send(int argc, char** argv) {
  if (argc == 1) return ctl::ReportUsage("send: which TEXT?", kSendUsage);
  if (argc > 3) {
    return ctl::ReportUsage(ctl::UnknownWord("send", argv[3]) + " (a TEXT with blanks goes in quotes)",
                            kSendUsage);
  }
  // The problem names the mailslot; the text, which may be long, is not
  // repeated.
  return RunSender("linewdctl", "send", argc, argv);
}

}  // namespace

namespace ctl {
const Command kSendCommand = {"send", kSendUsage, Send};
}  // namespace ctl
