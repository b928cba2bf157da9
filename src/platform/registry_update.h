// What the registry on Linux offers its administrator's tool beyond the
// Win32 calls: a change of a value made only while the value still holds
// what the tool read, in the one transaction that writes it. A command that
// builds a value on the stored one (linewdctl hosts add: the list and one
// more host) then never writes over a change that another command made
// meanwhile; it reads again and builds on that.
#ifndef LINEWARDEN_PLATFORM_REGISTRY_UPDATE_H
#define LINEWARDEN_PLATFORM_REGISTRY_UPDATE_H

#include <vector>

#include "platform/win32.h"

namespace lw {
namespace registry {

// The value as it was read: ERROR_FILE_NOT_FOUND for one that was not
// there, or ERROR_SUCCESS with its type and all its bytes.
struct ValueAsRead {
  LONG status = ERROR_FILE_NOT_FOUND;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// RegSetValueExA's change, made only when the value is still `read`; else
// nothing is stored and *changed is set. Returns RegSetValueExA's result
// (ERROR_SUCCESS also for a value found changed).
LONG SetValueIfUnchanged(HKEY key, LPCSTR valueName, const ValueAsRead& read, DWORD type,
                         const BYTE* data, DWORD dataSize, bool* changed);

}  // namespace registry
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_REGISTRY_UPDATE_H
