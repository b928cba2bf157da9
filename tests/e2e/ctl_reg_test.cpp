// linewdctl reg, the built tool run as an administrator runs it, each test on
// a fresh machine root; what it writes is read back through the registry
// family, and what the family wrote is what it prints.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/win32.h"
#include "support/linewdctl.h"
#include "support/temp_root.h"

namespace {

const char kKey[] = "System\\CurrentControlSet\\Services\\Linewarden\\Parameters";
const std::string kFull = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters";

std::string Bytes(const char* text, size_t n) { return std::string(text, n); }

class CtlRegTest : public lwtest::RootTest {
 protected:
  // Runs linewdctl with the arguments (already quoted for the shell);
  // stdout and stderr are kept apart.
  std::string Ctl(const std::string& args, int* status, std::string* errors = nullptr) {
    std::string errFile = root / "stderr.txt";
    std::string out = lwtest::RunCommand(lwtest::LinewdctlCommand(args) + " 2>" + lwtest::ShellQuote(errFile), status);
    if (errors != nullptr) {
      std::ifstream in(errFile);
      errors->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }

  std::string Value(const char* name, DWORD* type) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
    char data[512];
    DWORD size = sizeof data;
    LONG status = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::string(data, size) : "<no value>";
  }

  void Set(const char* path, const char* name, DWORD type, const std::string& data) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &key));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                            static_cast<DWORD>(data.size())));
    RegCloseKey(key);
  }
};

// `add` stores the bytes that Windows' reg add stores: strings with their
// NUL, one entry per argument, a DWORD in four little-endian bytes.
TEST_F(CtlRegTest, AddStoresWhatRegAddStores) {
  struct Case {
    std::string args;
    DWORD type;
    std::string bytes;
  } cases[] = {
      {"Str REG_SZ 'two words'", REG_SZ, Bytes("two words\0", 10)},
      {"Empty REG_SZ", REG_SZ, Bytes("\0", 1)},
      {"Exp reg_expand_sz '%SystemRoot%\\x'", REG_EXPAND_SZ, Bytes("%SystemRoot%\\x\0", 15)},
      {"Hosts REG_MULTI_SZ 10.0.0.1 '' gw.example", REG_MULTI_SZ, Bytes("10.0.0.1\0\0gw.example\0\0", 22)},
      {"NoHosts REG_MULTI_SZ", REG_MULTI_SZ, Bytes("\0\0", 2)},
      {"Dec REG_DWORD 120", REG_DWORD, Bytes("\x78\0\0\0", 4)},
      {"Hex REG_DWORD 0x12345678", REG_DWORD, Bytes("\x78\x56\x34\x12", 4)},
      {"Max REG_DWORD 4294967295", REG_DWORD, Bytes("\xff\xff\xff\xff", 4)},
      // Decimal even with leading zeros (never octal), and 0x in either case.
      {"Ten REG_DWORD 010", REG_DWORD, Bytes("\x0a\0\0\0", 4)},
      {"Eight REG_DWORD 08", REG_DWORD, Bytes("\x08\0\0\0", 4)},
      {"HexMax REG_DWORD 0XFFFFffff", REG_DWORD, Bytes("\xff\xff\xff\xff", 4)},
      {"'' REG_SZ default", REG_SZ, Bytes("default\0", 8)},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string out = Ctl("reg add 'HKLM\\" + std::string(kKey) + "' " + c.args, &status);
    EXPECT_EQ(0, status) << c.args;
    EXPECT_EQ("The operation completed successfully.\n", out) << c.args;
    std::string name = c.args.substr(0, c.args.find(' '));
    if (name == "''") name = "";
    DWORD type = 0;
    EXPECT_EQ(c.bytes, Value(name.c_str(), &type)) << c.args;
    EXPECT_EQ(c.type, type) << c.args;
  }
  // A second add replaces the value.
  int status = -1;
  Ctl("reg add 'HKLM\\" + std::string(kKey) + "' Dec REG_SZ 7", &status);
  DWORD type = 0;
  EXPECT_EQ(Bytes("7\0", 2), Value("Dec", &type));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
}

// `query` prints as reg query does: a blank line, the key, one line per value
// (name, type, data), a blank line, then the subkeys' paths. The key is shown
// under the root's full name, the rest as written.
TEST_F(CtlRegTest, QueryPrintsAsRegQuery) {
  Set(kKey, "Hosts", REG_MULTI_SZ, Bytes("a.example\0\0b.example\0\0", 22));
  Set(kKey, "RefreshDelay", REG_SZ, "120");  // stored without its NUL, as the installer does
  Set(kKey, "Alarm", REG_SZ, Bytes("True\0", 5));
  Set(kKey, "Count", REG_DWORD, Bytes("\x2a\0\0\0", 4));
  Set(kKey, "Raw", REG_BINARY, Bytes("\0\x01\xab", 3));
  Set(kKey, "", REG_EXPAND_SZ, Bytes("%x%\0", 4));
  Set((std::string(kKey) + "\\Zeta").c_str(), "v", REG_SZ, "1");
  Set((std::string(kKey) + "\\Alpha").c_str(), "v", REG_SZ, "1");

  int status = -1;
  std::string typed = "hklm\\system\\CurrentControlSet\\Services\\Linewarden\\Parameters";
  std::string out = Ctl("reg query '" + typed + "'", &status);
  EXPECT_EQ(0, status);
  std::string shown = "HKEY_LOCAL_MACHINE\\system\\CurrentControlSet\\Services\\Linewarden\\Parameters";
  EXPECT_EQ("\n" + shown + "\n"
            "    Hosts    REG_MULTI_SZ    a.example\\0\\0b.example\n"
            "    RefreshDelay    REG_SZ    120\n"
            "    Alarm    REG_SZ    True\n"
            "    Count    REG_DWORD    0x2a\n"
            "    Raw    REG_BINARY    0001AB\n"
            "    (Default)    REG_EXPAND_SZ    %x%\n"
            "\n" +
                shown + "\\Alpha\n" + shown + "\\Zeta\n",
            out);

  out = Ctl("reg query 'HKEY_LOCAL_MACHINE\\" + std::string(kKey) + "' Hosts", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ("\n" + kFull + "\n    Hosts    REG_MULTI_SZ    a.example\\0\\0b.example\n\n", out);

  // A key without values shows its subkeys only; an empty key a blank line.
  out = Ctl("reg query 'HKLM\\System\\CurrentControlSet\\Services'", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ("\nHKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Linewarden\n", out);
  Set("Software\\Empty", "v", REG_SZ, "");
  Ctl("reg delete 'HKLM\\Software\\Empty' v", &status);
  out = Ctl("reg query 'HKLM\\Software\\Empty'", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ("\n", out);
}

TEST_F(CtlRegTest, DeleteRemovesAValueOrAWholeKey) {
  Set(kKey, "Hosts", REG_SZ, "x");
  Set(kKey, "Alarm", REG_SZ, "y");
  Set((std::string(kKey) + "\\Sub").c_str(), "v", REG_SZ, "1");
  int status = -1;
  EXPECT_EQ("The operation completed successfully.\n",
            Ctl("reg delete 'HKLM\\" + std::string(kKey) + "' hosts", &status));
  EXPECT_EQ(0, status);
  DWORD type = 0;
  EXPECT_EQ("<no value>", Value("Hosts", &type));
  EXPECT_EQ("y", Value("Alarm", &type));
  EXPECT_EQ("The operation completed successfully.\n",
            Ctl("reg delete 'HKLM\\System\\CurrentControlSet\\Services\\Linewarden'", &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("<no key>", Value("Alarm", &type));
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services", 0,
                                         KEY_READ, &key));
  RegCloseKey(key);
}

// Failures print the command, the system's text and the Win32 code, and
// end with status 1.
TEST_F(CtlRegTest, FailuresNameTheCommandTheTextAndTheCode) {
  Set(kKey, "Hosts", REG_SZ, "x");
  struct Case {
    std::string args;
    int exitCode;
    std::string text;
  } cases[] = {
      {"reg query 'HKLM\\Software\\Absent'", 1, "The system cannot find the file specified."},
      {"reg query 'HKLM\\" + std::string(kKey) + "' Absent", 1, "The system cannot find the file specified."},
      {"reg delete 'HKLM\\" + std::string(kKey) + "' Absent", 1, "The system cannot find the file specified."},
      {"reg delete 'HKLM\\Software\\Absent'", 1, "The system cannot find the file specified."},
      {"reg query 'HKXX\\Software'", 1, "The parameter is incorrect."},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD 4294967296", 1, "The parameter is incorrect."},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD -1", 1, "The parameter is incorrect."},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD twelve", 1, "The parameter is incorrect."},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD +1", 1, "The parameter is incorrect."},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD ' 1'", 1, "The parameter is incorrect."},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD '1 '", 1, "The parameter is incorrect."},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD 0x", 1, "The parameter is incorrect."},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD 0x100000000", 1, "The parameter is incorrect."},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD 1e3", 1, "The parameter is incorrect."},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD 0b1", 1, "The parameter is incorrect."},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD ''", 1, "The parameter is incorrect."},
      {"reg add 'HKLM\\Software\\X' v REG_BINARY 00", 87, "Usage:"},
      {"reg add 'HKLM\\Software\\X' v REG_SZ one two", 87, "Usage:"},
      {"reg delete HKLM", 1, "The parameter is incorrect."},
      {"reg frobnicate", 87, "Usage:"},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string errors;
    std::string out = Ctl(c.args, &status, &errors);
    EXPECT_EQ(c.exitCode, status) << c.args;
    EXPECT_NE(std::string::npos, errors.find(c.text)) << c.args << ": " << errors;
    EXPECT_EQ("", out) << c.args;
  }
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\X", 0, KEY_READ, &key));
}

// A damaged registry.db is reported, not repaired.
TEST_F(CtlRegTest, ReportsADamagedRegistry) {
  {
    std::ofstream out(root / "registry.db");
    out << "This is not a database.\n";
  }
  int status = -1;
  std::string errors;
  Ctl("reg query 'HKLM\\Software'", &status, &errors);
  EXPECT_EQ(1, status);
  EXPECT_NE(std::string::npos, errors.find("The configuration registry database is corrupt.")) << errors;
  Ctl("reg add 'HKLM\\Software' v REG_SZ x", &status, &errors);
  EXPECT_EQ(1, status);
  std::ifstream in(root / "registry.db");
  EXPECT_EQ("This is not a database.\n", std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace
