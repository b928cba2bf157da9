// Placeholders for what is still being built: each definition leaves this
// file when its real one lands, and the file goes with the last of them.
#include "platform/win32.h"
#include "service/service_main.h"

void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
  (void)argc;
  (void)argv;
}
