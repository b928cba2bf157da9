// The service manager's events (service_events.h), written through the
// event log family like any other source's.
#include <cstring>

#include "platform/posix/scm/service_events.h"
#include "platform/posix/scm/service_files.h"

namespace lw {
namespace scm {
namespace {

// Where Windows keeps the texts of these events; the Event Viewer of a
// Windows machine that reads this log would look there.
const char kManagerMessageFile[] = "%SystemRoot%\\system32\\services.exe";

const char* StateWord(DWORD state) {
  switch (state) {
    case SERVICE_RUNNING:
      return "running";
    case SERVICE_PAUSED:
      return "paused";
    case SERVICE_STOPPED:
      return "stopped";
    default:
      return nullptr;
  }
}

}  // namespace

void RegisterManagerSource() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kManagerSourceKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
    return;
  }
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, kManagerSourceKey, &key) != ERROR_SUCCESS) return;
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                 reinterpret_cast<const BYTE*>(kManagerMessageFile), sizeof kManagerMessageFile);
  RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                 sizeof types);
  RegCloseKey(key);
}

std::string DisplayNameOf(const std::string& name) {
  std::string path = std::string(kServicesKey) + "\\" + name;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return name;
  }
  char text[256 + 1] = "";  // a display name holds at most 256 characters
  DWORD type = 0, size = sizeof text - 1;
  LONG status = RegQueryValueExA(key, "DisplayName", nullptr, &type, reinterpret_cast<LPBYTE>(text),
                                 &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ || text[0] == '\0') return name;
  return text;
}

void WriteStateChangeEvent(const std::string& displayName, DWORD state) {
  const char* word = StateWord(state);
  if (word == nullptr) return;
  RegisterManagerSource();
  std::string text = "The " + displayName + " service entered the " + word + " state.";
  HANDLE source = RegisterEventSourceA(nullptr, kManagerSource);
  if (source == nullptr) return;
  LPCSTR strings[1] = {text.c_str()};
  ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, kEventStateChange, nullptr, 1, 0, strings,
               nullptr);
  DeregisterEventSource(source);
}

}  // namespace scm
}  // namespace lw
