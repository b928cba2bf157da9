// Placeholders for what is still being built: each definition leaves this
// file when its real one lands, and the file goes with the last of them.
#include "app/commands.h"
#include "platform/win32.h"
#include "service/service_main.h"

#include <stdio.h>

#define ERROR_CALL_NOT_IMPLEMENTED_PENDING 120

static void NotYet(void) {
  printf("Fatal Error:  This function is not supported on this system.\r\n\n");
  ExitProcess(ERROR_CALL_NOT_IMPLEMENTED_PENDING);
}

void InstallService(void) { NotYet(); }
void RemoveService(void) { NotYet(); }
void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
  (void)argc;
  (void)argv;
}
