// The mailslot command listener.
#ifndef LINEWARDEN_SIGNALS_LISTENER_H
#define LINEWARDEN_SIGNALS_LISTENER_H

#include "platform/win32.h"

// \\.\mailslot\private\sync\linewd
extern const char commandMailslotName[];
// The largest message the mailslot takes.
#define COMMAND_MESSAGE_LIMIT 128

// Each read asks for this many bytes, twice the largest message, so every
// message is read whole; the receive buffer adds one byte for the NUL behind
// the bytes received.
#define COMMAND_READ_SIZE 256

// What one message asks for; CommandEffects returns a combination.
#define COMMAND_RESET 0x1    // the text holds "RESET": alarmActive becomes 0
#define COMMAND_REFRESH 0x2  // the text holds "REFRESH": LoadParameters runs
#define COMMAND_RESTART 0x4  // the message is not empty: a new sweep begins

// The command text of a message and what it asks for, from its bytes alone:
// the text is the bytes up to the first NUL, or all of them (at most the
// COMMAND_READ_SIZE of one read); the words count in any case of letters,
// also inside longer words. A message of 0 bytes asks for nothing; any other
// asks at least for COMMAND_RESTART.
DWORD CommandEffects(const char* message, DWORD count);

// Handles one message: "RESET" first, then "REFRESH" (which waits for
// configMutex, so for the end of a running sweep), then the restart of the
// sweep, so the sweep that the message starts runs on the new parameters.
void HandleCommandMessage(const char* message, DWORD count);

// One step of the listener: reads the next message from commandMailslot,
// waiting until one comes, and handles it. FALSE when the read failed.
BOOL ReceiveCommand(void);

// The worker thread; returns 0 once a read of the mailslot fails.
DWORD WINAPI CommandListenerThread(LPVOID parameter);

#endif  // LINEWARDEN_SIGNALS_LISTENER_H
