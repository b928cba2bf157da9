// linewdctl send [MAILSLOT] TEXT: sends TEXT as one message, without a NUL,
// to a mailslot; to the service's command mailslot unless another is named.
// This is what the configuration applet does on Windows after it edited the
// parameters ("REFRESH") or to silence the alarm ("RESET").
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ctl.h"
#include "signals/listener.h"

namespace {

const char kSendUsage[] =
    "  linewdctl send [MAILSLOT] TEXT    send TEXT as one message (default mailslot: the\n"
    "                                    service's, \\\\.\\mailslot\\private\\sync\\linewd;\n"
    "                                    MAILSLOT is a full name or the part after\n"
    "                                    \\\\.\\mailslot\\)\n";

// A full name \\.\mailslot\... stays as it is; any other text is taken as
// the part after \\.\mailslot\.
std::string FullName(const char* given) {
  if (strncmp(given, "\\\\", 2) == 0) return given;
  return std::string("\\\\.\\mailslot\\") + given;
}

int Send(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "Usage:\n%s", kSendUsage);
    return ERROR_INVALID_PARAMETER;
  }
  std::string name = argc == 3 ? FullName(argv[1]) : std::string(commandMailslotName);
  const char* text = argv[argc - 1];
  size_t length = strlen(text);
  // The service drops a longer message unread; say so instead of sending it.
  if (strcasecmp(name.c_str(), commandMailslotName) == 0 && length > COMMAND_MESSAGE_LIMIT) {
    fprintf(stderr, "linewdctl: the message has %zu bytes; the service takes at most %d\n", length,
            COMMAND_MESSAGE_LIMIT);
    return ERROR_INVALID_PARAMETER;
  }
  HANDLE slot = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (slot == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      fprintf(stderr, "linewdctl: no process owns the mailslot %s%s\n", name.c_str(),
              strcasecmp(name.c_str(), commandMailslotName) == 0 ? " (is the service running?)"
                                                                  : "");
      return static_cast<int>(error);
    }
    fprintf(stderr, "linewdctl: cannot open the mailslot %s\n", name.c_str());
    return ctl::ReportError(error);
  }
  DWORD written = 0;
  BOOL sent = WriteFile(slot, text, static_cast<DWORD>(length), &written, nullptr);
  DWORD error = GetLastError();
  CloseHandle(slot);
  if (!sent) {
    fprintf(stderr, "linewdctl: cannot send to the mailslot %s\n", name.c_str());
    return ctl::ReportError(error);
  }
  return 0;
}

}  // namespace

LW_CTL_COMMAND("send", kSendUsage, Send);
