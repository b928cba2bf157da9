// The program's entry: one executable is both the service and its own
// console installer. Only the first argument is looked at.
#include <stdio.h>

#include "app/commands.h"
#include "config/product.h"
#include "platform/win32.h"
#include "service/service_main.h"

namespace {

// Compares a command word without regard to the case of ASCII letters.
bool IsWord(const char* text, const char* word) {
  for (;; ++text, ++word) {
    char a = *text;
    char b = *word;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
    if (a == '\0') return true;
  }
}

}  // namespace

// Takes one of five paths by the first argument alone. Every path that
// ends normally (the dispatcher returned after the service stopped, or a
// console command ran to its end) exits with 0; nothing reads that code. A
// dispatcher that cannot connect ends the process at once, silently, with
// its Win32 error as exit code; the console commands end the process
// themselves on a fatal error.
int main(int argc, char** argv) {
  if (argc < 2) {
    // Started by the service manager: the dispatcher keeps this thread for
    // the life of the service and runs the control handler on it.
    SERVICE_TABLE_ENTRYA serviceTable[] = {
        {const_cast<LPSTR>(serviceName), ServiceMain},
        {NULL, NULL},
    };
    if (StartServiceCtrlDispatcherA(serviceTable)) return 0;
    ExitProcess(GetLastError());
  }
  if (IsWord(argv[1], "install")) {
    InstallService();
    return 0;
  }
  if (IsWord(argv[1], "remove")) {
    RemoveService();
    return 0;
  }
  if (IsWord(argv[1], "version")) {
    printf("%s\n%s\nBuild %s\n\n", productLine, makerNotice, buildString);
    return 0;
  }
  printf("Usage: %s <option>\n"
         "Where <option> is one of the following:\n"
         "   version -- displays program version information\n"
         "   install -- installs the service\n"
         "   remove  -- removes the service\n",
         serviceName);
  return 0;
}
