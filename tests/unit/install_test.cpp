// The installer's two registry writers, and the installer on a machine where
// the service exists already, on the real registry and service database of
// a fresh machine root.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/commands.h"
#include "console_support.h"
#include "config/parameters.h"
#include "support/temp_root.h"

namespace {

const char kKey[] = "Software\\Linewarden Tests\\Deep\\Parameters";

// A value as the registry holds it: its type and its bytes.
struct Stored {
  LONG status;
  DWORD type;
  std::string data;
};

Stored Query(const char* keyPath, const char* name) {
  Stored s{-1, 0xdeadbeef, ""};
  HKEY key = NULL;
  s.status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key);
  if (s.status != ERROR_SUCCESS) return s;
  char buffer[256];
  memset(buffer, 0x5a, sizeof buffer);
  DWORD size = sizeof buffer;
  s.status = RegQueryValueExA(key, name, NULL, &s.type, reinterpret_cast<BYTE*>(buffer), &size);
  if (s.status == ERROR_SUCCESS) s.data.assign(buffer, size);
  RegCloseKey(key);
  return s;
}

class RegistryWriterTest : public lwtest::RootTest {};

struct StringCase {
  const char* text;
  std::string stored;
};

// Without the NUL: the byte count is the number of characters.
const StringCase kStrings[] = {
    {"120", "120"},
    {"True", "True"},
    {"", ""},
    {"two words", "two words"},
};

TEST_F(RegistryWriterTest, StringIsStoredWithoutItsNulAndCreatesTheKeyWithItsParents) {
  for (const StringCase& c : kStrings) {
    SetLastError(0xdeadbeef);
    WriteRegistryString(HKEY_LOCAL_MACHINE, kKey, "Value", c.text);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu) << "a writer without result sets no error";
    Stored s = Query(kKey, "Value");
    ASSERT_EQ(s.status, ERROR_SUCCESS) << c.text;
    EXPECT_EQ(s.type, static_cast<DWORD>(REG_SZ)) << c.text;
    EXPECT_EQ(s.data, c.stored) << c.text;
  }
  HKEY parent = NULL;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Linewarden Tests\\Deep", 0, KEY_READ,
                          &parent),
            ERROR_SUCCESS);
  RegCloseKey(parent);
}

struct ListCase {
  const char* name;
  std::string list;    // as handed to the writer
  std::string stored;  // up to and including the first two NULs
};

const ListCase kLists[] = {
    {"empty", std::string("\0\0", 2), std::string("\0\0", 2)},
    {"one", std::string("127.0.0.1\0\0", 11), std::string("127.0.0.1\0\0", 11)},
    {"two", std::string("a\0bc\0\0", 6), std::string("a\0bc\0\0", 6)},
    {"tail after the end", std::string("a\0\0junk\0\0", 9), std::string("a\0\0", 3)},
};

TEST_F(RegistryWriterTest, MultiStringIsStoredUpToTheFirstTwoNuls) {
  for (const ListCase& c : kLists) {
    WriteRegistryMultiString(HKEY_LOCAL_MACHINE, kKey, "Hosts", c.list.data());
    Stored s = Query(kKey, "Hosts");
    ASSERT_EQ(s.status, ERROR_SUCCESS) << c.name;
    EXPECT_EQ(s.type, static_cast<DWORD>(REG_MULTI_SZ)) << c.name;
    EXPECT_EQ(s.data, c.stored) << c.name;
  }
}

TEST_F(RegistryWriterTest, AnExistingValueOfAnotherTypeIsReplaced) {
  HKEY key = NULL;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kKey, &key), ERROR_SUCCESS);
  DWORD number = 600;
  ASSERT_EQ(RegSetValueExA(key, "RefreshDelay", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_SUCCESS);
  RegCloseKey(key);
  WriteRegistryString(HKEY_LOCAL_MACHINE, kKey, "RefreshDelay", "120");
  Stored s = Query(kKey, "RefreshDelay");
  EXPECT_EQ(s.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(s.data, "120");
}

// A service already there ends the installation at its creation, before
// any registry write: the parameters that the administrator set stay.
class InstallTest : public lwtest::RootTest {};

TEST_F(InstallTest, OverAnInstalledServiceKeepsItsParameters) {
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = lwtest::CreateLinewarden(manager, "Z:\\bin\\true");
  ASSERT_NE(service, nullptr);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  WriteRegistryString(HKEY_LOCAL_MACHINE, parameterKey, "RefreshDelay", "7");
  WriteRegistryMultiString(HKEY_LOCAL_MACHINE, parameterKey, "Hosts", "127.0.0.1\0");

  const std::string file = root / "stdout";
  EXPECT_EXIT(
      {
        if (freopen(file.c_str(), "w", stdout) == nullptr) _exit(250);
        InstallService();
        _exit(251);
      },
      ::testing::ExitedWithCode(ERROR_SERVICE_EXISTS & 0xFF), "");
  EXPECT_EQ(lwtest::FileText(file),
            "Attempting to install the Linewarden service...\n"
            "Fatal Error:  The specified service already exists.\r\n\n");
  EXPECT_EQ(Query(parameterKey, "RefreshDelay").data, "7");
  EXPECT_EQ(Query(parameterKey, "Hosts").data, std::string("127.0.0.1\0\0", 11));
  EXPECT_EQ(Query(parameterKey, "Alarm").status, ERROR_FILE_NOT_FOUND);
}

}  // namespace
