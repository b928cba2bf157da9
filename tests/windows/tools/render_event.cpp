// render_event: shows an event's text as the Event Viewer renders it, from
// the event source's registration alone.
//
//   render_event SOURCE EVENT-ID TEXT
//
// Reads EventMessageFile of the source under the Application log, expands
// its environment strings, loads that file as data and formats the message
// of EVENT-ID (decimal or 0x hex) with TEXT as insertion string 1. Prints the
// expanded path on one line, then the rendered text exactly, in binary mode.
// A failure prints the step and the error code and ends with that code.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

int Fail(const char* step, DWORD error) {
  printf("render_event: %s failed with error %lu\n", step, static_cast<unsigned long>(error));
  return static_cast<int>(error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    printf("Usage: render_event SOURCE EVENT-ID TEXT\n");
    return ERROR_INVALID_PARAMETER;
  }
  _setmode(_fileno(stdout), _O_BINARY);
  char keyName[512];
  snprintf(keyName, sizeof keyName, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%s",
           argv[1]);
  HKEY key;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return Fail("opening the event source key", status);
  char stored[MAX_PATH];
  DWORD type = 0;
  DWORD size = sizeof stored - 1;
  status = RegQueryValueExA(key, "EventMessageFile", NULL, &type,
                            reinterpret_cast<BYTE*>(stored), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return Fail("reading EventMessageFile", status);
  if (type != REG_EXPAND_SZ) return Fail("EventMessageFile is not REG_EXPAND_SZ", type);
  stored[size] = '\0';
  char path[MAX_PATH];
  if (ExpandEnvironmentStringsA(stored, path, sizeof path) == 0) {
    return Fail("expanding EventMessageFile", GetLastError());
  }
  printf("%s\n", path);
  HMODULE file = LoadLibraryExA(path, NULL, LOAD_LIBRARY_AS_DATAFILE);
  if (file == NULL) return Fail("loading the message file", GetLastError());
  DWORD id = strtoul(argv[2], NULL, 0);
  DWORD_PTR inserts[1] = {reinterpret_cast<DWORD_PTR>(argv[3])};
  char* text = NULL;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
      file, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPSTR>(&text), 0,
      reinterpret_cast<va_list*>(inserts));
  if (length == 0) return Fail("formatting the message", GetLastError());
  fwrite(text, 1, length, stdout);
  LocalFree(text);
  FreeLibrary(file);
  return 0;
}
