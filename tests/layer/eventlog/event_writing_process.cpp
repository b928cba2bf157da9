// A second process for the event log tests: writes COUNT events from SOURCE,
// each with the insertion string "PREFIX <n>", through the layer's calls.
//   event_writing_process SOURCE PREFIX COUNT
// Exit status 0 when every write succeeded, else the first Win32 error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: event_writing_process SOURCE PREFIX COUNT\n");
    return 87;
  }
  int count = atoi(argv[3]);
  for (int n = 0; n < count; ++n) {
    HANDLE source = RegisterEventSourceA(nullptr, argv[1]);
    if (source == nullptr) return static_cast<int>(GetLastError());
    std::string text = std::string(argv[2]) + " " + std::to_string(n);
    LPCSTR strings[1] = {text.c_str()};
    if (!ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0x000203E8, nullptr, 1, 0, strings,
                      nullptr)) {
      return static_cast<int>(GetLastError());
    }
    DeregisterEventSource(source);
  }
  return 0;
}
