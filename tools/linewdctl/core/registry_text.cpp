// The registry's value types and data as reg.exe writes them; see
// registry_text.h.
#include "core/registry_text.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace ctl {
namespace {

struct TypeName {
  DWORD type;
  const char* name;
};

// Searched in both directions, by number in RegistryTypeName and by name in ParseRegistryType, so
// one entry here serves both.
const TypeName kTypes[] = {
    {REG_NONE, "REG_NONE"},
    {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},
    {5, "REG_DWORD_BIG_ENDIAN"},
    {6, "REG_LINK"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {8, "REG_RESOURCE_LIST"},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {10, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {11, "REG_QWORD"},
};

}  // namespace

std::string RegistryTypeName(DWORD type) {
  for (const TypeName& t : kTypes) {
    if (t.type == type) return t.name;
  }
  // Type 12, for instance, becomes "0xC", a text that ParseRegistryType does not take back.
  char text[16];
  snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(type));
  return text;
}

// Leaves `*type` untouched when no name matches.
bool ParseRegistryType(const std::string& name, DWORD* type) {
  for (const TypeName& t : kTypes) {
    if (strcasecmp(name.c_str(), t.name) == 0) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

namespace {

std::string Hex(const std::vector<BYTE>& data) {
  std::string text;
  char pair[3];
  for (BYTE b : data) {
    snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}

}  // namespace

std::string RegistryDataText(DWORD type, const std::vector<BYTE>& data) {
  const char* bytes = reinterpret_cast<const char*>(data.data());
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // The data may lack a NUL; the whole buffer is then the string, and the search never runs
      // past its end.
      const void* nul = memchr(bytes, '\0', data.size());
      return std::string(bytes, nul != nullptr ? static_cast<const char*>(nul) - bytes : data.size());
    }
    case REG_MULTI_SZ: {
      // Drops all NULs at the end, so "a", NUL, "b", NUL, NUL shows as a\0b, and data of NULs
      // alone as an empty text.
      size_t n = data.size();
      while (n > 0 && bytes[n - 1] == '\0') --n;
      std::string text;
      for (size_t i = 0; i < n; ++i) {
        if (bytes[i] == '\0') {
          text += "\\0";
        } else {
          text += bytes[i];
        }
      }
      return text;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        // The lowest byte comes first: 01 02 00 00 gives 0x201. The top byte is widened before its
        // shift so that a value from 0x80 up does not land in the sign bit of an int.
        unsigned long v = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<unsigned long>(data[3]) << 24);
        char text[16];
        snprintf(text, sizeof text, "0x%lx", v);
        return text;
      }
      // A number of the wrong length is shown byte by byte, which also keeps the indexing above
      // within the data.
      return Hex(data);
    case 11:
      if (data.size() == 8) {
        unsigned long long v = 0;
        // Starts at the last byte, the highest one, and shifts it up as the lower ones follow.
        for (int i = 7; i >= 0; --i) v = (v << 8) | data[static_cast<size_t>(i)];
        char text[24];
        snprintf(text, sizeof text, "0x%llx", v);
        return text;
      }
      return Hex(data);
    default:
      return Hex(data);
  }
}

}  // namespace ctl
