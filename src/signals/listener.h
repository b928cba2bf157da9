// The mailslot command listener.
#ifndef LINEWARDEN_SIGNALS_LISTENER_H
#define LINEWARDEN_SIGNALS_LISTENER_H

#include "platform/win32.h"

// \\.\mailslot\private\sync\linewd
extern const char commandMailslotName[];
// The largest message the mailslot takes.
#define COMMAND_MESSAGE_LIMIT 128

// The worker thread; returns 0 once a read of the mailslot fails.
DWORD WINAPI CommandListenerThread(LPVOID parameter);

#endif  // LINEWARDEN_SIGNALS_LISTENER_H
