// The fatal-error exit shared by "install" and "remove".
#include "app/fatal.h"

#include <stdio.h>

// The system's text comes with its own line break, and the format adds one
// more, so a fatal error always ends with an empty line. The error code is
// taken before anything else runs, since FormatMessageA and printf may
// change the thread's last error.
//
// A code for which the system has no text still names the code, in decimal
// and in the hexadecimal form that Windows' own tools show, on a line shaped
// like a system text so that the output ends the same way.
void FatalErrorExit(void) {
  DWORD code = GetLastError();
  LPSTR text = NULL;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, NULL,
                                code, 0, (LPSTR)&text, 0, NULL);
  if (length != 0 && text != NULL) {
    printf("Fatal Error:  %s\n", text);
  } else {
    printf("Fatal Error:  Error %lu (0x%08lX): the system has no text for this code.\r\n\n",
           (unsigned long)code, (unsigned long)code);
  }
  // The text is not released: the process ends here and takes it along.
  ExitProcess(code);
}
