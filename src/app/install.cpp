// "install": the service's entry in the service manager's database, its
// event source, its default parameters, and its first start.
#include <stdio.h>
#include <string.h>

#include "app/commands.h"
#include "app/fatal.h"
#include "config/parameters.h"
#include "config/product.h"
#include "platform/win32.h"

namespace {

// The event source's key, below which the event log finds the message file
// for the service's events.
const char eventSourceParent[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
// Stored with its NUL, as the event log reads a REG_EXPAND_SZ.
const char eventMessageFile[] = "%SystemRoot%\\System32\\OrvelMsgs.dll";
// Error, warning and information.
const DWORD typesSupported = 7;

// The one service that Linewarden needs running before it: the network
// stack. A list of names, each with its NUL, ended by one more NUL.
const char dependencies[] = "Tcpip\0";

// The executable path kept for the service: 255 characters and the NUL.
const DWORD imagePathSize = 256;

// The service manager reads an unquoted image path up to its first blank as
// the program's name and the rest as its arguments: for
// C:\Program Files\Linewarden\linewd.exe it would look for C:\Program.exe
// first, which anyone allowed to write to C:\ could plant. A path with a
// blank is therefore handed over in double quotes; one without stays as it
// is. The quoted form has room for the longest kept path, two quotes and
// the NUL.
const DWORD commandLineSize = imagePathSize + 2;

void ServiceCommandLine(LPCSTR imagePath, char* commandLine) {
  if (strchr(imagePath, ' ') != NULL) {
    snprintf(commandLine, commandLineSize, "\"%s\"", imagePath);
  } else {
    snprintf(commandLine, commandLineSize, "%s", imagePath);
  }
}

// Opens the subkey for writing, or creates it (with any missing parents)
// when the open says that it is not there or that the hive is damaged.
// Any other failure of the open, access denied for one, leaves *key NULL
// and the caller writes nothing.
void OpenOrCreateKey(HKEY root, LPCSTR subKey, HKEY* key) {
  *key = NULL;
  LONG result = RegOpenKeyExA(root, subKey, 0, KEY_SET_VALUE, key);
  if (result == ERROR_FILE_NOT_FOUND || result == ERROR_BADDB || result == ERROR_BADKEY) {
    result = RegCreateKeyA(root, subKey, key);
  }
  if (result != ERROR_SUCCESS) *key = NULL;
}

// The byte count of a REG_MULTI_SZ list: up to and including the first two
// consecutive NUL bytes. The empty list is its two NULs.
DWORD MultiStringBytes(LPCSTR list) {
  DWORD n = 0;
  while (list[n] != '\0' || list[n + 1] != '\0') ++n;
  return n + 2;
}

// Registers the event source. Silent: a failure here leaves the service
// installed, and its events then show without their message file.
void RegisterServiceEventSource(void) {
  char keyName[160];  // the parent key, a backslash and the service name
  snprintf(keyName, sizeof keyName, "%s\\%s", eventSourceParent, serviceName);
  HKEY key = NULL;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, keyName, &key) != ERROR_SUCCESS) return;
  if (RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                     (const BYTE*)eventMessageFile,
                     (DWORD)strlen(eventMessageFile) + 1) == ERROR_SUCCESS) {
    RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, (const BYTE*)&typesSupported,
                   sizeof typesSupported);
  }
  RegCloseKey(key);
}

}  // namespace

// A REG_SZ parameter is stored without its NUL: the reader of the
// parameters ends the text itself after the byte count it gets back.
void WriteRegistryString(HKEY root, LPCSTR subKey, LPCSTR valueName, LPCSTR text) {
  HKEY key;
  OpenOrCreateKey(root, subKey, &key);
  if (key == NULL) return;
  RegSetValueExA(key, valueName, 0, REG_SZ, (const BYTE*)text, (DWORD)strlen(text));
  RegCloseKey(key);
}

void WriteRegistryMultiString(HKEY root, LPCSTR subKey, LPCSTR valueName, LPCSTR list) {
  HKEY key;
  OpenOrCreateKey(root, subKey, &key);
  if (key == NULL) return;
  RegSetValueExA(key, valueName, 0, REG_MULTI_SZ, (const BYTE*)list, MultiStringBytes(list));
  RegCloseKey(key);
}

// Creates the service, registers its event source, writes the defaults and
// starts it, telling each step on standard output. A service that already
// exists ends the run at its creation through the fatal-error exit, before
// any registry write, so an installed service keeps its parameters.
//
// The image path must begin with a drive letter (a file started through a
// network path cannot be a service's image), and it must fit the 255
// characters kept for it: a longer path is refused with
// ERROR_FILENAME_EXCED_RANGE before the service manager is contacted, since
// a cut path would name another file. A path with a blank is registered in
// double quotes (see ServiceCommandLine).
void InstallService(void) {
  printf("Attempting to install the %s service...\n", serviceName);

  // Room for the longest path the platform gives, so that a path too long
  // for the image path is told from one that fits.
  char modulePath[MAX_PATH + 1];
  DWORD length = GetModuleFileNameA(NULL, modulePath, MAX_PATH + 1);
  if (length == 0) FatalErrorExit();
  if (modulePath[0] == '\0' || modulePath[1] != ':') {
    printf("You must run this program from a CMD.EXE prompt to install it as a service.\n");
    return;
  }
  if (length >= imagePathSize) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    FatalErrorExit();
  }
  char imagePath[imagePathSize];
  memcpy(imagePath, modulePath, length + 1);
  char commandLine[commandLineSize];
  ServiceCommandLine(imagePath, commandLine);

  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
  if (manager == NULL) FatalErrorExit();

  SC_HANDLE service = CreateServiceA(manager, serviceName, serviceName, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                     SERVICE_ERROR_NORMAL, commandLine, NULL, NULL, dependencies,
                                     NULL, NULL);
  if (service == NULL) FatalErrorExit();
  printf("  - Service created.\n");

  RegisterServiceEventSource();

  WriteRegistryString(HKEY_LOCAL_MACHINE, parameterKey, "RefreshDelay", "120");
  WriteRegistryString(HKEY_LOCAL_MACHINE, parameterKey, "ICMPTimeOut", "1200");
  WriteRegistryString(HKEY_LOCAL_MACHINE, parameterKey, "Alarm", "True");
  WriteRegistryString(HKEY_LOCAL_MACHINE, parameterKey, "ManualReset", "False");
  WriteRegistryString(HKEY_LOCAL_MACHINE, parameterKey, "LogSuccessMsgs", "True");
  WriteRegistryMultiString(HKEY_LOCAL_MACHINE, parameterKey, "Hosts", "\0");
  printf("  - Default registry values set.\n");

  printf("  - Attempting to start the service...\n");
  if (StartServiceA(service, 0, NULL)) {
    printf("%s service started.\nUse the Control Panel Applet to set configuration.\n",
           serviceName);
  } else {
    printf("Could not start %s.Use Control Panel to configure and start the service.\n",
           serviceName);
  }

  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}
