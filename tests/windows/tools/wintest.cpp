// wintest: what the windows tests ask of Wine's service manager and registry
// from inside Wine, printed on one line for the test to read.
//
//   wintest state NAME              "STATE s EXIT w SPECIFIC x CHECKPOINT c WAIT h"
//   wintest control NAME CODE       sends a control; then as "state"
//   wintest value KEY NAME          "TYPE t SIZE n DATA hex WIDE m" of HKLM\KEY,
//                                   value NAME: the ANSI view, and the byte
//                                   count of the value as stored (UTF-16
//                                   for the string types)
//   wintest key KEY                 "KEY YES" or "KEY NO"
//   wintest message CODE            the system's text for the error code, printed
//                                   as the console commands print it
//   wintest render SOURCE ID TEXT   the message file path on a line of its own,
//                                   then the event as the Event Viewer renders it
//
// A failed call prints "ERROR step code" and ends with the code.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

int Fail(const char* step, DWORD error) {
  printf("ERROR %s %lu\n", step, static_cast<unsigned long>(error));
  return static_cast<int>(error);
}

void PrintStatus(const SERVICE_STATUS& s) {
  printf("STATE %lu EXIT %lu SPECIFIC %lu CHECKPOINT %lu WAIT %lu ACCEPTS %lu\n",
         static_cast<unsigned long>(s.dwCurrentState),
         static_cast<unsigned long>(s.dwWin32ExitCode),
         static_cast<unsigned long>(s.dwServiceSpecificExitCode),
         static_cast<unsigned long>(s.dwCheckPoint), static_cast<unsigned long>(s.dwWaitHint),
         static_cast<unsigned long>(s.dwControlsAccepted));
}

int Service(const char* name, bool control, DWORD code) {
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
  if (manager == NULL) return Fail("OpenSCManagerA", GetLastError());
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
  if (service == NULL) return Fail("OpenServiceA", GetLastError());
  SERVICE_STATUS status;
  memset(&status, 0, sizeof status);
  if (control) {
    if (!ControlService(service, code, &status)) return Fail("ControlService", GetLastError());
  } else if (!QueryServiceStatus(service, &status)) {
    return Fail("QueryServiceStatus", GetLastError());
  }
  PrintStatus(status);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}

int Value(const char* keyName, const char* valueName) {
  HKEY key;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return Fail("RegOpenKeyExA", status);
  static BYTE data[65536];
  DWORD type = 0;
  DWORD size = sizeof data;
  status = RegQueryValueExA(key, valueName, NULL, &type, data, &size);
  if (status != ERROR_SUCCESS) {
    RegCloseKey(key);
    return Fail("RegQueryValueExA", status);
  }
  WCHAR wideName[256];
  MultiByteToWideChar(CP_ACP, 0, valueName, -1, wideName, 256);
  DWORD wideSize = 0;
  status = RegQueryValueExW(key, wideName, NULL, NULL, NULL, &wideSize);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return Fail("RegQueryValueExW", status);
  printf("TYPE %lu SIZE %lu DATA ", static_cast<unsigned long>(type),
         static_cast<unsigned long>(size));
  for (DWORD i = 0; i < size; ++i) printf("%02x", data[i]);
  printf(" WIDE %lu\n", static_cast<unsigned long>(wideSize));
  return 0;
}

int Key(const char* keyName) {
  HKEY key;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) {
    RegCloseKey(key);
    printf("KEY YES\n");
    return 0;
  }
  if (status == ERROR_FILE_NOT_FOUND) {
    printf("KEY NO\n");
    return 0;
  }
  return Fail("RegOpenKeyExA", status);
}

int Message(const char* codeText) {
  char* text = NULL;
  DWORD code = strtoul(codeText, NULL, 0);
  if (FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, NULL, code, 0,
                     reinterpret_cast<LPSTR>(&text), 0, NULL) == 0) {
    return Fail("FormatMessageA", GetLastError());
  }
  printf("%s", text);
  LocalFree(text);
  return 0;
}

// The Event Viewer's way: the source's EventMessageFile, its environment
// strings expanded, loaded as data, the event id's message formatted with
// the event's insertion strings.
int Render(const char* source, const char* idText, const char* text) {
  _setmode(_fileno(stdout), _O_BINARY);
  char keyName[512];
  snprintf(keyName, sizeof keyName,
           "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%s", source);
  HKEY key;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return Fail("RegOpenKeyExA", status);
  char stored[MAX_PATH];
  DWORD type = 0;
  DWORD size = sizeof stored - 1;
  status = RegQueryValueExA(key, "EventMessageFile", NULL, &type,
                            reinterpret_cast<BYTE*>(stored), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return Fail("RegQueryValueExA", status);
  if (type != REG_EXPAND_SZ) return Fail("EventMessageFile-type", type);
  stored[size] = '\0';
  char path[MAX_PATH];
  if (ExpandEnvironmentStringsA(stored, path, sizeof path) == 0) {
    return Fail("ExpandEnvironmentStringsA", GetLastError());
  }
  printf("%s\n", path);
  HMODULE file = LoadLibraryExA(path, NULL, LOAD_LIBRARY_AS_DATAFILE);
  if (file == NULL) return Fail("LoadLibraryExA", GetLastError());
  DWORD id = strtoul(idText, NULL, 0);
  DWORD_PTR inserts[1] = {reinterpret_cast<DWORD_PTR>(text)};
  char* rendered = NULL;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
      file, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPSTR>(&rendered),
      0, reinterpret_cast<va_list*>(inserts));
  if (length == 0) return Fail("FormatMessageA", GetLastError());
  fwrite(rendered, 1, length, stdout);
  LocalFree(rendered);
  FreeLibrary(file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "state") == 0) return Service(argv[2], false, 0);
  if (argc == 4 && strcmp(argv[1], "control") == 0) {
    return Service(argv[2], true, strtoul(argv[3], NULL, 0));
  }
  if (argc == 4 && strcmp(argv[1], "value") == 0) return Value(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "key") == 0) return Key(argv[2]);
  if (argc == 3 && strcmp(argv[1], "message") == 0) return Message(argv[2]);
  if (argc == 5 && strcmp(argv[1], "render") == 0) return Render(argv[2], argv[3], argv[4]);
  printf("Usage: wintest state NAME | control NAME CODE | value KEY NAME | key KEY |"
         " message CODE | render SOURCE ID TEXT\n");
  return ERROR_INVALID_PARAMETER;
}
