// lwsend: sends one text to a mailslot, the way the configuration applet
// sends its commands to the running service.
//
//   lwsend [MAILSLOT] TEXT
//
// The mailslot defaults to the service's, \\.\mailslot\private\sync\linewd.
// The text goes as one message of its bytes, without a NUL. A failure prints
// the system's text for the error and ends with the error code.
#include <windows.h>

#include <stdio.h>
#include <string.h>

namespace {

const char kServiceMailslot[] = "\\\\.\\mailslot\\private\\sync\\linewd";
// The service reads messages of up to 128 bytes.
const size_t kLargestMessage = 128;

int Fail(DWORD error) {
  char* text = NULL;
  if (FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, NULL, error, 0,
                     reinterpret_cast<LPSTR>(&text), 0, NULL) &&
      text != NULL) {
    printf("Fatal Error:  %s\n", text);
    LocalFree(text);
  } else {
    printf("Fatal Error:  error %lu\n", static_cast<unsigned long>(error));
  }
  return static_cast<int>(error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    printf("Usage: lwsend [MAILSLOT] TEXT\n"
           "Sends TEXT as one message to MAILSLOT (default %s).\n",
           kServiceMailslot);
    return ERROR_INVALID_PARAMETER;
  }
  const char* mailslot = argc == 3 ? argv[1] : kServiceMailslot;
  const char* text = argv[argc - 1];
  size_t length = strlen(text);
  if (length > kLargestMessage) {
    printf("lwsend: a message holds at most %u bytes, this one has %u\n",
           static_cast<unsigned>(kLargestMessage), static_cast<unsigned>(length));
    return ERROR_INVALID_PARAMETER;
  }
  HANDLE slot = CreateFileA(mailslot, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (slot == INVALID_HANDLE_VALUE) return Fail(GetLastError());
  DWORD written = 0;
  if (!WriteFile(slot, text, static_cast<DWORD>(length), &written, NULL)) {
    DWORD error = GetLastError();
    CloseHandle(slot);
    return Fail(error);
  }
  CloseHandle(slot);
  return 0;
}
