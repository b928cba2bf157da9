// The parameter key and the REFRESH after a change; see parameter_store.h.
#include "core/parameter_store.h"

#include <cstdio>

#include "config/parameters.h"
#include "config/product.h"
#include "core/errors.h"
#include "platform/registry_update.h"
#include "sender.h"

namespace ctl {

// The first call asks for the size, the second for the bytes. If the value grew in between, the
// second gives ERROR_MORE_DATA and the loop starts over with a new size. On failure *data is
// empty, so no partial value gets out.
LONG ReadWholeValue(HKEY key, const std::string& name, DWORD* type, std::vector<BYTE>* data) {
  LONG status;
  do {
    DWORD size = 0;
    status = RegQueryValueExA(key, name.c_str(), nullptr, type, nullptr, &size);
    if (status != ERROR_SUCCESS) break;
    // One byte more than asked for: an empty buffer would be no buffer.
    data->resize(size + 1);
    status = RegQueryValueExA(key, name.c_str(), nullptr, type, data->data(), &size);
    // Cuts off the spare byte, and more where the value became shorter between the calls.
    data->resize(size);
  } while (status == ERROR_MORE_DATA);
  if (status != ERROR_SUCCESS) data->clear();
  return status;
}

bool ReadParameters(StoredValue values[6]) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, parameterKey, 0, KEY_READ, &key);
  // The values stay as the caller made them, so it must pass fresh ones.
  if (status == ERROR_FILE_NOT_FOUND) return true;
  if (status != ERROR_SUCCESS) {
    ReportError(static_cast<DWORD>(status));
    return false;
  }
  for (size_t i = 0; i < 6; ++i) {
    StoredValue& v = values[i];
    v.status = ReadWholeValue(key, kParameterNames[i], &v.type, &v.data);
    // A missing value is no failure: its status stays ERROR_FILE_NOT_FOUND for the caller to see,
    // and the loop goes on.
    if (v.status != ERROR_SUCCESS && v.status != ERROR_FILE_NOT_FOUND) {
      RegCloseKey(key);
      // Set before the report, which prints the context, so that the message names the value that
      // could not be read.
      SetErrorContext(ErrorContext() + ": " + kParameterNames[i]);
      ReportError(static_cast<DWORD>(v.status));
      return false;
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
    // The error is reported before the handles are closed, as a later call could replace what
    // GetLastError returns.
    CloseServiceHandle(service);
  } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    // A service that does not exist is an answer, not a failure: *state stays 0 and the result is
    // true.
    ok = false;
    ReportError(GetLastError());
  }
  CloseServiceHandle(manager);
  return ok;
}

int StoreParameter(const char* name, DWORD type, const std::vector<BYTE>& data,
                   const StoredValue* read, bool* changed) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, parameterKey, 0, KEY_SET_VALUE, &key);
  // RegCreateKeyA also opens a key that exists, so it does no harm if another process makes the
  // key in between.
  if (status == ERROR_FILE_NOT_FOUND) status = RegCreateKeyA(HKEY_LOCAL_MACHINE, parameterKey, &key);
  if (status != ERROR_SUCCESS) return ReportError(static_cast<DWORD>(status));
  const DWORD size = static_cast<DWORD>(data.size());
  // Without `read` the value is overwritten whatever it holds now. With it, the caller must look
  // at *changed as well as at the result.
  status = read != nullptr
               ? lw::registry::SetValueIfUnchanged(key, name, *read, type, data.data(), size, changed)
               : RegSetValueExA(key, name, 0, type, data.data(), size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? 0 : ReportError(static_cast<DWORD>(status));
}

// `state` is what the caller asked for earlier; it is not asked again here, so the service may
// have moved on since.
int RefreshService(DWORD state) {
  if (state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING) {
    printf("The service is not running: it reads the parameters when it starts.\n");
    return 0;
  }
  static const char kRefresh[] = "REFRESH";
  char problem[SENDER_PROBLEM_SIZE];
  // The length leaves out the closing NUL: seven bytes are sent.
  if (SendMailslotMessage(nullptr, kRefresh, sizeof kRefresh - 1, problem) != ERROR_SUCCESS) {
    // The parameter is already in the registry at this point and is not taken back, which is why
    // the message begins with "stored".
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
