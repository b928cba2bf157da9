// linewdctl reg: the registry of the machine root, as Windows' reg shows and
// changes it.
//   reg query KEY [VALUE]            the key's values and subkeys, or one value
//   reg add KEY VALUE TYPE DATA...   create the key if need be and set a value
//   reg delete KEY [VALUE]           the key with all its subkeys, or one value
// KEY starts with a root key's full or short name (HKLM\...); VALUE "" is the
// key's default value. `add` stores a string type with its terminating NUL,
// as reg add does; a REG_MULTI_SZ takes one argument per entry.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ctl.h"
#include "registry_text.h"

namespace {

const char kRegUsage[] =
    "  linewdctl reg query KEY [VALUE]\n"
    "  linewdctl reg add KEY VALUE TYPE DATA...   (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ: one\n"
    "                                             DATA per entry, REG_DWORD: decimal or 0x hex)\n"
    "  linewdctl reg delete KEY [VALUE]           (without VALUE: the key and all its subkeys)\n"
    "                                             KEY: HKLM\\..., HKCU\\..., HKU\\..., HKCR\\...\n";

int Usage() {
  fprintf(stderr, "Usage:\n%s", kRegUsage);
  return ERROR_INVALID_PARAMETER;
}

struct RootName {
  const char* full;
  const char* shortName;
  HKEY key;
};

const RootName kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},
    {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
    {"HKEY_USERS", "HKU", HKEY_USERS},
    {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},
};

// A key as written on the command line: its root, the path below it, and the
// name to show (the root's full name and the rest as written).
struct KeyName {
  HKEY root = nullptr;
  std::string subKey;
  std::string shown;
};

bool ParseKey(const char* text, KeyName* key) {
  const char* slash = strchr(text, '\\');
  std::string first = slash != nullptr ? std::string(text, slash) : std::string(text);
  for (const RootName& r : kRoots) {
    if (strcasecmp(first.c_str(), r.full) == 0 || strcasecmp(first.c_str(), r.shortName) == 0) {
      key->root = r.key;
      key->subKey = slash != nullptr ? slash + 1 : "";
      while (!key->subKey.empty() && key->subKey.back() == '\\') key->subKey.pop_back();
      key->shown = r.full;
      if (!key->subKey.empty()) key->shown += "\\" + key->subKey;
      return true;
    }
  }
  fprintf(stderr, "linewdctl: reg: '%s' does not start with a root key (HKLM, HKCU, HKU, HKCR)\n",
          text);
  return false;
}

void PrintValue(const std::string& name, DWORD type, const std::vector<BYTE>& data) {
  printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(), ctl::RegistryTypeName(type).c_str(),
         ctl::RegistryDataText(type, data).c_str());
}

int OpenKey(const KeyName& name, REGSAM access, HKEY* key) {
  LONG status = RegOpenKeyExA(name.root, name.subKey.c_str(), 0, access, key);
  if (status != ERROR_SUCCESS) {
    if (status == ERROR_FILE_NOT_FOUND) fprintf(stderr, "linewdctl: no key %s\n", name.shown.c_str());
    return ctl::ReportError(static_cast<DWORD>(status));
  }
  return 0;
}

int Query(int argc, char** argv) {
  if (argc != 3 && argc != 4) return Usage();
  KeyName name;
  if (!ParseKey(argv[2], &name)) return ctl::ReportError(ERROR_INVALID_PARAMETER);
  HKEY key;
  int failed = OpenKey(name, KEY_READ, &key);
  if (failed != 0) return failed;
  LONG status = ERROR_SUCCESS;
  if (argc == 4) {
    DWORD type = 0, size = 0;
    status = RegQueryValueExA(key, argv[3], nullptr, &type, nullptr, &size);
    std::vector<BYTE> data(size);
    if (status == ERROR_SUCCESS) {
      status = RegQueryValueExA(key, argv[3], nullptr, &type, data.data(), &size);
      data.resize(size);
    }
    if (status == ERROR_SUCCESS) {
      printf("\n%s\n", name.shown.c_str());
      PrintValue(argv[3], type, data);
      printf("\n");
    } else if (status == ERROR_FILE_NOT_FOUND) {
      fprintf(stderr, "linewdctl: no value '%s' in %s\n", argv[3], name.shown.c_str());
    }
  } else {
    printf("\n");
    std::vector<char> valueName(16384);
    std::vector<BYTE> data(4096);
    DWORD index = 0;
    for (;;) {
      DWORD nameSize = static_cast<DWORD>(valueName.size()), size = static_cast<DWORD>(data.size()), type = 0;
      status = RegEnumValueA(key, index, valueName.data(), &nameSize, nullptr, &type, data.data(), &size);
      if (status == ERROR_MORE_DATA && size > data.size()) {
        data.resize(size);  // the same value again, with room for its data
        continue;
      }
      if (status != ERROR_SUCCESS) break;
      if (index == 0) printf("%s\n", name.shown.c_str());
      PrintValue(valueName.data(), type, std::vector<BYTE>(data.begin(), data.begin() + size));
      ++index;
    }
    if (status == ERROR_NO_MORE_ITEMS) {
      if (index > 0) printf("\n");
      char subkey[1024];
      DWORD i = 0;
      while ((status = RegEnumKeyA(key, i++, subkey, sizeof subkey)) == ERROR_SUCCESS) {
        printf("%s\\%s\n", name.shown.c_str(), subkey);
      }
      if (status == ERROR_NO_MORE_ITEMS) status = ERROR_SUCCESS;
    }
  }
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? 0 : ctl::ReportError(static_cast<DWORD>(status));
}

// A REG_DWORD's data as the README gives it: decimal digits, or "0x" and
// hexadecimal digits; nothing else (strtoul's octal would read 010 as 8).
bool ParseDword(const char* text, DWORD* value) {
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = hex ? text + 2 : text;
  if (*digits == '\0') return false;
  unsigned long long v = 0;
  for (const char* p = digits; *p != '\0'; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (hex && *p >= 'a' && *p <= 'f') {
      digit = *p - 'a' + 10;
    } else if (hex && *p >= 'A' && *p <= 'F') {
      digit = *p - 'A' + 10;
    } else {
      return false;
    }
    v = v * (hex ? 16 : 10) + static_cast<unsigned>(digit);
    if (v > 0xffffffffull) return false;
  }
  *value = static_cast<DWORD>(v);
  return true;
}

int Add(int argc, char** argv) {
  if (argc < 5) return Usage();
  KeyName name;
  if (!ParseKey(argv[2], &name)) return ctl::ReportError(ERROR_INVALID_PARAMETER);
  const char* valueName = argv[3];
  const char* typeName = argv[4];
  std::vector<char> data;
  DWORD type;
  int count = argc - 5;  // the DATA arguments
  if (strcasecmp(typeName, "REG_SZ") == 0 || strcasecmp(typeName, "REG_EXPAND_SZ") == 0) {
    type = strcasecmp(typeName, "REG_SZ") == 0 ? REG_SZ : REG_EXPAND_SZ;
    if (count > 1) {
      fprintf(stderr, "linewdctl: reg: %s takes one DATA argument\n", typeName);
      return Usage();
    }
    const char* text = count == 1 ? argv[5] : "";
    data.assign(text, text + strlen(text) + 1);  // with its NUL
  } else if (strcasecmp(typeName, "REG_MULTI_SZ") == 0) {
    type = REG_MULTI_SZ;
    for (int i = 5; i < argc; ++i) data.insert(data.end(), argv[i], argv[i] + strlen(argv[i]) + 1);
    data.push_back('\0');  // the empty string that ends the list
    if (count == 0) data.push_back('\0');
  } else if (strcasecmp(typeName, "REG_DWORD") == 0) {
    type = REG_DWORD;
    DWORD v;
    if (count != 1 || !ParseDword(argv[5], &v)) {
      fprintf(stderr, "linewdctl: reg: REG_DWORD takes one number from 0 to 4294967295 (decimal or 0x hex)\n");
      return ctl::ReportError(ERROR_INVALID_PARAMETER);
    }
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  } else {
    fprintf(stderr, "linewdctl: reg: unknown type '%s'\n", typeName);
    return Usage();
  }
  HKEY key;
  LONG status = RegCreateKeyA(name.root, name.subKey.c_str(), &key);
  if (status != ERROR_SUCCESS) return ctl::ReportError(static_cast<DWORD>(status));
  status = RegSetValueExA(key, valueName, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return ctl::ReportError(static_cast<DWORD>(status));
  printf("The operation completed successfully.\n");
  return 0;
}

int Delete(int argc, char** argv) {
  if (argc != 3 && argc != 4) return Usage();
  KeyName name;
  if (!ParseKey(argv[2], &name)) return ctl::ReportError(ERROR_INVALID_PARAMETER);
  LONG status;
  if (argc == 4) {
    HKEY key;
    int failed = OpenKey(name, KEY_SET_VALUE, &key);
    if (failed != 0) return failed;
    status = RegDeleteValueA(key, argv[3]);
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND) {
      fprintf(stderr, "linewdctl: no value '%s' in %s\n", argv[3], name.shown.c_str());
    }
  } else {
    if (name.subKey.empty()) {
      fprintf(stderr, "linewdctl: reg: a root key cannot be deleted\n");
      return ctl::ReportError(ERROR_INVALID_PARAMETER);
    }
    status = RegDeleteTreeA(name.root, name.subKey.c_str());
    if (status == ERROR_FILE_NOT_FOUND) fprintf(stderr, "linewdctl: no key %s\n", name.shown.c_str());
  }
  if (status != ERROR_SUCCESS) return ctl::ReportError(static_cast<DWORD>(status));
  printf("The operation completed successfully.\n");
  return 0;
}

// argv[0] is "reg", argv[1] the operation.
int Reg(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "query") == 0) return Query(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "add") == 0) return Add(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "delete") == 0) return Delete(argc, argv);
  return Usage();
}

}  // namespace

LW_CTL_COMMAND("reg", kRegUsage, Reg);
