// The service's parameter key as the administrator's commands read and
// change it, and the "REFRESH" that makes a running service read it again,
// as the configuration applet does on Windows.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_PARAMETER_STORE_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_PARAMETER_STORE_H

#include <string>
#include <vector>

#include "platform/win32.h"
#include "core/status_view.h"

namespace ctl {

// The value's type and all its bytes. The size is asked first, so a value
// that another process makes longer in between is asked for again rather
// than given up with ERROR_MORE_DATA. ERROR_SUCCESS or the registry's error.
LONG ReadWholeValue(HKEY key, const std::string& name, DWORD* type, std::vector<BYTE>* data);

// The six values (in kParameterNames' order) with all their bytes; a
// missing key or value leaves it unset, as the service then reads its
// default. False, with the error reported, when the key or a value cannot
// be read: a value that is there but could not be read is never taken for
// one that is not there, on which a change would be built.
bool ReadParameters(StoredValue values[6]);

// The service's current state (SERVICE_RUNNING, ...), or 0 when it is not
// installed. False, with the error reported, when the service manager
// cannot be asked.
bool QueryServiceState(DWORD* state);

// Stores one value of the parameter key, making the key where the service
// has none, as the installer's writers do. Only for an installed service:
// a key made for none would be replaced by the installer's defaults at
// the next install. With `read`, a change built on the value as read: it
// is stored only while the value is still that, else nothing is stored and
// *changed is set, for the caller to read again. Returns 0 or the exit
// status of the reported failure.
int StoreParameter(const char* name, DWORD type, const std::vector<BYTE>& data,
                   const StoredValue* read = nullptr, bool* changed = nullptr);

// Tells what becomes of a change: a service that runs (or is paused, or on
// its way) is sent "REFRESH", which it acts on as it reads its mailslot; a
// stopped one reads the key when it starts. Returns 0, or the exit status
// of a send that failed.
int RefreshService(DWORD state);

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_PARAMETER_STORE_H
