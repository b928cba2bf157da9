// linewdctl reg: the registry of the machine root, as Windows' reg shows and
// changes it, in reg.exe's own syntax and in a positional one:
//   reg query KEY [/v NAME | /ve] [/s]       reg query KEY [VALUE]
//   reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//                                            reg add KEY VALUE TYPE DATA... [/f]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
//                                            reg delete KEY VALUE [/f]
// KEY starts with a root key's full or short name (HKLM\...); VALUE "" is the
// key's default value. `add` stores a string type with its terminating NUL,
// as reg add does. A REG_MULTI_SZ takes one argument per entry in the
// positional form, and entries separated by \0 (or SEPARATOR) in /d.
// Both forms follow reg.exe's one rule: without /f, a delete and an add over
// an existing value ask on the terminal, and refuse where there is none to
// ask on. The positional forms take /f as their last word; a form is
// reg.exe's when the word after KEY is a switch.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "core/errors.h"
#include "core/escapes.h"
#include "core/parameter_store.h"
#include "core/registry_text.h"

namespace {

const char kRegUsage[] =
    "  linewdctl reg query KEY [/v NAME | /ve] [/s]\n"
    "  linewdctl reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  linewdctl reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "                                    as reg.exe: /ve is the default value, /s in query\n"
    "                                    the subkeys too, REG_MULTI_SZ entries in /d apart by\n"
    "                                    \\0 or SEPARATOR\n"
    "  linewdctl reg query KEY [VALUE]\n"
    "  linewdctl reg add KEY VALUE TYPE DATA... [/f]   (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ:\n"
    "                                    one DATA per entry, REG_DWORD: decimal or 0x hex)\n"
    "  linewdctl reg delete KEY VALUE [/f]\n"
    "                                    in both forms, without /f a delete and an add over\n"
    "                                    an existing value ask on a terminal, and refuse\n"
    "                                    where standard input is not one\n"
    "                                    TYPE: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,\n"
    "                                    REG_BINARY (hex digits); KEY: HKLM\\..., HKCU\\...,\n"
    "                                    HKU\\..., HKCR\\...\n";

int Usage(const std::string& problem) { return ctl::ReportUsage(problem, kRegUsage); }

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
  ctl::ReportProblem(std::string("'") + text +
                     "' does not start with a root key (HKLM, HKCU, HKU, HKCR)");
  return false;
}

// One value's line. Names and data are shown escaped (escapes.h), their line
// ends too: a stored text can neither drive the terminal nor make a line
// that reads as another value's.
void PrintValue(const std::string& name, DWORD type, const std::vector<BYTE>& data) {
  printf("    %s    %s    %s\n", name.empty() ? "(Default)" : ctl::EscapeOneLine(name).c_str(),
         ctl::RegistryTypeName(type).c_str(),
         ctl::EscapeOneLine(ctl::RegistryDataText(type, data)).c_str());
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

// One reg command, read from either syntax.
struct Request {
  std::string operation;
  KeyName key;
  bool hasValue = false;  // /v NAME, /ve, or the positional VALUE
  std::string value;
  bool allValues = false;  // /va
  bool recurse = false;    // /s of query
  bool force = false;      // /f
  bool reg = false;        // written in reg.exe's syntax
  bool hasType = false;
  std::string type = "REG_SZ";
  std::vector<std::string> entries;  // the data: one text, or one per entry
};

// reg.exe's switches after KEY. Returns false with a usage problem.
bool ParseSwitches(int argc, char** argv, Request* r, std::string* problem) {
  r->reg = true;
  bool hasData = false, hasSeparator = false;
  std::string data, separator = "\\0";
  for (int i = 3; i < argc; ++i) {
    std::string word = argv[i];
    bool hasNext = i + 1 < argc;
    auto is = [&](const char* name) { return strcasecmp(word.c_str(), name) == 0; };
    bool takesWord = is("/v") || is("/t") || is("/d") || (is("/s") && r->operation == "add");
    if (takesWord && !hasNext) {
      *problem = word + " needs a value";
      return false;
    }
    if (is("/v") || is("/ve")) {
      if (r->hasValue || r->allValues) {
        *problem = "give one of /v, /ve and /va";
        return false;
      }
      r->hasValue = true;
      if (is("/v")) r->value = argv[++i];
    } else if (is("/va") && r->operation == "delete") {
      if (r->hasValue) {
        *problem = "give one of /v, /ve and /va";
        return false;
      }
      r->allValues = true;
    } else if (is("/f") && r->operation != "query") {
      r->force = true;
    } else if (is("/s") && r->operation == "query") {
      r->recurse = true;
    } else if (is("/t") && r->operation == "add") {
      r->hasType = true;
      r->type = argv[++i];
    } else if (is("/s") && r->operation == "add") {
      separator = argv[++i];
      hasSeparator = true;
      if (separator.size() != 1) {
        *problem = "/s takes one character";
        return false;
      }
    } else if (is("/d") && r->operation == "add") {
      hasData = true;
      data = argv[++i];
    } else {
      *problem = "unknown word '" + word + "' for reg " + r->operation;
      return false;
    }
  }
  if (r->recurse && r->hasValue) {
    *problem = "/s lists the whole key; it does not go with /v or /ve";
    return false;
  }
  if (hasSeparator && strcasecmp(r->type.c_str(), "REG_MULTI_SZ") != 0) {
    *problem = "/s goes with /t REG_MULTI_SZ";
    return false;
  }
  if (!hasData) return true;
  if (strcasecmp(r->type.c_str(), "REG_MULTI_SZ") != 0) {
    r->entries.push_back(data);
    return true;
  }
  // reg.exe's list: entries apart by the separator; the empty text is the
  // empty list, and a separator at the end ends the last entry rather than
  // beginning an empty one.
  size_t at = 0;
  while (at < data.size()) {
    size_t next = data.find(separator, at);
    r->entries.push_back(data.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + separator.size();
  }
  return true;
}

// Reads the words after the operation into *r; the exit status of a usage
// problem or a bad key otherwise (-1 on success).
int ParseRequest(int argc, char** argv, Request* r) {
  r->operation = argv[1];
  if (argc < 3) return Usage("reg " + r->operation + ": which KEY?");
  const bool regSyntax = argc == 3 || argv[3][0] == '/';
  if (!regSyntax && r->operation != "query" && strcasecmp(argv[argc - 1], "/f") == 0) {
    r->force = true;
    --argc;
  }
  std::string problem;
  if (regSyntax) {
    if (!ParseSwitches(argc, argv, r, &problem)) return Usage("reg: " + problem);
  } else if (r->operation == "query") {
    if (argc != 4) return Usage(ctl::UnknownWord("reg query", argv[4]));
    r->hasValue = true;
    r->value = argv[3];
  } else if (r->operation == "add") {
    if (argc < 5) return Usage("reg add: give KEY VALUE TYPE DATA...");
    r->hasValue = true;
    r->value = argv[3];
    r->hasType = true;
    r->type = argv[4];
    for (int i = 5; i < argc; ++i) r->entries.push_back(argv[i]);
    DWORD type = REG_NONE;
    if (ctl::ParseRegistryType(r->type, &type) && type != REG_MULTI_SZ && r->entries.size() > 1) {
      return Usage("reg: " + r->type + " takes one DATA argument");
    }
  } else {
    if (argc != 4) return Usage(ctl::UnknownWord("reg delete", argv[4]));
    r->hasValue = true;
    r->value = argv[3];
  }
  // The words that name what failed: the operation, the key as it is
  // shown, and the value.
  if (!ParseKey(argv[2], &r->key)) return ctl::kExitFailure;
  std::string context = "reg " + r->operation + " " + r->key.shown;
  if (r->hasValue) context += r->value.empty() ? " /ve" : " /v " + r->value;
  if (r->allValues) context += " /va";
  ctl::SetErrorContext(context);
  return -1;
}

// True when the operation may go on: with /f, or when the administrator
// answers yes on the terminal. Without a terminal nobody can be asked, and
// a script that meant it says /f.
bool Confirm(const Request& r, const std::string& question) {
  if (r.force) return true;
  if (!isatty(STDIN_FILENO)) {
    ctl::ReportProblem("not done: it asks first without /f, and standard input is not a "
                       "terminal to ask on");
    return false;
  }
  printf("%s (Yes/No)? ", question.c_str());
  fflush(stdout);
  char answer[64];
  if (fgets(answer, sizeof answer, stdin) == nullptr) return false;
  answer[strcspn(answer, "\r\n")] = '\0';
  return strcasecmp(answer, "yes") == 0 || strcasecmp(answer, "y") == 0;
}

int OpenKey(const KeyName& name, REGSAM access, HKEY* key) {
  LONG status = RegOpenKeyExA(name.root, name.subKey.c_str(), 0, access, key);
  return status == ERROR_SUCCESS ? 0 : ctl::ReportError(static_cast<DWORD>(status));
}

// Prints the key's values (after its name, when it has any or `always`) and
// returns the enumeration's status.
LONG PrintValues(HKEY key, const std::string& shown, bool always, bool* printed) {
  std::vector<char> valueName(16384);
  std::vector<BYTE> data(4096);
  DWORD index = 0;
  LONG status;
  if (always) printf("%s\n", ctl::EscapeOneLine(shown).c_str());
  for (;;) {
    DWORD nameSize = static_cast<DWORD>(valueName.size()), size = static_cast<DWORD>(data.size()), type = 0;
    status = RegEnumValueA(key, index, valueName.data(), &nameSize, nullptr, &type, data.data(), &size);
    if (status == ERROR_MORE_DATA && size > data.size()) {
      data.resize(size);  // the same value again, with room for its data
      continue;
    }
    if (status != ERROR_SUCCESS) break;
    if (index == 0 && !always) printf("%s\n", ctl::EscapeOneLine(shown).c_str());
    PrintValue(valueName.data(), type, std::vector<BYTE>(data.begin(), data.begin() + size));
    ++index;
  }
  *printed = always || index > 0;
  return status == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : status;
}

std::vector<std::string> Subkeys(HKEY key, LONG* status) {
  std::vector<std::string> names;
  char subkey[1024];
  DWORD i = 0;
  while ((*status = RegEnumKeyA(key, i++, subkey, sizeof subkey)) == ERROR_SUCCESS) {
    names.push_back(subkey);
  }
  if (*status == ERROR_NO_MORE_ITEMS) *status = ERROR_SUCCESS;
  return names;
}

// reg query KEY /s: every key below, each with its values, in the order
// of a walk that goes into each subkey before the next.
LONG QueryTree(HKEY key, const std::string& shown) {
  bool printed = false;
  LONG status = PrintValues(key, shown, true, &printed);
  if (status != ERROR_SUCCESS) return status;
  printf("\n");
  std::vector<std::string> names = Subkeys(key, &status);
  for (const std::string& name : names) {
    if (status != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    status = RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &sub);
    if (status != ERROR_SUCCESS) break;
    status = QueryTree(sub, shown + "\\" + name);
    RegCloseKey(sub);
  }
  return status;
}

int Query(const Request& r) {
  HKEY key;
  int failed = OpenKey(r.key, KEY_READ, &key);
  if (failed != 0) return failed;
  LONG status = ERROR_SUCCESS;
  if (r.hasValue) {
    DWORD type = 0;
    std::vector<BYTE> data;
    status = ctl::ReadWholeValue(key, r.value, &type, &data);
    if (status == ERROR_SUCCESS) {
      printf("\n%s\n", ctl::EscapeOneLine(r.key.shown).c_str());
      PrintValue(r.value, type, data);
      printf("\n");
    }
  } else if (r.recurse) {
    printf("\n");
    status = QueryTree(key, r.key.shown);
  } else {
    printf("\n");
    bool printed = false;
    status = PrintValues(key, r.key.shown, false, &printed);
    if (status == ERROR_SUCCESS) {
      if (printed) printf("\n");
      for (const std::string& name : Subkeys(key, &status)) {
        printf("%s\n", ctl::EscapeOneLine(r.key.shown + "\\" + name).c_str());
      }
    }
  }
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? 0 : ctl::ReportError(static_cast<DWORD>(status));
}

// Two hex digits a byte, as reg add /t REG_BINARY /d takes them.
bool ParseHex(const std::string& text, std::vector<char>* data) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], '\0'};
    if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1]))) {
      return false;
    }
    data->push_back(static_cast<char>(strtoul(pair, nullptr, 16)));
  }
  return true;
}

int Add(const Request& r) {
  std::vector<char> data;
  DWORD type = REG_NONE;
  if (!ctl::ParseRegistryType(r.type, &type) ||
      (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ && type != REG_DWORD &&
       type != REG_BINARY)) {
    return Usage("reg: unknown type '" + r.type + "'");
  }
  if (type == REG_MULTI_SZ) {
    for (const std::string& e : r.entries) data.insert(data.end(), e.c_str(), e.c_str() + e.size() + 1);
    data.push_back('\0');  // the empty string that ends the list
    if (r.entries.empty()) data.push_back('\0');
  } else if (type == REG_DWORD) {
    DWORD v;
    if (r.entries.size() != 1 || !ParseDword(r.entries[0].c_str(), &v)) {
      return ctl::ReportProblem("REG_DWORD takes one number from 0 to 4294967295 (decimal or 0x hex)");
    }
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  } else if (type == REG_BINARY) {
    if (!r.entries.empty() && !ParseHex(r.entries[0], &data)) {
      return ctl::ReportProblem("REG_BINARY takes hex digits, two a byte");
    }
  } else {
    const std::string text = r.entries.empty() ? std::string() : r.entries[0];
    data.assign(text.c_str(), text.c_str() + text.size() + 1);  // with its NUL
  }
  HKEY key;
  LONG status = RegCreateKeyA(r.key.root, r.key.subKey.c_str(), &key);
  if (status != ERROR_SUCCESS) return ctl::ReportError(static_cast<DWORD>(status));
  if (!r.hasValue && !r.hasType && r.entries.empty()) {
    // reg add KEY: the key alone.
    RegCloseKey(key);
    printf("The operation completed successfully.\n");
    return 0;
  }
  DWORD oldType = 0;
  std::vector<BYTE> old;
  // A value that is there but could not be read is not overwritten unasked.
  status = ctl::ReadWholeValue(key, r.value, &oldType, &old);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    RegCloseKey(key);
    return ctl::ReportError(static_cast<DWORD>(status));
  }
  if (status == ERROR_SUCCESS &&
      !Confirm(r, "Value " + (r.value.empty() ? std::string("(Default)") : r.value) +
                      " exists, overwrite")) {
    RegCloseKey(key);
    return ctl::kExitFailure;
  }
  status = RegSetValueExA(key, r.value.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return ctl::ReportError(static_cast<DWORD>(status));
  printf("The operation completed successfully.\n");
  return 0;
}

// Deletes every value of the key, as /va does; its subkeys stay.
LONG DeleteAllValues(HKEY key) {
  std::vector<char> valueName(16384);
  for (;;) {
    DWORD nameSize = static_cast<DWORD>(valueName.size());
    LONG status = RegEnumValueA(key, 0, valueName.data(), &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return status;
    status = RegDeleteValueA(key, valueName.data());
    if (status != ERROR_SUCCESS) return status;
  }
}

int Delete(const Request& r) {
  LONG status;
  if (r.hasValue || r.allValues) {
    HKEY key;
    int failed = OpenKey(r.key, KEY_SET_VALUE | KEY_QUERY_VALUE, &key);
    if (failed != 0) return failed;
    // A value that is not there is said so before anything is asked.
    if (r.hasValue) {
      status = RegQueryValueExA(key, r.value.c_str(), nullptr, nullptr, nullptr, nullptr);
      if (status != ERROR_SUCCESS) {
        RegCloseKey(key);
        return ctl::ReportError(static_cast<DWORD>(status));
      }
    }
    std::string question = r.allValues ? "Delete all values under the registry key " + r.key.shown
                           : r.value.empty() ? "Delete the registry value (Default)"
                                             : "Delete the registry value " + r.value;
    if (!Confirm(r, question)) {
      RegCloseKey(key);
      return ctl::kExitFailure;
    }
    status = r.allValues ? DeleteAllValues(key) : RegDeleteValueA(key, r.value.c_str());
    RegCloseKey(key);
  } else {
    if (r.key.subKey.empty()) return ctl::ReportProblem("a root key cannot be deleted");
    HKEY key;
    int failed = OpenKey(r.key, KEY_READ, &key);
    if (failed != 0) return failed;
    RegCloseKey(key);
    if (!Confirm(r, "Permanently delete the registry key " + r.key.shown)) return ctl::kExitFailure;
    status = RegDeleteTreeA(r.key.root, r.key.subKey.c_str());
  }
  if (status != ERROR_SUCCESS) return ctl::ReportError(static_cast<DWORD>(status));
  printf("The operation completed successfully.\n");
  return 0;
}

// argv[0] is "reg", argv[1] the operation.
int Reg(int argc, char** argv) {
  if (argc < 2) return Usage("reg: which operation?");
  if (strcmp(argv[1], "query") != 0 && strcmp(argv[1], "add") != 0 &&
      strcmp(argv[1], "delete") != 0) {
    return Usage(ctl::UnknownWord("reg", argv[1]));
  }
  Request r;
  int failed = ParseRequest(argc, argv, &r);
  if (failed >= 0) return failed;
  if (r.operation == "query") return Query(r);
  if (r.operation == "add") return Add(r);
  return Delete(r);
}

}  // namespace

namespace ctl {
const Command kRegCommand = {"reg", kRegUsage, Reg};
}  // namespace ctl
