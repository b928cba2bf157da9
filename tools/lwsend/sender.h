// The one mailslot sender of the tools: lwsend.exe on Windows and
// `linewdctl send` on Linux are this code on the Win32 calls, so that both
// take the same names, hold the same limit and say the same on failure.
#ifndef LINEWARDEN_TOOLS_LWSEND_SENDER_H
#define LINEWARDEN_TOOLS_LWSEND_SENDER_H

#include <stddef.h>

#include "platform/win32.h"

// The longest mailslot name that a sender takes, and its NUL.
#define SENDER_NAME_SIZE (MAX_PATH + 1)
// A reason for a failure, on one line: a name of up to MAX_PATH characters
// in about 120 of words, and the system's text of the error.
#define SENDER_PROBLEM_SIZE 1024

// The usage lines of a sender's words, after the program's own name:
// "[MAILSLOT] TEXT" and what they mean.
extern const char senderUsage[];

// Sends `text` (`length` bytes, without a NUL) as one message. `given` is a
// full name (\\.\mailslot\...), the part after \\.\mailslot\, or null for
// the service's mailslot. A message longer than the service takes is not
// sent to the service's mailslot, which would drop it unread. Returns
// ERROR_SUCCESS, or the Win32 error with a sentence for the administrator
// in `problem`.
DWORD SendMailslotMessage(const char* given, const char* text, size_t length, char* problem);

// A sender's command line, argv[1..] being "[MAILSLOT] TEXT": sends and
// prints a failure on standard error as "PROGRAM: CONTEXT: PROBLEM" (without
// CONTEXT when it is empty). Returns the exit status: 0, 1 for a failure,
// 87 for words that are not "[MAILSLOT] TEXT".
int RunSender(const char* program, const char* context, int argc, char** argv);

#endif  // LINEWARDEN_TOOLS_LWSEND_SENDER_H
