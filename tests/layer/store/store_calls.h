// The calls through which the storage tests reach the two databases: a
// key of the registry made, a string value set and read back, and an event
// of the service's source.
#ifndef LINEWARDEN_TESTS_LAYER_STORE_STORE_CALLS_H
#define LINEWARDEN_TESTS_LAYER_STORE_STORE_CALLS_H

#include <string>

#include "platform/win32.h"

namespace lwtest {

inline bool Report(const char* text) {
  HANDLE source = RegisterEventSourceA(nullptr, "Linewarden");
  if (source == nullptr) return false;
  const char* strings[] = {text};
  BOOL ok = ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
  return ok != FALSE;
}

// RegCreateKeyA's result for `path` below HKEY_LOCAL_MACHINE.
inline LONG MakeKey(const char* path) {
  HKEY key;
  LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &key);
  if (status == ERROR_SUCCESS) RegCloseKey(key);
  return status;
}

inline bool SetString(const char* path, const char* name, const std::string& data) {
  HKEY key;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &key) != ERROR_SUCCESS) return false;
  LONG status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

inline std::string GetString(const char* path, const char* name) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  std::string data(1 << 20, '\0');
  DWORD size = static_cast<DWORD>(data.size());
  LONG status = RegQueryValueExA(key, name, nullptr, nullptr,
                                 reinterpret_cast<LPBYTE>(&data[0]), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return "<error " + std::to_string(status) + ">";
  data.resize(size);
  return data;
}

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_LAYER_STORE_STORE_CALLS_H
