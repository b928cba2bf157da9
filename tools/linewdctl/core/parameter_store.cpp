// The parameter key and the REFRESH after a change; see parameter_store.h.
#include "core/parameter_store.h"

#include <cstdio>

#include "config/parameters.h"
#include "config/product.h"
#include "core/errors.h"
#include "sender.h"

namespace ctl {

bool ReadParameters(StoredValue values[6]) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, parameterKey, 0, KEY_READ, &key);
  if (status == ERROR_FILE_NOT_FOUND) return true;
  if (status != ERROR_SUCCESS) {
    ReportError(static_cast<DWORD>(status));
    return false;
  }
  for (size_t i = 0; i < 6; ++i) {
    StoredValue& v = values[i];
    DWORD size = 0;
    v.status = RegQueryValueExA(key, kParameterNames[i], nullptr, &v.type, nullptr, &size);
    if (v.status == ERROR_SUCCESS) {
      v.data.resize(size);
      v.status = RegQueryValueExA(key, kParameterNames[i], nullptr, &v.type, v.data.data(), &size);
      v.data.resize(size);
    }
  }
  RegCloseKey(key);
  return true;
}

bool QueryServiceState(DWORD* state) {
  *state = 0;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    ReportError(GetLastError());
    return false;
  }
  SC_HANDLE service = OpenServiceA(manager, serviceName, SERVICE_QUERY_STATUS);
  bool ok = true;
  if (service != nullptr) {
    SERVICE_STATUS status;
    if (QueryServiceStatus(service, &status)) {
      *state = status.dwCurrentState;
    } else {
      ok = false;
      ReportError(GetLastError());
    }
    CloseServiceHandle(service);
  } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    ok = false;
    ReportError(GetLastError());
  }
  CloseServiceHandle(manager);
  return ok;
}

int StoreParameter(const char* name, DWORD type, const std::vector<BYTE>& data) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, parameterKey, 0, KEY_SET_VALUE, &key);
  if (status == ERROR_FILE_NOT_FOUND) status = RegCreateKeyA(HKEY_LOCAL_MACHINE, parameterKey, &key);
  if (status != ERROR_SUCCESS) return ReportError(static_cast<DWORD>(status));
  status = RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? 0 : ReportError(static_cast<DWORD>(status));
}

int RefreshService(DWORD state) {
  if (state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING) {
    printf("The service is not running: it reads the parameters when it starts.\n");
    return 0;
  }
  static const char kRefresh[] = "REFRESH";
  char problem[SENDER_PROBLEM_SIZE];
  if (SendMailslotMessage(nullptr, kRefresh, sizeof kRefresh - 1, problem) != ERROR_SUCCESS) {
    return ReportProblem(std::string("stored, but REFRESH was not sent: ") + problem);
  }
  if (state == SERVICE_PAUSED || state == SERVICE_PAUSE_PENDING) {
    printf("REFRESH sent: the service is paused and reads the parameters when it continues.\n");
  } else {
    printf("REFRESH sent: the service reads the parameters now.\n");
  }
  return 0;
}

}  // namespace ctl
