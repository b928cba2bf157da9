/*
 * Prepares this process to call the layer directly on a temporary root instead of going through
 * linewd. LayerRoot first makes the root, which also sets LINEWARDEN_ROOT, then writes the
 * service's registry entries, and its destructor drops the root again. The host table is separate:
 * it lives in sharedState, not in the root, so it outlasts a LayerRoot, and MakePending can rewind
 * its slots as often as needed.
 */
#include <cstdio>
#include <cstdlib>

#include "config/product.h"
#include "app/commands.h"
#include "config/shared_state.h"
#include "machine.h"
#include "platform/win32.h"

namespace lwbench {

namespace {

// The service's key, its parameters as the installer writes them and its
// event source; false where the registry refused any of them.
bool Register() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // Only creates the service; nothing here starts it. The dependency list needs two closing NULs:
  // the literal spells out one and the language adds the other.
  SC_HANDLE service =
      manager == nullptr
          ? nullptr
          : CreateServiceA(manager, serviceName, serviceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "Z:\\usr\\local\\bin\\linewd", nullptr,
                           nullptr, "Tcpip\0", nullptr, nullptr);
  if (service == nullptr) {
    // GetLastError is read before any handle is closed, since a later call may replace the code.
    fprintf(stderr, "cannot install the service: error %lu\n", static_cast<unsigned long>(GetLastError()));
    if (manager != nullptr) CloseServiceHandle(manager);
    return false;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  const char parameters[] = "System\\CurrentControlSet\\Services\\Linewarden\\Parameters";
  WriteRegistryString(HKEY_LOCAL_MACHINE, parameters, "RefreshDelay", "120");
  WriteRegistryString(HKEY_LOCAL_MACHINE, parameters, "ICMPTimeOut", "1200");
  WriteRegistryMultiString(HKEY_LOCAL_MACHINE, parameters, "Hosts", "\0");
  HKEY source;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Linewarden",
                    &source) != ERROR_SUCCESS) {
    fprintf(stderr, "cannot register the event source\n");
    return false;
  }
  const char file[] = "%SystemRoot%\\System32\\OrvelMsgs.dll";
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExA(source, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file), sizeof file);
  RegSetValueExA(source, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(source);
  return true;
}

}  // namespace

LayerRoot::LayerRoot() : path_(MakeRoot()) {
  if (path_.empty()) {
    perror("mkdtemp");
    exit(1);
  }
  if (!Register()) {
    // exit does not unwind, and the destructor would not run for an unfinished constructor, so the
    // folder is removed by hand.
    DropRoot(path_);
    exit(1);
  }
}

LayerRoot::~LayerRoot() { DropRoot(path_); }

void FillLoopbackTable() {
  static bool done = false;
  if (done) return;
  done = true;
  static WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) {
    fprintf(stderr, "WSAStartup failed\n");
    exit(1);
  }
  sharedState.configMutex = CreateMutexA(nullptr, FALSE, nullptr);
  sharedState.icmpTimeoutMs = 1000;
  sharedState.manualReset = 0;
  sharedState.logSuccessMsgs = 0;
  WriteWord(sharedState.refreshDelaySeconds, 30);
  for (int slot = 0; slot < HOST_TABLE_SIZE; ++slot) {
    snprintf(sharedState.hosts[slot].name, HOST_NAME_SIZE, "127.0.0.%d", slot + 1);
  }
  MakePending();
}

void MakePending() {
  for (HostSlot& slot : sharedState.hosts) {
    slot.downSince = 0;
    slot.firstSuccessPending = 1;
  }
}

}  // namespace lwbench
