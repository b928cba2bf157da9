// The command text of one mailslot message: a function of the message's
// bytes alone, apart from the mailslot and the effects.
#include <string.h>

#include "signals/listener.h"

const char commandMailslotName[] = "\\\\.\\mailslot\\private\\sync\\linewd";

// The text is copied into a buffer of its own and upper-cased there: only a
// to z change, every other byte (8-bit text included) stays as it came. The
// copy ends at the first NUL, so what follows a NUL never counts, and the
// NUL behind the copy keeps an earlier message out of this one's text.
DWORD CommandEffects(const char* message, DWORD count) {
  if (count == 0) return 0;
  char text[COMMAND_READ_SIZE + 1];  // one read's bytes and the NUL
  DWORD length = count < COMMAND_READ_SIZE ? count : COMMAND_READ_SIZE;
  DWORD i = 0;
  for (; i < length && message[i] != '\0'; ++i) {
    char c = message[i];
    text[i] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
  }
  text[i] = '\0';

  DWORD effects = COMMAND_RESTART;
  if (strstr(text, "RESET") != NULL) effects |= COMMAND_RESET;
  if (strstr(text, "REFRESH") != NULL) effects |= COMMAND_REFRESH;
  return effects;
}
