// linewd.exe under Wine, driven the way a Windows administrator drives it:
// OrvelMsgs.dll copied into the system folder, "install" from a prompt, the
// parameters set with reg.exe, the commands sent through the mailslot with
// lwsend.exe, pause, continue and stop through the service manager, and
// "remove". Wine's own service manager, registry and mailslots carry it; the
// events are read from Wine's event-log trace. Each test has a Wine prefix
// of its own; what must come out alike is compared with the Linux build run
// the same way on a machine root of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/console_texts.h"
#include "support/net_pair.h"
#include "support/skip.h"
#include "support/temp_root.h"
#include "support/wait_for.h"
#include "support/witness_watchdog.h"
#include "wine_prefix.h"

namespace {

using lwtest::kInstalled;
using lwtest::kRemovedRunning;
using lwtest::kRemovedStopped;
using lwtest::WineEvent;
using lwtest::WineOutput;
using lwtest::WinePrefix;
using lwtest::DurationSeconds;
using std::string;

const string kWindowsBuild = LW_WINDOWS_BUILD_DIR;
const char kLinewd[] = "C:\\Linewarden\\linewd.exe";
const char kLwsend[] = "C:\\Linewarden\\lwsend.exe";
const char kWintest[] = "C:\\tests\\wintest.exe";

const char kParameters[] = "System\\CurrentControlSet\\Services\\Linewarden\\Parameters";
const char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Linewarden";
const char kEventSource[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Linewarden";

const uint32_t kMsgInformation = 0x000203E8u;
const uint32_t kMsgError = 0xC00203EAu;

const int kStopped = 1;
const int kRunning = 4;
const int kPaused = 7;

// Console text as the Linux build writes it: the C runtime under Wine ends
// every line of a text-mode stream with CR LF.
string UnixLines(const string& text) {
  string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

string Visible(const string& text) {
  string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

string Hex(const string& bytes) {
  static const char digits[] = "0123456789abcdef";
  string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

using lwtest::WaitFor;

struct Value {
  int type = -1;
  string data;  // as hex
};

// What "install" writes, value by value, as the Linux build stores it. Two
// things Wine does its own way: RegSetValueExA stores a REG_SZ with a NUL
// behind it even when the byte count leaves it out (Windows stores the
// bytes as given), and CreateServiceA copies the dependency list "Tcpip"
// and then whatever memory follows the list into DependOnService
// (CreateServiceW stores it right). So under Wine a string is compared up
// to its NUL, and the dependency list by its first entry. The Linux layer's
// service manager keeps DisplayName its own way: only its type is compared
// there.
enum How { kExact, kStringThenNul, kFirstEntry };
struct Expected {
  const char* key;
  const char* name;
  int type;
  string data;
  How how;
};
const Expected kInstalledValues[] = {
    {kParameters, "RefreshDelay", 1, "120", kStringThenNul},
    {kParameters, "ICMPTimeOut", 1, "1200", kStringThenNul},
    {kParameters, "Alarm", 1, "True", kStringThenNul},
    {kParameters, "ManualReset", 1, "False", kStringThenNul},
    {kParameters, "LogSuccessMsgs", 1, "True", kStringThenNul},
    {kParameters, "Hosts", 7, string("\0\0", 2), kExact},
    {kEventSource, "EventMessageFile", 2, string("%SystemRoot%\\System32\\OrvelMsgs.dll", 36),
     kExact},  // with its NUL
    {kEventSource, "TypesSupported", 4, string("\7\0\0\0", 4), kExact},
    {kServiceKey, "Type", 4, string("\x10\0\0\0", 4), kExact},
    {kServiceKey, "Start", 4, string("\2\0\0\0", 4), kExact},
    {kServiceKey, "ErrorControl", 4, string("\1\0\0\0", 4), kExact},
    {kServiceKey, "DisplayName", 1, "Linewarden", kStringThenNul},
    {kServiceKey, "DependOnService", 7, string("Tcpip\0\0", 7), kFirstEntry},
};

::testing::AssertionResult HeldByWine(const Expected& e, const Value& v) {
  string want;
  string got = v.data;
  switch (e.how) {
    case kExact:
      want = Hex(e.data);
      break;
    case kStringThenNul:
      want = Hex(e.data + string(1, '\0'));
      break;
    case kFirstEntry:
      want = Hex(string("Tcpip\0", 6));
      got = got.substr(0, want.size());
      break;
  }
  if (v.type == e.type && got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "under Wine: type " << v.type << ", data " << v.data
                                       << "; expected type " << e.type << ", data " << want;
}

// The Linux build on a machine root of its own: the same commands, for the
// outputs that must come out alike.
class LinuxMachine {
 public:
  ~LinuxMachine() {
    // The service that "install" started goes with "remove"; one that a
    // failed test left behind is stopped the same way.
    if (installed_) Linewd("remove");
  }
  WineOutput Linewd(const string& word) {
    WineOutput out;
    out.text = lwtest::RunCommand("LINEWARDEN_ROOT=" + lwtest::ShellQuote(root_.path()) + " " +
                                      lwtest::ShellQuote(LW_LINUX_LINEWD) + " " + word +
                                      " 2>/dev/null </dev/null",
                                  &out.status);
    if (word == "install") installed_ = true;
    if (word == "remove") installed_ = false;
    return out;
  }
  Value RegistryValue(const string& key, const string& name) {
    Value v;
    sqlite3* db = Open("registry.db");
    if (db == nullptr) return v;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT type, data FROM value WHERE key = ?1 AND name = ?2", -1, &st,
                       nullptr);
    string full = "HKEY_LOCAL_MACHINE\\" + key;
    sqlite3_bind_text(st, 1, full.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      v.type = sqlite3_column_int(st, 0);
      v.data = Hex(string(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                          static_cast<size_t>(sqlite3_column_bytes(st, 1))));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  }
  // The insertion strings of the Application log's events, in order.
  std::vector<string> EventTexts() {
    std::vector<string> texts;
    sqlite3* db = Open("eventlog.db");
    if (db == nullptr) return texts;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT strings FROM event WHERE log = 'Application' ORDER BY record",
                       -1, &st, nullptr);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      string s(static_cast<const char*>(sqlite3_column_blob(st, 0)),
               static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      if (!s.empty() && s.back() == '\0') s.pop_back();
      texts.push_back(s);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return texts;
  }

 private:
  sqlite3* Open(const char* file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((root_ / file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
  }
  lwtest::TempRoot root_;
  bool installed_ = false;
};

class WineAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakePrefix());
    if (IsSkipped()) return;
    // As the administrator installs it: the message file into the system
    // folder, the programs into a folder of their own on drive C:.
    ASSERT_TRUE(wine_->Copy(kWindowsBuild + "/res/OrvelMsgs.dll",
                            "C:\\windows\\system32\\OrvelMsgs.dll"));
    ASSERT_TRUE(wine_->Copy(kWindowsBuild + "/src/linewd.exe", kLinewd));
    ASSERT_TRUE(wine_->Copy(kWindowsBuild + "/tools/lwsend/lwsend.exe", kLwsend));
  }
  // A fresh prefix with the tests' helper in it, or a skip that says why
  // there can be none.
  void MakePrefix() {
    LW_SKIP_UNLESS(lwtest::WhyNoWindowsBuild(kWindowsBuild + "/src/linewd.exe"));
    LW_SKIP_UNLESS(lwtest::WhyNoWine("wine"));
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    wine_ = std::make_unique<WinePrefix>(string(LW_WINE_WORK_DIR) + "/" + info->name(), runner_);
    ASSERT_TRUE(wine_->ok()) << wine_->error();
    ASSERT_TRUE(wine_->Copy(kWindowsBuild + "/tests/windows/tools/wintest.exe", kWintest));
  }
  void TearDown() override { wine_.reset(); }

  WineOutput Linewd(const string& word) { return wine_->Run({linewd_, word}); }
  WineOutput Wintest(const std::vector<string>& words) {
    std::vector<string> all = {kWintest};
    all.insert(all.end(), words.begin(), words.end());
    return wine_->Run(all);
  }

  // The service's state, or -1 when the manager does not know it.
  int State() {
    WineOutput out = Wintest({"state", "Linewarden"});
    std::smatch m;
    static const std::regex state("^STATE ([0-9]+) ");
    if (out.status != 0 || !std::regex_search(out.text, m, state)) return -1;
    return std::stoi(m[1]);
  }
  bool WaitForState(int state, int seconds = 30) {
    return WaitFor([&] { return State() == state; }, seconds);
  }
  ::testing::AssertionResult Control(unsigned code) {
    WineOutput out = Wintest({"control", "Linewarden", std::to_string(code)});
    if (out.status != 0) return ::testing::AssertionFailure() << out.text;
    return ::testing::AssertionSuccess();
  }

  Value RegistryValue(const string& key, const string& name) {
    Value v;
    WineOutput out = Wintest({"value", key, name});
    std::smatch m;
    static const std::regex value("^TYPE ([0-9]+) SIZE ([0-9]+) DATA ([0-9a-f]*)");
    if (out.status == 0 && std::regex_search(out.text, m, value)) {
      v.type = std::stoi(m[1]);
      v.data = m[3];
    }
    return v;
  }
  // The system's text for an error code, as the console commands print it.
  string SystemText(unsigned code) {
    WineOutput out = Wintest({"message", std::to_string(code)});
    EXPECT_EQ(out.status, 0) << out.text;
    return out.text;
  }
  bool KeyExists(const string& key) { return Wintest({"key", key}).text.rfind("KEY YES", 0) == 0; }

  void Send(const string& text) {
    WineOutput out = wine_->Run({lwsend_, text});
    ASSERT_EQ(out.status, 0) << out.text;
  }

  void SetParameter(const string& name, const string& type, const string& data) {
    WineOutput out = wine_->Run({"reg", "add", string("HKLM\\") + kParameters, "/v", name, "/t",
                                 type, "/d", data, "/f"});
    ASSERT_EQ(out.status, 0) << out.text;
  }

  std::vector<WineEvent> WaitForEvents(size_t after, size_t count, int seconds = 30) {
    std::vector<WineEvent> events;
    WaitFor(
        [&] {
          events = wine_->Events();
          return events.size() >= after + count;
        },
        seconds);
    if (events.size() < after) return {};
    return std::vector<WineEvent>(events.begin() + static_cast<long>(after), events.end());
  }

  void Install() {
    WineOutput out = Linewd("install");
    ASSERT_EQ(UnixLines(out.text), kInstalled);
    ASSERT_EQ(out.status, 0);
    ASSERT_TRUE(WaitForState(kRunning)) << "the service did not reach the running state";
  }

  std::unique_ptr<WinePrefix> wine_;
  string runner_;  // what comes before every command line of the prefix
  // Where the programs are installed.
  string linewd_ = kLinewd;
  string lwsend_ = kLwsend;
};

// The lines of an event text, split at CR LF.
std::vector<string> Lines(const string& text) {
  std::vector<string> lines;
  size_t at = 0;
  for (size_t crlf; (crlf = text.find("\r\n", at)) != string::npos; at = crlf + 2) {
    lines.push_back(text.substr(at, crlf - at));
  }
  lines.push_back(text.substr(at));
  return lines;
}

TEST_F(WineAdminTest, InstallAndRemoveAsOnLinux) {
  LinuxMachine linux;

  // Install: the same console text and exit code on both.
  WineOutput out = Linewd("install");
  WineOutput linuxOut = linux.Linewd("install");
  EXPECT_EQ(UnixLines(out.text), linuxOut.text);
  EXPECT_EQ(UnixLines(out.text), kInstalled);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(linuxOut.status, 0);
  ASSERT_TRUE(WaitForState(kRunning)) << "the service did not reach the running state";

  // The parameters, the event source and the service's registration, value
  // by value, as the Linux build stores them (Wine's own ways with them
  // beside kInstalledValues).
  for (const Expected& e : kInstalledValues) {
    SCOPED_TRACE(string(e.key) + "\\" + e.name);
    Value l = linux.RegistryValue(e.key, e.name);
    EXPECT_EQ(l.type, e.type) << "on Linux";
    if (e.how != kStringThenNul || e.name != string("DisplayName")) {
      EXPECT_EQ(l.data, Hex(e.data)) << "on Linux";
    }
    EXPECT_TRUE(HeldByWine(e, RegistryValue(e.key, e.name)));
  }
  // The image path is each platform's own: drive C: here, Z: on Linux.
  // Wine's service manager keeps it as REG_SZ where Windows, and the Linux
  // layer, keep a REG_EXPAND_SZ.
  Value image = RegistryValue(kServiceKey, "ImagePath");
  EXPECT_TRUE(image.type == 1 || image.type == 2) << image.type;
  EXPECT_EQ(linux.RegistryValue(kServiceKey, "ImagePath").type, 2);
  EXPECT_EQ(image.data.substr(0, Hex(kLinewd).size()), Hex(kLinewd));

  // The start event: the version's lines, the platform's Winsock lines and
  // the closing sentence. All but the Winsock lines as on Linux.
  std::vector<WineEvent> events = WaitForEvents(0, 1);
  ASSERT_GE(events.size(), 1u);
  const WineEvent& start = events[0];
  EXPECT_EQ(start.type, 4u);
  EXPECT_EQ(start.id, kMsgInformation);
  EXPECT_FALSE(start.truncated) << "the trace cut the text";
  std::vector<string> linuxTexts;
  ASSERT_TRUE(WaitFor(
      [&] {
        linuxTexts = linux.EventTexts();
        return !linuxTexts.empty();
      },
      30));
  std::vector<string> wineLines = Lines(start.text);
  std::vector<string> linuxLines = Lines(linuxTexts[0]);
  ASSERT_EQ(wineLines.size(), linuxLines.size())
      << Visible(start.text) << "\nLinux: " << Visible(linuxTexts[0]);
  for (size_t i = 0; i < wineLines.size(); ++i) {
    if (wineLines[i].rfind("  - ", 0) == 0) continue;  // what the platform's sockets say
    EXPECT_EQ(wineLines[i], linuxLines[i]) << "line " << i;
  }
  EXPECT_EQ(wineLines.back(), "Service started successfully.");
  std::regex winsock("  - Winsock Status: [^\r\n]*");
  bool told = false;
  for (const string& line : wineLines) told = told || std::regex_match(line, winsock);
  EXPECT_TRUE(told) << Visible(start.text);

  // The Event Viewer's rendering through the registered message file shows
  // the report text exactly, for both ids.
  struct Rendered {
    uint32_t id;
    string text;
  };
  const Rendered rendered[] = {
      {kMsgInformation, start.text},
      {kMsgError, "ICMP connection to 192.0.2.2 failed.    Request timed out."},
  };
  for (const Rendered& r : rendered) {
    SCOPED_TRACE(r.id);
    WineOutput shown = Wintest({"render", "Linewarden", std::to_string(r.id), r.text});
    ASSERT_EQ(shown.status, 0) << shown.text;
    size_t nl = shown.text.find('\n');
    ASSERT_NE(nl, string::npos);
    string path = shown.text.substr(0, nl);
    for (char& c : path) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(path, "c:\\windows\\system32\\orvelmsgs.dll");
    EXPECT_EQ(Visible(shown.text.substr(nl + 1)), Visible(r.text));
  }

  // A second install: the fatal error with the platform's own text for the
  // error (Wine's is shorter than Windows', which the Linux build has), and
  // its code as exit code, as on Linux; the parameters stay as they were.
  SetParameter("RefreshDelay", "REG_SZ", "7");
  WineOutput twice = Linewd("install");
  WineOutput linuxTwice = linux.Linewd("install");
  EXPECT_EQ(twice.text, "Attempting to install the Linewarden service...\r\nFatal Error:  " +
                            SystemText(1073) + "\r\n");
  EXPECT_EQ(linuxTwice.text,
            "Attempting to install the Linewarden service...\n"
            "Fatal Error:  The specified service already exists.\r\n\n");
  EXPECT_EQ(twice.status, 1073 & 0xFF);
  EXPECT_EQ(twice.status, linuxTwice.status);
  EXPECT_EQ(RegistryValue(kParameters, "RefreshDelay").data, Hex(string("7\0", 2)));
  EXPECT_EQ(State(), kRunning);

  // Remove: the same text on both; the service and its key go, the event
  // source stays.
  WineOutput removed = Linewd("remove");
  WineOutput linuxRemoved = linux.Linewd("remove");
  EXPECT_EQ(UnixLines(removed.text), kRemovedRunning);
  EXPECT_EQ(UnixLines(removed.text), linuxRemoved.text);
  EXPECT_EQ(removed.status, 0);
  EXPECT_TRUE(WaitFor([&] { return State() == -1; }, 10)) << "the service is still known";
  EXPECT_TRUE(KeyExists(kEventSource));
  EXPECT_EQ(RegistryValue(kEventSource, "TypesSupported").type, 4);

  WineOutput again = Linewd("remove");
  WineOutput linuxAgain = linux.Linewd("remove");
  EXPECT_EQ(again.text, "Attempting to remove the Linewarden service...\r\nFatal Error:  " +
                            SystemText(1060) + "\r\n");
  EXPECT_EQ(linuxAgain.text,
            "Attempting to remove the Linewarden service...\n"
            "Fatal Error:  The specified service does not exist as an installed service.\r\n\n");
  EXPECT_EQ(again.status, 1060 & 0xFF);
  EXPECT_EQ(again.status, linuxAgain.status);
}

// Installed from a folder with a blank, the service is registered in
// double quotes: unquoted, the service manager would take C:\Program for
// the program, and run a C:\Program.exe that someone put there with the
// rest of the path as its arguments. The service runs from its own file,
// the planted one never runs, and "remove" takes the service away again.
TEST_F(WineAdminTest, InstallFromAFolderWithABlankRunsThatFileAndNotAPlantedOne) {
  const string linewd = "C:\\Program Files\\Linewarden\\linewd.exe";
  const string planted = "C:\\Program.exe";
  ASSERT_TRUE(wine_->Copy(kWindowsBuild + "/src/linewd.exe", linewd));
  ASSERT_TRUE(wine_->Copy(kWindowsBuild + "/tests/windows/tools/wintest.exe", planted));

  WineOutput out = wine_->Run({linewd, "install"});
  EXPECT_EQ(UnixLines(out.text), kInstalled);
  EXPECT_EQ(out.status, 0);
  const string quoted = "\"" + linewd + "\"";
  Value image = RegistryValue(kServiceKey, "ImagePath");
  EXPECT_TRUE(image.type == 1 || image.type == 2) << image.type;
  EXPECT_EQ(image.data.substr(0, Hex(quoted).size()), Hex(quoted));
  EXPECT_TRUE(WaitForState(kRunning));
  EXPECT_EQ(wine_->Processes(linewd).size(), 1u) << "the service does not run from " << linewd;
  EXPECT_TRUE(wine_->Processes(planted).empty());

  WineOutput removed = wine_->Run({linewd, "remove"});
  EXPECT_EQ(UnixLines(removed.text), kRemovedRunning);
  EXPECT_EQ(removed.status, 0);
  EXPECT_TRUE(WaitFor([&] { return State() == -1; }, 10)) << "the service is still known";
  EXPECT_TRUE(WaitFor([&] { return wine_->Processes(linewd).empty(); }, 10));
}

// A file on no drive, which Wine names by a \\?\unix\... path, is no image a
// service could be started from: the installer refuses it with the line
// that asks for a CMD.EXE prompt, before it touches the service manager.
TEST_F(WineAdminTest, InstallFromAPathWithoutADriveLetterIsRefused) {
  const string outside = wine_->folder() + "/outside";
  std::error_code ec;
  std::filesystem::create_directories(outside, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::copy_file(kWindowsBuild + "/src/linewd.exe", outside + "/linewd.exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  // Drive Z: maps the whole Unix file system; without it the copy lies on
  // no drive.
  ASSERT_EQ(0, unlink((wine_->folder() + "/prefix/dosdevices/z:").c_str()));

  WineOutput out = wine_->Run({outside + "/linewd.exe", "install"});
  EXPECT_EQ(UnixLines(out.text),
            "Attempting to install the Linewarden service...\n"
            "You must run this program from a CMD.EXE prompt to install it as a service.\n");
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(State(), -1) << "the service was created";
  EXPECT_EQ(RegistryValue(kServiceKey, "ImagePath").type, -1);
}

// The installer of `make msi`, run as an administrator runs it on a fresh
// installation: msiexec puts the programs into C:\Program Files\Linewarden
// and the message file into the system folder, and linewd's own installer
// registers and starts the service from there (the path has a blank, so
// the quoted path is registered); msiexec /x takes the service and the
// programs away and leaves the event source with its message file, as
// "remove" leaves the source.
class WineInstallerTest : public WineAdminTest {
 protected:
  void SetUp() override {
    LW_SKIP_UNLESS(lwtest::WhyNoWindowsBuild(kMsi, "make msi"));
    ASSERT_NO_FATAL_FAILURE(MakePrefix());
    if (IsSkipped()) return;
    ASSERT_TRUE(wine_->Copy(kMsi, "C:\\Linewarden.msi"));
    linewd_ = kInstalledLinewd;
    lwsend_ = kInstalledLwsend;
  }
  WineOutput Msiexec(const string& action) {
    return wine_->Run({"msiexec", action, "C:\\Linewarden.msi", "/qn"});
  }
  static string Contents(const string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  const string kMsi = kWindowsBuild + "/Linewarden.msi";
  const string kInstalledLinewd = "C:\\Program Files\\Linewarden\\linewd.exe";
  const string kInstalledLwsend = "C:\\Program Files\\Linewarden\\lwsend.exe";
  const string kInstalledMessageFile = "C:\\windows\\system32\\OrvelMsgs.dll";
};

TEST_F(WineInstallerTest, InstallRunsTheServiceAndUninstallRemovesIt) {
  WineOutput installed = Msiexec("/i");
  ASSERT_EQ(installed.status, 0) << installed.text;

  // The files, byte for byte those of the build.
  const std::pair<string, string> files[] = {
      {"/src/linewd.exe", kInstalledLinewd},
      {"/tools/lwsend/lwsend.exe", kInstalledLwsend},
      {"/res/OrvelMsgs.dll", kInstalledMessageFile},
  };
  for (const auto& f : files) {
    string built = Contents(kWindowsBuild + f.first);
    ASSERT_FALSE(built.empty()) << f.first;
    EXPECT_TRUE(Contents(wine_->DriveC(f.second)) == built) << f.second << " is not " << f.first;
  }

  // The service runs from the installed file, as Wine's sc shows it.
  ASSERT_TRUE(WaitForState(kRunning)) << "the service did not reach the running state";
  WineOutput query = wine_->Run({"sc", "query", "Linewarden"});
  EXPECT_EQ(query.status, 0);
  EXPECT_TRUE(std::regex_search(query.text, std::regex("STATE +: 4 +RUNNING"))) << query.text;
  EXPECT_EQ(wine_->Processes(kInstalledLinewd).size(), 1u);

  // The registry as "install" writes it, and the quoted image path.
  for (const Expected& e : kInstalledValues) {
    SCOPED_TRACE(string(e.key) + "\\" + e.name);
    EXPECT_TRUE(HeldByWine(e, RegistryValue(e.key, e.name)));
  }
  const string quoted = "\"" + kInstalledLinewd + "\"";
  Value image = RegistryValue(kServiceKey, "ImagePath");
  EXPECT_EQ(image.data.substr(0, Hex(quoted).size()), Hex(quoted));

  // The running service answers "REFRESH", sent with the installed lwsend,
  // with an event for the host it then reads: a success where the process
  // has an ICMP socket, the probe's failure where not.
  ASSERT_EQ(WaitForEvents(0, 1).size(), 1u) << "the start event";
  SetParameter("Hosts", "REG_MULTI_SZ", "127.0.0.1");
  Send("REFRESH");
  std::vector<WineEvent> answer = WaitForEvents(1, 1);
  ASSERT_EQ(answer.size(), 1u) << "no event after REFRESH";
  EXPECT_EQ(answer[0].text.rfind("ICMP connection to 127.0.0.1 ", 0), 0u) << Visible(answer[0].text);

  // Uninstalled: the service stopped and deleted, the programs and their
  // folder gone; the event source and its message file stay.
  WineOutput removed = Msiexec("/x");
  ASSERT_EQ(removed.status, 0) << removed.text;
  EXPECT_TRUE(WaitFor([&] { return State() == -1; }, 10)) << "the service is still known";
  EXPECT_NE(wine_->Run({"sc", "query", "Linewarden"}).status, 0);
  EXPECT_TRUE(WaitFor([&] { return wine_->Processes(kInstalledLinewd).empty(); }, 10));
  for (const string& gone :
       {kInstalledLinewd, kInstalledLwsend, string("C:\\Program Files\\Linewarden")}) {
    EXPECT_FALSE(std::filesystem::exists(wine_->DriveC(gone))) << gone;
  }
  EXPECT_FALSE(KeyExists(kServiceKey));
  for (const Expected& e : kInstalledValues) {
    if (string(e.key) != kEventSource) continue;
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(HeldByWine(e, RegistryValue(e.key, e.name)));
  }
  EXPECT_TRUE(std::filesystem::exists(wine_->DriveC(kInstalledMessageFile)));
}

// A service installed by hand (or by an installer of another version) is
// not taken over: the installer refuses before it changes anything, and
// that service runs on from its own file with its own parameters.
TEST_F(WineInstallerTest, RefusesAServiceInstalledByHand) {
  ASSERT_TRUE(wine_->Copy(kWindowsBuild + "/src/linewd.exe", kLinewd));
  WineOutput byHand = wine_->Run({kLinewd, "install"});
  ASSERT_EQ(UnixLines(byHand.text), kInstalled);
  SetParameter("RefreshDelay", "REG_SZ", "7");

  ASSERT_TRUE(WaitForState(kRunning)) << "the service did not reach the running state";

  WineOutput refused = Msiexec("/i");
  EXPECT_EQ(refused.status, 1603 & 0xFF) << refused.text;  // ERROR_INSTALL_FAILURE
  EXPECT_EQ(refused.text, "") << "the installer ran linewd";
  EXPECT_FALSE(std::filesystem::exists(wine_->DriveC("C:\\Program Files\\Linewarden")));
  EXPECT_EQ(State(), kRunning);
  EXPECT_EQ(RegistryValue(kServiceKey, "ImagePath").data.substr(0, Hex(kLinewd).size()),
            Hex(kLinewd));
  EXPECT_EQ(RegistryValue(kParameters, "RefreshDelay").data, Hex(string("7\0", 2)));
}

::testing::AssertionResult IsSuccessEvent(const WineEvent& e, const string& connection) {
  std::regex sentence(std::regex_replace(connection, std::regex("[.()]"), "\\$&") +
                      " successful\\.  Round-trip time was (less than 5|[0-9]+) ms\\.");
  if (e.type != 4 || e.id != kMsgInformation || e.truncated ||
      !std::regex_match(e.text, sentence)) {
    return ::testing::AssertionFailure() << "type " << e.type << ", id " << e.id << ", text \""
                                         << Visible(e.text) << "\"";
  }
  return ::testing::AssertionSuccess();
}

// The tests whose service must get echoes: under Wine too the probe opens
// the Linux ICMP sockets, so without one they skip, before a prefix is made
// for them.
class WineEchoTest : public WineAdminTest {
 protected:
  void SetUp() override {
    LW_SKIP_UNLESS(lwtest::WhyNoIcmpSocket());
    WineAdminTest::SetUp();
  }
};

TEST_F(WineEchoTest, CommandsPauseContinueStop) {
  lwtest::WitnessWatchdog witness(LW_LINUX_LINEWD);
  ASSERT_TRUE(witness.ok()) << witness.why();
  Install();
  size_t mark = WaitForEvents(0, 1).size();
  ASSERT_EQ(mark, 1u) << "the start event";

  // reg.exe writes the host list; "REFRESH" loads it and starts a sweep.
  SetParameter("Hosts", "REG_MULTI_SZ", "127.0.0.1\\0localhost");
  Send("REFRESH");
  std::vector<WineEvent> first = WaitForEvents(mark, 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(IsSuccessEvent(first[0], "ICMP connection to 127.0.0.1"));
  EXPECT_TRUE(IsSuccessEvent(first[1], "ICMP connection to 127.0.0.1 (localhost)"));
  mark += 2;

  // "RESET" silences an alarm that is not sounding and starts a sweep
  // within a second that finds both hosts as before: nothing to report. The
  // witness's reloads after it show that sweep's time gone.
  Send("RESET");
  ASSERT_TRUE(witness.Reloads(3));
  EXPECT_EQ(wine_->Events().size(), mark);
  EXPECT_EQ(State(), kRunning);

  // Paused, the workers neither read the mailslot nor probe; the "REFRESH"
  // waits in the mailslot until the service goes on.
  ASSERT_TRUE(Control(2));
  ASSERT_TRUE(WaitForState(kPaused, 10));
  Send("REFRESH");
  ASSERT_TRUE(witness.Reloads(3));
  EXPECT_EQ(wine_->Events().size(), mark) << "events were written while the service was paused";
  ASSERT_TRUE(Control(4));  // interrogate
  EXPECT_EQ(State(), kPaused);

  ASSERT_TRUE(Control(3));
  ASSERT_TRUE(WaitForState(kRunning, 10));
  std::vector<WineEvent> again = WaitForEvents(mark, 2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(IsSuccessEvent(again[0], "ICMP connection to 127.0.0.1"));
  EXPECT_TRUE(IsSuccessEvent(again[1], "ICMP connection to 127.0.0.1 (localhost)"));

  ASSERT_TRUE(Control(1));
  ASSERT_TRUE(WaitForState(kStopped, 10));
  WineOutput status = Wintest({"state", "Linewarden"});
  EXPECT_NE(status.text.find(" EXIT 0 "), string::npos) << status.text;

  WineOutput removed = Linewd("remove");
  EXPECT_EQ(UnixLines(removed.text), kRemovedStopped);
  EXPECT_EQ(removed.status, 0);
}

TEST_F(WineAdminTest, KilledServiceStartsAgain) {
  Install();
  size_t mark = WaitForEvents(0, 1).size();
  ASSERT_EQ(mark, 1u) << "the start event";
  std::vector<int> pids = wine_->Processes(kLinewd);
  ASSERT_EQ(pids.size(), 1u) << "one service process";
  ASSERT_EQ(kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return wine_->Processes(kLinewd).empty(); }, 10));
  // Windows, and the Linux layer, report a service whose process died as
  // stopped. Wine's service manager does not watch the process: it goes on
  // reporting the last status the service sent (running), and takes a start
  // all the same. Only the restart is common ground.
  int state = State();
  EXPECT_TRUE(state == kStopped || state == kRunning) << state;

  // Wine's own sc.exe starts it again, on a fresh mailslot.
  WineOutput started = wine_->Run({"sc", "start", "Linewarden"});
  EXPECT_EQ(started.status, 0) << started.text;
  ASSERT_TRUE(WaitForState(kRunning));
  std::vector<WineEvent> events = WaitForEvents(mark, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, kMsgInformation);
  EXPECT_NE(events[0].text.find("Service started successfully."), string::npos)
      << Visible(events[0].text);
  std::vector<int> again = wine_->Processes(kLinewd);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], pids[0]);
  // The new process holds the mailslot: the killed one left no name behind.
  Send("RESET");

  WineOutput removed = Linewd("remove");
  EXPECT_EQ(UnixLines(removed.text), kRemovedRunning);
}

// A session started afresh with the service installed and a host to probe,
// as a machine boots: the automatic start runs the first sweep at once,
// before Wine's ICMP device may be there, when IcmpCreateFile gives the
// invalid handle (a send or close on it faults in Wine's iphlpapi, and the
// service manager would show a dead service as running). The service
// writes its start event and its probe's event, Wine reports no fault, and
// "remove" stops and deletes it.
TEST_F(WineAdminTest, ANewSessionStartsTheServiceWhichProbesWithoutAFault) {
  Install();
  ASSERT_EQ(WaitForEvents(0, 1).size(), 1u) << "the start event";
  SetParameter("Hosts", "REG_MULTI_SZ", "127.0.0.1");
  const size_t before = wine_->Events().size();
  const size_t traced = wine_->Trace().size();

  ASSERT_TRUE(wine_->StartNewSession()) << wine_->error();
  std::vector<WineEvent> events = WaitForEvents(before, 2, 60);
  ASSERT_EQ(events.size(), 2u) << "the new session's start event and the probe's";
  EXPECT_EQ(events[0].type, 4u) << Visible(events[0].text);  // information: the start
  EXPECT_EQ(events[1].text.rfind("ICMP connection to 127.0.0.1 ", 0), 0u) << Visible(events[1].text);
  ASSERT_TRUE(WaitForState(kRunning));
  const string session = wine_->Trace().substr(traced);
  for (const char* fault : {"Unhandled", "page fault", "err:seh"}) {
    EXPECT_EQ(session.find(fault), string::npos) << "Wine reported a fault:\n" << session;
  }

  WineOutput removed = Linewd("remove");
  EXPECT_EQ(UnixLines(removed.text), kRemovedRunning);
  EXPECT_EQ(removed.status, 0);
}

// Two namespaces joined by a veth pair: the whole Wine installation, and so
// the service, runs in the first and watches 192.0.2.2 in the second, where
// a firewall rule that drops echo requests makes the outage and its removal
// the restoration.
class WineOutageTest : public WineAdminTest {
 protected:
  void SetUp() override {
    LW_SKIP_UNLESS(lwtest::WhyNoNamespaces());
    string id = std::to_string(getpid());
    watcher_ = "lwwin-w" + id;
    target_ = "lwwin-t" + id;
    ASSERT_NO_FATAL_FAILURE(
        lwtest::AddNamespacePair(watcher_, target_, "lw8w" + id, "lw8t" + id));
    runner_ = "ip netns exec " + watcher_ + " ";
    WineAdminTest::SetUp();
  }

  void TearDown() override {
    WineAdminTest::TearDown();
    if (watcher_.empty()) return;
    lwtest::DeleteNamespacePair(watcher_, target_);
  }

  void Firewall(const string& rules) { lwtest::NamespaceFirewall(target_, rules); }

  string watcher_;
  string target_;
};

TEST_F(WineOutageTest, OutageAndRestorationInANetworkNamespace) {
  Install();
  size_t mark = WaitForEvents(0, 1).size();
  ASSERT_EQ(mark, 1u) << "the start event";
  SetParameter("RefreshDelay", "REG_SZ", "1");
  SetParameter("ICMPTimeOut", "REG_SZ", "200");
  SetParameter("Hosts", "REG_MULTI_SZ", "192.0.2.2");
  Send("REFRESH");
  std::vector<WineEvent> first = WaitForEvents(mark, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(IsSuccessEvent(first[0], "ICMP connection to 192.0.2.2"));
  mark += 1;

  auto down_at = std::chrono::steady_clock::now();
  Firewall(
      "add table inet lwwin; "
      "add chain inet lwwin input { type filter hook input priority 0; policy accept; }; "
      "add rule inet lwwin input icmp type echo-request counter drop");
  std::vector<WineEvent> down = WaitForEvents(mark, 1);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].type, 1u);
  EXPECT_EQ(down[0].id, kMsgError);
  EXPECT_FALSE(down[0].truncated);
  // The sentence of a timed-out echo, as the Linux build writes it.
  EXPECT_EQ(down[0].text, "ICMP connection to 192.0.2.2 failed.    Request timed out.");
  mark += 1;

  // The outage spans three more sweeps, each of which has ended once the
  // next one's request is dropped; what they report would come before the
  // restoration, which must be the one event after the outage's.
  ASSERT_TRUE(lwtest::WaitFor(
      [&] { return lwtest::FirewallPackets(target_, "inet lwwin input") >= 4; }));
  Firewall("delete table inet lwwin");

  std::vector<WineEvent> up = WaitForEvents(mark, 1);
  ASSERT_EQ(up.size(), 1u);
  auto up_at = std::chrono::steady_clock::now();
  EXPECT_EQ(up[0].type, 4u);
  EXPECT_EQ(up[0].id, kMsgInformation);
  EXPECT_FALSE(up[0].truncated);
  std::smatch m;
  std::regex restored(
      "Connection restored after previous failure\\.  The connection was down for (.+)\\.\r\n\r\n"
      "ICMP connection to 192\\.0\\.2\\.2 successful\\.  Round-trip time was "
      "(less than 5|[0-9]+) ms\\.");
  ASSERT_TRUE(std::regex_match(up[0].text, m, restored)) << Visible(up[0].text);
  std::regex duration("((1 hour|[0-9]+ hours), )?((1 minute|[0-9]+ minutes), )?"
                      "(1 second|[0-9]+ seconds)");
  string told = m[1];
  EXPECT_TRUE(std::regex_match(told, duration)) << told;
  // The trace carries no times: the outage lies within the time from the
  // rule's coming to the restoration's being seen, give or take a second.
  long long window = std::chrono::duration_cast<std::chrono::seconds>(up_at - down_at).count();
  EXPECT_GE(DurationSeconds(told), 3);
  EXPECT_LE(DurationSeconds(told), window + 1) << told;

  WineOutput removed = Linewd("remove");
  EXPECT_EQ(UnixLines(removed.text), kRemovedRunning);
}

}  // namespace
