// The mailslot command listener: the worker that takes the operator's
// commands while the service runs.
#include "signals/listener.h"

#include "config/parameters.h"
#include "config/shared_state.h"

// The two words that the listener stores are whole-word stores without the
// lock (the monitor may store alarmActive at about the same moment; the later
// store holds). The reload takes configMutex inside LoadParameters, and the
// listener holds nothing else while it waits; messages that come meanwhile
// wait in the mailslot.
void HandleCommandMessage(const char* message, DWORD count) {
  DWORD effects = CommandEffects(message, count);
  if (effects & COMMAND_RESET) WriteWord(sharedState.alarmActive, 0);
  if (effects & COMMAND_REFRESH) LoadParameters();
  if (effects & COMMAND_RESTART) WriteWord(sharedState.sweepRestartRequested, 1);
}

// Every read takes the handle that commandMailslot holds at that moment, so
// the tear-down's close (and its INVALID_HANDLE_VALUE) makes the next read
// fail and ends the listener.
BOOL ReceiveCommand(void) {
  char message[COMMAND_READ_SIZE + 1];  // one read's bytes and the NUL behind them
  DWORD received = 0;
  if (!ReadFile(ReadWord(sharedState.commandMailslot), message, COMMAND_READ_SIZE, &received,
                NULL)) {
    return FALSE;
  }
  if (received > COMMAND_READ_SIZE) received = COMMAND_READ_SIZE;
  message[received] = '\0';
  HandleCommandMessage(message, received);
  return TRUE;
}

// A failed read ends the thread at once, without an event or a retry: the
// service goes on without a listener.
DWORD WINAPI CommandListenerThread(LPVOID parameter) {
  (void)parameter;
  while (ReceiveCommand()) {
  }
  return 0;
}
