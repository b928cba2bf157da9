// linewdctl reg, the built tool run as an administrator runs it, each test on
// a fresh machine root; what it writes is read back through the registry
// family, and what the family wrote is what it prints.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/linewdctl.h"
#include "support/temp_root.h"
#include "support/terminal.h"

namespace {

// The path below the root key, as the registry calls take it beside HKEY_LOCAL_MACHINE; command
// lines put "HKLM\" in front of it.
const char kKey[] = "System\\CurrentControlSet\\Services\\Linewarden\\Parameters";
// The same key as the tool prints it: HKLM is typed, the root's full name is shown.
const std::string kFull = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters";

// The length is given by hand because building a string from the bare literal would stop at its
// first NUL. It counts the NULs that belong to the value: "two words" is 9 characters, so with its
// NUL it is 10.
std::string Bytes(const char* text, size_t n) { return std::string(text, n); }

class CtlRegTest : public lwtest::RootTest {
 protected:
  // Runs linewdctl with the arguments (already quoted for the shell);
  // stdout and stderr are kept apart.
  std::string Ctl(const std::string& args, int* status, std::string* errors = nullptr) {
    // The shell empties this file at the start of each run, so what is read back afterwards
    // belongs to that run alone. It lies in the test's root and goes by an absolute or relative
    // path exactly as root yields it, quoted for the shell.
    std::string errFile = root / "stderr.txt";
    std::string out = lwtest::RunCommand(lwtest::LinewdctlCommand(args) + " 2>" + lwtest::ShellQuote(errFile), status);
    if (errors != nullptr) {
      std::ifstream in(errFile);
      errors->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }

  // Reads a value through the registry calls, not through the tool, so that a mistake in the
  // tool's own printing cannot hide one in its storing. A key that does not open gives "<no key>"
  // and a failed query "<no value>"; the tests compare with these words to prove a deletion. An
  // empty name means the key's default value.
  std::string Value(const char* name, DWORD* type) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
    char data[512];
    DWORD size = sizeof data;
    // size goes in as the room in the buffer and comes back as the number of bytes stored. The
    // result is built from that count, so NULs inside and at the end of the data stay visible to
    // the comparison.
    LONG status = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::string(data, size) : "<no value>";
  }

  // Prepares a value without the tool. The data is stored byte for byte with no NUL added, so
  // callers spell out the NUL where they want one. The asserts need a function returning void, and
  // a failing one leaves this function, not the test that called it.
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
      {"Raw REG_BINARY 00ff1A", REG_BINARY, Bytes("\0\xff\x1a", 3)},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string out = Ctl("reg add 'HKLM\\" + std::string(kKey) + "' " + c.args, &status);
    EXPECT_EQ(0, status) << c.args;
    EXPECT_EQ("The operation completed successfully.\n", out) << c.args;
    // The value's name is the first word of the arguments. This text has not been through a shell,
    // so the quoted empty name is still two quote characters here and must be turned into the
    // empty string, the name of the default value.
    std::string name = c.args.substr(0, c.args.find(' '));
    if (name == "''") name = "";
    DWORD type = 0;
    EXPECT_EQ(c.bytes, Value(name.c_str(), &type)) << c.args;
    EXPECT_EQ(c.type, type) << c.args;
  }
  // A second add replaces the value, with /f.
  int status = -1;
  // Dec holds the DWORD 120 from the table above, so this replaces the type as well as the data.
  Ctl("reg add 'HKLM\\" + std::string(kKey) + "' Dec REG_SZ 7 /f", &status);
  DWORD type = 0;
  EXPECT_EQ(Bytes("7\0", 2), Value("Dec", &type));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
}

// `query` prints as reg query does: a blank line, the key, one line per value
// (name, type, data), a blank line, then the subkeys' paths. The key is shown
// under the root's full name, the rest as written.
TEST_F(CtlRegTest, QueryPrintsAsRegQuery) {
  // The empty entry between the two names must survive the printing: it shows as two separators in
  // a row, while the NULs that close the list are not shown.
  Set(kKey, "Hosts", REG_MULTI_SZ, Bytes("a.example\0\0b.example\0\0", 22));
  Set(kKey, "RefreshDelay", REG_SZ, "120");  // stored without its NUL, as the installer does
  Set(kKey, "Alarm", REG_SZ, Bytes("True\0", 5));
  Set(kKey, "Count", REG_DWORD, Bytes("\x2a\0\0\0", 4));
  Set(kKey, "Raw", REG_BINARY, Bytes("\0\x01\xab", 3));
  Set(kKey, "", REG_EXPAND_SZ, Bytes("%x%\0", 4));
  // Zeta is made before Alpha, yet Alpha is expected first: subkeys come out sorted by name, while
  // the values above keep the order in which they were set.
  Set((std::string(kKey) + "\\Zeta").c_str(), "v", REG_SZ, "1");
  Set((std::string(kKey) + "\\Alpha").c_str(), "v", REG_SZ, "1");

  int status = -1;
  // Typed with a small "system" although the key was made with a capital one: the lookup ignores
  // case, and the output repeats the typed spelling.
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

  // Asking for one value leaves out the other values and the subkeys Alpha and Zeta, but keeps the
  // key's heading and the closing blank line.
  out = Ctl("reg query 'HKEY_LOCAL_MACHINE\\" + std::string(kKey) + "' Hosts", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ("\n" + kFull + "\n    Hosts    REG_MULTI_SZ    a.example\\0\\0b.example\n\n", out);

  // A key without values shows its subkeys only; an empty key a blank line.
  out = Ctl("reg query 'HKLM\\System\\CurrentControlSet\\Services'", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ("\nHKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Linewarden\n", out);
  // An empty key is made by setting a value and deleting it again, which also shows that deleting
  // the last value leaves the key in place.
  Set("Software\\Empty", "v", REG_SZ, "");
  Ctl("reg delete 'HKLM\\Software\\Empty' v /f", &status);
  out = Ctl("reg query 'HKLM\\Software\\Empty'", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ("\n", out);
}

// The value is deleted as "hosts" though it was stored as "Hosts", so names match without regard
// to case, and its neighbour Alarm must stay. Deleting the Linewarden key then takes Parameters
// and Sub below it along, while its parent Services must remain.
TEST_F(CtlRegTest, DeleteRemovesAValueOrAWholeKey) {
  Set(kKey, "Hosts", REG_SZ, "x");
  Set(kKey, "Alarm", REG_SZ, "y");
  Set((std::string(kKey) + "\\Sub").c_str(), "v", REG_SZ, "1");
  int status = -1;
  EXPECT_EQ("The operation completed successfully.\n",
            Ctl("reg delete 'HKLM\\" + std::string(kKey) + "' hosts /f", &status));
  EXPECT_EQ(0, status);
  DWORD type = 0;
  EXPECT_EQ("<no value>", Value("Hosts", &type));
  EXPECT_EQ("y", Value("Alarm", &type));
  EXPECT_EQ("The operation completed successfully.\n",
            Ctl("reg delete 'HKLM\\System\\CurrentControlSet\\Services\\Linewarden' /f", &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("<no key>", Value("Alarm", &type));
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services", 0,
                                         KEY_READ, &key));
  RegCloseKey(key);
}

// Failures print the command, the key as shown, the system's text and the
// Win32 code, and end with status 1; usage problems print the usage.
TEST_F(CtlRegTest, FailuresNameTheCommandTheTextAndTheCode) {
  // The key exists with one value, so the rows asking for Absent in it fail for want of the value
  // and not of the key.
  Set(kKey, "Hosts", REG_SZ, "x");
  // One text serves both ways of writing the command: a name given by position is also reported as
  // "/v v".
  const std::string dword = "linewdctl: reg add HKEY_LOCAL_MACHINE\\Software\\X /v v: REG_DWORD takes "
                            "one number from 0 to 4294967295 (decimal or 0x hex)\n";
  const std::string absent = "The system cannot find the file specified. (2)\n";
  // Exit code 1 stands for a command that was understood but could not be carried out, including
  // data that does not fit its type; 87 is for a command line that makes no sense. So the number
  // 4294967296, one past the largest DWORD, ends with 1 and no usage, while the type REG_QWORD,
  // which the tool does not know, ends with 87 and the usage.
  struct Case {
    std::string args;
    int exitCode;
    std::string text;  // all of stderr; for a usage problem, its start
  } cases[] = {
      {"reg query 'HKLM\\Software\\Absent'", 1,
       "linewdctl: reg query HKEY_LOCAL_MACHINE\\Software\\Absent: " + absent},
      {"reg query 'HKLM\\" + std::string(kKey) + "' Absent", 1,
       "linewdctl: reg query " + kFull + " /v Absent: " + absent},
      {"reg query 'HKLM\\" + std::string(kKey) + "' /v Absent", 1,
       "linewdctl: reg query " + kFull + " /v Absent: " + absent},
      {"reg query 'HKLM\\" + std::string(kKey) + "' /ve", 1,
       "linewdctl: reg query " + kFull + " /ve: " + absent},
      {"reg delete 'HKLM\\" + std::string(kKey) + "' Absent", 1,
       "linewdctl: reg delete " + kFull + " /v Absent: " + absent},
      {"reg delete 'HKLM\\Software\\Absent'", 1,
       "linewdctl: reg delete HKEY_LOCAL_MACHINE\\Software\\Absent: " + absent},
      {"reg query 'HKXX\\Software'", 1,
       "linewdctl: reg query HKXX\\Software: 'HKXX\\Software' does not start with a root key (HKLM, "
       "HKCU, HKU, HKCR)\n"},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD 4294967296", 1, dword},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD -1", 1, dword},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD twelve", 1, dword},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD +1", 1, dword},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD ' 1'", 1, dword},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD '1 '", 1, dword},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD 0x", 1, dword},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD 0x100000000", 1, dword},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD 1e3", 1, dword},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD 0b1", 1, dword},
      {"reg add 'HKLM\\Software\\X' v REG_DWORD ''", 1, dword},
      {"reg add 'HKLM\\Software\\X' /v v /t REG_DWORD /d 1x", 1, dword},
      {"reg add 'HKLM\\Software\\X' /v v /t REG_BINARY /d 0", 1,
       "linewdctl: reg add HKEY_LOCAL_MACHINE\\Software\\X /v v: REG_BINARY takes hex digits, two a "
       "byte\n"},
      {"reg delete HKLM /f", 1, "linewdctl: reg delete HKEY_LOCAL_MACHINE: a root key cannot be deleted\n"},
      {"reg add 'HKLM\\Software\\X' v REG_QWORD 1", 87,
       "linewdctl: reg: unknown type 'REG_QWORD'\nUsage:\n"},
      {"reg add 'HKLM\\Software\\X' /v v /t Hosts", 87, "linewdctl: reg: unknown type 'Hosts'\nUsage:\n"},
      {"reg add 'HKLM\\Software\\X' v REG_SZ one two", 87,
       "linewdctl: reg: REG_SZ takes one DATA argument\nUsage:\n"},
      {"reg add 'HKLM\\Software\\X' /v", 87, "linewdctl: reg: /v needs a value\nUsage:\n"},
      {"reg add 'HKLM\\Software\\X' /v a /ve", 87, "linewdctl: reg: give one of /v, /ve and /va\nUsage:\n"},
      {"reg add 'HKLM\\Software\\X' /v a /s , /d x", 87,
       "linewdctl: reg: /s goes with /t REG_MULTI_SZ\nUsage:\n"},
      {"reg add 'HKLM\\Software\\X' /v a /t REG_MULTI_SZ /s ab", 87,
       "linewdctl: reg: /s takes one character\nUsage:\n"},
      {"reg query 'HKLM\\Software' /v a /s", 87,
       "linewdctl: reg: /s lists the whole key; it does not go with /v or /ve\nUsage:\n"},
      {"reg query 'HKLM\\Software' /f", 87, "linewdctl: reg: unknown word '/f' for reg query\nUsage:\n"},
      {"reg delete 'HKLM\\Software' /va /v a", 87, "linewdctl: reg: give one of /v, /ve and /va\nUsage:\n"},
      {"reg frobnicate", 87, "linewdctl: reg: unknown word 'frobnicate'\nUsage:\n"},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string errors;
    std::string out = Ctl(c.args, &status, &errors);
    EXPECT_EQ(c.exitCode, status) << c.args;
    if (c.exitCode == 87) {
      // The usage text follows the reason, so just the start is compared: position 0 means the
      // output begins with the expected text. The other failures must match to the last byte.
      EXPECT_EQ(0u, errors.find(c.text)) << c.args << ": " << errors;
    } else {
      EXPECT_EQ(c.text, errors) << c.args;
    }
    EXPECT_EQ("", out) << c.args;
  }
  // The refused adds above named Software\X. It must not exist now: arguments and data are checked
  // before the key is created, so a failed add leaves no empty key behind.
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\X", 0, KEY_READ, &key));
}

// reg.exe's own syntax, as Windows administrators and scripts type it: each
// line's bytes as stored, and what reg query prints of them.
TEST_F(CtlRegTest, RegExeSyntaxStoresWhatRegExeStores) {
  const std::string key = "'HKLM\\" + std::string(kKey) + "'";
  // The rows build on each other: Hosts is written four times and Count twice, and the query
  // further down prints what the last writes left. In the first row the separator is the two
  // characters backslash and zero, giving 10 + 10 + 1 = 21 bytes. With a comma as separator,
  // "a,,b" keeps its empty middle entry, but a separator at the end adds none: "one" is stored
  // with two NULs, 5 bytes.
  struct Case {
    std::string args;
    const char* name;
    DWORD type;
    std::string bytes;
  } cases[] = {
      {"/v Hosts /t REG_MULTI_SZ /d 'a.example\\0b.example' /f", "Hosts", REG_MULTI_SZ,
       Bytes("a.example\0b.example\0\0", 21)},
      {"/v Hosts /t REG_MULTI_SZ /s , /d 'a,,b' /f", "Hosts", REG_MULTI_SZ, Bytes("a\0\0b\0\0", 6)},
      {"/v Hosts /t reg_multi_sz /d '' /f", "Hosts", REG_MULTI_SZ, Bytes("\0\0", 2)},
      {"/v Hosts /t REG_MULTI_SZ /d 'one\\0' /f", "Hosts", REG_MULTI_SZ, Bytes("one\0\0\0", 5)},
      {"/v RefreshDelay /d 60 /f", "RefreshDelay", REG_SZ, Bytes("60\0", 3)},
      {"/V Alarm /T REG_SZ /D 'no way' /F", "Alarm", REG_SZ, Bytes("no way\0", 7)},
      {"/v Empty /f", "Empty", REG_SZ, Bytes("\0", 1)},
      {"/ve /d default /f", "", REG_SZ, Bytes("default\0", 8)},
      {"/v Count /t REG_DWORD /d 0x2A /f", "Count", REG_DWORD, Bytes("\x2a\0\0\0", 4)},
      {"/v Raw /t REG_BINARY /d 00ff /f", "Raw", REG_BINARY, Bytes("\0\xff", 2)},
      {"/v Exp /t REG_EXPAND_SZ /d '%x%' /f", "Exp", REG_EXPAND_SZ, Bytes("%x%\0", 4)},
      // A value of that name already there is replaced with /f.
      {"/v Count /t REG_SZ /d 7 /f", "Count", REG_SZ, Bytes("7\0", 2)},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string errors;
    std::string out = Ctl("reg add " + key + " " + c.args, &status, &errors);
    EXPECT_EQ(0, status) << c.args << ": " << errors;
    EXPECT_EQ("The operation completed successfully.\n", out) << c.args;
    DWORD type = 0;
    EXPECT_EQ(c.bytes, Value(c.name, &type)) << c.args;
    EXPECT_EQ(c.type, type) << c.args;
  }
  // No value named "/v" or "/t" came of it.
  DWORD type = 0;
  // The positional form takes the word after the key as the value's name, so a switch mistaken for
  // a name would show up here.
  EXPECT_EQ("<no value>", Value("/v", &type));
  EXPECT_EQ("<no value>", Value("/t", &type));

  // reg add KEY: the key alone.
  int status = -1;
  EXPECT_EQ("The operation completed successfully.\n", Ctl("reg add 'HKLM\\Software\\New'", &status));
  HKEY made = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\New", 0, KEY_READ, &made));
  RegCloseKey(made);

  // A subkey with a value of its own, for the recursive query and for the check that /va leaves
  // subkeys alone.
  Set((std::string(kKey) + "\\Sub").c_str(), "deep", REG_SZ, Bytes("1\0", 2));
  EXPECT_EQ("\n" + kFull + "\n    Hosts    REG_MULTI_SZ    one\n\n",
            Ctl("reg query " + key + " /v Hosts", &status));
  EXPECT_EQ("\n" + kFull + "\n    (Default)    REG_SZ    default\n\n", Ctl("reg query " + key + " /ve", &status));
  // Overwriting keeps a value's place: Hosts is still first, and Count still follows the default
  // value although it changed from a DWORD to a string. The empty string prints its name, type and
  // the separating spaces with nothing behind them. With /s each key gets its own heading, values
  // and blank line.
  EXPECT_EQ("\n" + kFull + "\n"
            "    Hosts    REG_MULTI_SZ    one\n"
            "    RefreshDelay    REG_SZ    60\n"
            "    Alarm    REG_SZ    no way\n"
            "    Empty    REG_SZ    \n"
            "    (Default)    REG_SZ    default\n"
            "    Count    REG_SZ    7\n"
            "    Raw    REG_BINARY    00FF\n"
            "    Exp    REG_EXPAND_SZ    %x%\n"
            "\n" +
                kFull + "\\Sub\n"
                "    deep    REG_SZ    1\n"
                "\n",
            Ctl("reg query " + key + " /s", &status));
  EXPECT_EQ(0, status);

  // delete /v, /ve, /va with /f; /va keeps the subkeys.
  EXPECT_EQ("The operation completed successfully.\n", Ctl("reg delete " + key + " /v Raw /f", &status));
  EXPECT_EQ("<no value>", Value("Raw", &type));
  EXPECT_EQ("The operation completed successfully.\n", Ctl("reg delete " + key + " /ve /f", &status));
  EXPECT_EQ("<no value>", Value("", &type));
  EXPECT_EQ("The operation completed successfully.\n", Ctl("reg delete " + key + " /va /f", &status));
  // With /s the heading of the emptied key is still printed, unlike the plain query, which leaves
  // it out for a key without values.
  EXPECT_EQ("\n" + kFull + "\n\n" + kFull + "\\Sub\n    deep    REG_SZ    1\n\n",
            Ctl("reg query " + key + " /s", &status));
  // Takes Sub along too: a whole key can be deleted while it still has subkeys.
  EXPECT_EQ("The operation completed successfully.\n", Ctl("reg delete " + key + " /f", &status));
  EXPECT_EQ("<no key>", Value("Hosts", &type));
}

// Without /f, reg delete and an overwriting reg add ask, in either form;
// without a terminal to ask on, they refuse and change nothing.
TEST_F(CtlRegTest, WithoutSlashFItRefusesWhereItCannotAsk) {
  // Hosts must still hold x after the whole table, since each row tries to delete or overwrite it
  // or a key above it.
  Set(kKey, "Hosts", REG_SZ, Bytes("x\0", 2));
  const std::string key = "'HKLM\\" + std::string(kKey) + "'";
  const std::string refused = ": not done: it asks first without /f, and standard input is not a "
                              "terminal to ask on\n";
  struct Case {
    std::string args;
    std::string errors;
  } cases[] = {
      {"reg delete 'HKLM\\System'", "linewdctl: reg delete HKEY_LOCAL_MACHINE\\System" + refused},
      {"reg delete " + key, "linewdctl: reg delete " + kFull + refused},
      {"reg delete " + key + " /v Hosts", "linewdctl: reg delete " + kFull + " /v Hosts" + refused},
      {"reg delete " + key + " /va", "linewdctl: reg delete " + kFull + " /va" + refused},
      {"reg add " + key + " /v Hosts /d y", "linewdctl: reg add " + kFull + " /v Hosts" + refused},
      {"reg add " + key + " Hosts REG_SZ y", "linewdctl: reg add " + kFull + " /v Hosts" + refused},
      {"reg delete " + key + " Hosts", "linewdctl: reg delete " + kFull + " /v Hosts" + refused},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string errors;
    // The redirection is spelled out so that the result does not depend on how the tests are
    // started: from a terminal, the tool would otherwise inherit one and wait for an answer.
    EXPECT_EQ("", Ctl(c.args + " </dev/null", &status, &errors)) << c.args;
    EXPECT_EQ(1, status) << c.args;
    EXPECT_EQ(c.errors, errors) << c.args;
  }
  DWORD type = 0;
  EXPECT_EQ(Bytes("x\0", 2), Value("Hosts", &type));
  // A new value has nothing to overwrite, and needs no answer.
  int status = -1;
  // The question depends on the value being there already, not on the command: Alarm and Pace are
  // new here, while the next add to Pace overwrites and so needs /f.
  EXPECT_EQ("The operation completed successfully.\n",
            Ctl("reg add " + key + " /v Alarm /d no </dev/null", &status));
  EXPECT_EQ("The operation completed successfully.\n",
            Ctl("reg add " + key + " Pace REG_SZ 60 </dev/null", &status));
  // With /f, the last word of the positional forms, nothing is asked.
  EXPECT_EQ("The operation completed successfully.\n",
            Ctl("reg add " + key + " Pace REG_SZ 30 /f </dev/null", &status));
  EXPECT_EQ(Bytes("30\0", 3), Value("Pace", &type));
  // The switch is taken in capitals too.
  EXPECT_EQ("The operation completed successfully.\n",
            Ctl("reg delete " + key + " Pace /F </dev/null", &status));
  EXPECT_EQ("<no value>", Value("Pace", &type));
}

// On a terminal they ask reg.exe's question and go on only on yes.
TEST_F(CtlRegTest, OnATerminalItAsksFirst) {
  Set(kKey, "Hosts", REG_SZ, Bytes("x\0", 2));
  // No shell quotes around the key here, since the arguments are handed over as separate words and
  // not as one command line.
  const std::string key = "HKLM\\" + std::string(kKey);
  // The order of the rows matters, as each starts from the value the one before it left. Hosts
  // stays x through two refusals, becomes y on "Yes", and is still y after a "no" and an empty
  // answer. The last row deletes the key, so Value reports "<no key>" and no row could follow that
  // expects a value. A refusal ends with status 1.
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    std::string question;
    int status;
    std::string hosts;  // the value afterwards
  } cases[] = {
      {{"reg", "delete", key, "/v", "Hosts"}, "no", "Delete the registry value Hosts (Yes/No)? ", 1,
       Bytes("x\0", 2)},
      {{"reg", "add", key, "/v", "Hosts", "/d", "y"}, "n", "Value Hosts exists, overwrite (Yes/No)? ",
       1, Bytes("x\0", 2)},
      {{"reg", "add", key, "/v", "Hosts", "/d", "y"}, "Yes", "Value Hosts exists, overwrite (Yes/No)? ",
       0, Bytes("y\0", 2)},
      {{"reg", "add", key, "Hosts", "REG_SZ", "z"}, "no", "Value Hosts exists, overwrite (Yes/No)? ", 1,
       Bytes("y\0", 2)},
      {{"reg", "delete", key}, "", "Permanently delete the registry key " + kFull + " (Yes/No)? ", 1,
       Bytes("y\0", 2)},
      {{"reg", "delete", key}, "y", "Permanently delete the registry key " + kFull + " (Yes/No)? ", 0,
       "<no key>"},
  };
  for (const Case& c : cases) {
    lwtest::TerminalResult r = lwtest::RunOnTerminal(lwtest::LinewdctlPath(), c.args, c.answer);
    std::string shown = c.args[1] + " " + c.answer;
    EXPECT_EQ(c.status, r.status) << shown;
    // The terminal echoes the typed answer behind the question and turns the line end into CR LF,
    // so both are part of the text. Whatever the command prints after the answer is not compared.
    EXPECT_EQ(0u, r.text.find(c.question + c.answer + "\r\n")) << shown << ": " << r.text;
    DWORD type = 0;
    EXPECT_EQ(c.hosts, Value("Hosts", &type)) << shown;
  }
}

// A damaged registry.db is reported, not repaired.
TEST_F(CtlRegTest, ReportsADamagedRegistry) {
  {
    // The inner block closes the stream, so the text is on disk before the tool opens the file.
    std::ofstream out(root / "registry.db");
    out << "This is not a database.\n";
  }
  int status = -1;
  std::string errors;
  Ctl("reg query 'HKLM\\Software'", &status, &errors);
  EXPECT_EQ(1, status);
  EXPECT_NE(std::string::npos, errors.find("The configuration registry database is corrupt.")) << errors;
  // A write is tried as well, because it could replace the file with a fresh registry and lose
  // what was there. The bytes read back must be the ones written above.
  Ctl("reg add 'HKLM\\Software' v REG_SZ x", &status, &errors);
  EXPECT_EQ(1, status);
  std::ifstream in(root / "registry.db");
  EXPECT_EQ("This is not a database.\n", std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace
