// The installer's two registry writers, and the installer on a machine where
// the service exists already and on one where its start is refused, on the
// real registry and service database of a fresh machine root.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/commands.h"
#include "console_support.h"
#include "config/parameters.h"
#include "platform/posix/testing.h"
#include "support/console_texts.h"
#include "support/skip.h"
#include "support/temp_root.h"

namespace {

// A file that a test puts in its machine root while it runs InstallService:
// the service manager then starts this very test program as the service's
// image, on that root, and the program ends at once, before any test runs,
// so that the start fails as a broken image's does. The mark is a file and
// not a variable of the environment, which a service does not inherit: the
// program would otherwise run every test again as the service, the
// installer's among them, and so on without end.
const char kImageEndsAtOnce[] = "install-test-image-ends-at-once";

__attribute__((constructor)) void EndAtOnceWhenStartedAsTheService() {
  const char* root = getenv("LINEWARDEN_ROOT");
  if (root == nullptr) return;
  char mark[4096];
  if (snprintf(mark, sizeof mark, "%s/%s", root, kImageEndsAtOnce) >= static_cast<int>(sizeof mark)) {
    return;
  }
  if (access(mark, F_OK) == 0) _exit(0);
}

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

  EXPECT_EQ(lwtest::FatalExitOutput(root / "stdout", InstallService, ERROR_SERVICE_EXISTS),
            lwtest::kInstalledTwice);
  EXPECT_EQ(Query(parameterKey, "RefreshDelay").data, "7");
  EXPECT_EQ(Query(parameterKey, "Hosts").data, std::string("127.0.0.1\0\0", 11));
  EXPECT_EQ(Query(parameterKey, "Alarm").status, ERROR_FILE_NOT_FOUND);
}

// A start that the service manager refuses leaves the service installed
// with the installer's settings, its event source and its defaults; the
// installer says so in its own words and returns.
TEST_F(InstallTest, RefusedStartLeavesTheServiceInstalledAndReturns) {
  LW_SKIP_UNLESS(lwtest::WhyUnderThreadSanitizer(
      "its _exit flushes the standard output that a child of fork inherited, so the child that "
      "starts the service writes the installer's lines a second time"));
  FILE* mark = fopen((root / kImageEndsAtOnce).c_str(), "w");
  ASSERT_NE(mark, nullptr);
  fclose(mark);
  std::string out = lwtest::CaptureStdout(root / "stdout", InstallService);
  remove((root / kImageEndsAtOnce).c_str());
  EXPECT_EQ(out,
            "Attempting to install the Linewarden service...\n"
            "  - Service created.\n"
            "  - Default registry values set.\n"
            "  - Attempting to start the service...\n"
            "Could not start Linewarden.Use Control Panel to configure and start the service.\n");

  char self[MAX_PATH + 1];
  DWORD length = GetModuleFileNameA(NULL, self, sizeof self);
  ASSERT_GT(length, 0u);
  const char serviceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Linewarden";
  const char eventSource[] =
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Linewarden";
  const char messageFile[] = "%SystemRoot%\\System32\\OrvelMsgs.dll";
  const struct {
    const char* key;
    const char* name;
    DWORD type;
    std::string data;
  } stored[] = {
      {serviceKey, "ImagePath", REG_EXPAND_SZ, std::string(self, length + 1)},
      {serviceKey, "DisplayName", REG_SZ, std::string("Linewarden\0", 11)},
      {serviceKey, "Type", REG_DWORD, std::string("\x10\0\0\0", 4)},
      {serviceKey, "Start", REG_DWORD, std::string("\x02\0\0\0", 4)},
      {serviceKey, "ErrorControl", REG_DWORD, std::string("\x01\0\0\0", 4)},
      {serviceKey, "DependOnService", REG_MULTI_SZ, std::string("Tcpip\0\0", 7)},
      {eventSource, "EventMessageFile", REG_EXPAND_SZ,
       std::string(messageFile, sizeof messageFile)},
      {eventSource, "TypesSupported", REG_DWORD, std::string("\x07\0\0\0", 4)},
      {parameterKey, "RefreshDelay", REG_SZ, "120"},
      {parameterKey, "ICMPTimeOut", REG_SZ, "1200"},
      {parameterKey, "Alarm", REG_SZ, "True"},
      {parameterKey, "ManualReset", REG_SZ, "False"},
      {parameterKey, "LogSuccessMsgs", REG_SZ, "True"},
      {parameterKey, "Hosts", REG_MULTI_SZ, std::string("\0\0", 2)},
  };
  for (const auto& v : stored) {
    Stored s = Query(v.key, v.name);
    ASSERT_EQ(s.status, ERROR_SUCCESS) << v.name;
    EXPECT_EQ(s.type, v.type) << v.name;
    EXPECT_EQ(s.data, v.data) << v.name;
  }

  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceA(manager, "Linewarden", SERVICE_QUERY_STATUS);
  ASSERT_NE(service, nullptr) << GetLastError();
  SERVICE_STATUS status;
  memset(&status, 0xee, sizeof status);
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// A program started from no drive (a network share, a bare name) cannot be
// a service's image: the installer says where to run it from and returns
// before it touches the service manager or the registry.
TEST_F(InstallTest, PathWithoutADriveLetterIsRefusedBeforeAnyChange) {
  const char* const paths[] = {
      "\\\\server\\share\\linewd.exe",
      "\\\\?\\unix\\usr\\sbin\\linewd",
      "linewd.exe",
      "\\linewd.exe",
  };
  for (const char* path : paths) {
    lw::testing::SetModuleFileName(path);
    std::string out = lwtest::CaptureStdout(root / "stdout", InstallService);
    lw::testing::SetModuleFileName(nullptr);
    EXPECT_EQ(out,
              "Attempting to install the Linewarden service...\n"
              "You must run this program from a CMD.EXE prompt to install it as a service.\n")
        << path;
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenServiceA(manager, "Linewarden", SERVICE_QUERY_STATUS), nullptr) << path;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST)) << path;
    CloseServiceHandle(manager);
    EXPECT_EQ(Query(parameterKey, "RefreshDelay").status, ERROR_FILE_NOT_FOUND) << path;
  }
}

}  // namespace
