// The built linewd and linewdctl, driven the way an administrator drives
// them: install, the registry and the event log as they are stored, the
// mailslot commands, pause, continue, interrogate, stop, remove, and a
// service process that dies. Every test runs on a machine root of its own
// and probes loopback only; the outage test, under root, builds two network
// namespaces of its own and removes them again.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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
#include "support/linewdctl.h"
#include "support/log_hold.h"
#include "support/net_pair.h"
#include "support/process_files.h"
#include "support/run_program.h"
#include "support/service_processes.h"
#include "support/skip.h"
#include "support/small_tmpfs.h"
#include "support/temp_root.h"
#include "support/wait_for.h"
#include "support/witness_watchdog.h"

namespace {

namespace fs = std::filesystem;
using lwtest::DurationSeconds;
using std::string;

const char kParameters[] =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters";
const char kServiceKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Linewarden";
const char kEventSource[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Linewarden";

// The six default parameters and the event source's two values, as the
// installer stores them: each REG_SZ parameter without its NUL, the message
// file with it.
struct Expected {
  const char* key;
  const char* name;
  int type;
  string data;
};
const char kMessageFile[] = "%SystemRoot%\\System32\\OrvelMsgs.dll";
const Expected kWritten[] = {
    {kParameters, "RefreshDelay", 1, "120"},
    {kParameters, "ICMPTimeOut", 1, "1200"},
    {kParameters, "Alarm", 1, "True"},
    {kParameters, "ManualReset", 1, "False"},
    {kParameters, "LogSuccessMsgs", 1, "True"},
    {kParameters, "Hosts", 7, string("\0\0", 2)},
    {kEventSource, "EventMessageFile", 2, string(kMessageFile, sizeof kMessageFile)},
    {kEventSource, "TypesSupported", 4, string("\x07\0\0\0", 4)},
};

using lwtest::kInstalled;
using lwtest::kInstalledTwice;
using lwtest::kRemovedRunning;
using lwtest::kRemovedStopped;
using lwtest::kRemovedTwice;

const uint32_t kMsgInformation = 0x000203E8u;
const uint32_t kMsgError = 0xC00203EAu;

// Exit codes as the shell sees them: the low eight bits of the Win32 code.
const int kExitServiceExists = 1073 & 0xFF;
const int kExitNoSuchService = 1060 & 0xFF;

const int kStopped = 1;
const int kRunning = 4;
const int kPaused = 7;

string Bytes(const char* data, size_t n) { return string(data, n); }

using lwtest::WaitFor;

struct Value {
  int type = -1;
  string data;
  bool operator==(const Value& o) const { return type == o.type && data == o.data; }
};

struct Event {
  long long record;
  string source;
  int type;
  uint32_t id;
  long long time;
  string strings;
  int numStrings;
};

struct Output {
  string text;
  int status;
};

class AdminTest : public lwtest::RootTest {
 protected:
  // While it lives, LINEWARDEN_ROOT names another machine root than the
  // test's; when it goes, on every way out of the test, the services that
  // run there are ended by process id and the test's own root is named
  // again. Declared after what holds that root, it goes first.
  class OtherRoot {
   public:
    OtherRoot(const string& other, const string& own) : other_(other), own_(own) {
      setenv("LINEWARDEN_ROOT", other_.c_str(), 1);
    }
    ~OtherRoot() {
      for (pid_t pid : lwtest::ServicePids(other_, LW_LINEWD)) kill(pid, SIGKILL);
      setenv("LINEWARDEN_ROOT", own_.c_str(), 1);
    }
    OtherRoot(const OtherRoot&) = delete;
    OtherRoot& operator=(const OtherRoot&) = delete;

   private:
    string other_;
    string own_;
  };

  void TearDown() override {
    // A test that failed halfway may leave its service running: end it by
    // its process id, never by its name.
    for (pid_t pid : ServicePids()) kill(pid, SIGKILL);
    for (const string& copy : copies_) {
      for (pid_t pid : ServicePids(copy)) kill(pid, SIGKILL);
    }
  }

  // Commands run in the namespace that `prefix_` names, if any.
  Output Run(const string& commandLine) {
    int status = -1;
    string text = lwtest::RunCommand(prefix_ + commandLine + " 2>/dev/null", &status);
    return Output{text, status};
  }
  Output Linewd(const string& word) { return Run(lwtest::ShellQuote(LW_LINEWD) + " " + word); }
  Output Ctl(const string& arguments) { return Run(lwtest::LinewdctlCommand(arguments)); }

  void SetValue(const string& key, const string& name, const string& type,
                const std::vector<string>& data) {
    string line = "reg add " + lwtest::ShellQuote(key) + " " + name + " " + type;
    for (const string& d : data) line += " " + lwtest::ShellQuote(d);
    Output out = Ctl(line + " /f");
    ASSERT_EQ(out.status, 0) << out.text;
  }
  void SetParameter(const string& name, const string& type, const std::vector<string>& data) {
    SetValue(kParameters, name, type, data);
  }

  void Send(const string& text) {
    Output out = Ctl("send " + lwtest::ShellQuote(text));
    ASSERT_EQ(out.status, 0) << out.text;
  }

  // The state number of `sc query`, or -1 when the service is not there.
  int State() {
    Output out = Ctl("sc query Linewarden");
    std::smatch m;
    static const std::regex state("STATE\\s*:\\s*([0-9]+)");
    if (out.status != 0 || !std::regex_search(out.text, m, state)) return -1;
    return std::stoi(m[1]);
  }

  bool WaitForState(int state, int seconds = 30) {
    return WaitFor([&] { return State() == state; }, seconds);
  }

  // "install" succeeds and writes the defaults and the event source.
  void ExpectInstalledWithTheDefaults() {
    Output out = Linewd("install");
    EXPECT_EQ(out.text, kInstalled);
    EXPECT_EQ(out.status, 0);
    for (const Expected& w : kWritten) {
      Value v = RegistryValue(w.key, w.name);
      EXPECT_EQ(v.type, w.type) << w.name;
      EXPECT_EQ(v.data, w.data) << w.name;
    }
  }

  void Install() {
    Output out = Linewd("install");
    ASSERT_EQ(out.text, kInstalled);
    ASSERT_EQ(out.status, 0);
    ASSERT_TRUE(WaitForState(kRunning)) << "the service did not reach the running state";
  }

  // The machine root that the commands act on: the test's, or the one an
  // OtherRoot names while it lives.
  string Root() const {
    const char* named = getenv("LINEWARDEN_ROOT");
    return named != nullptr ? named : root.path();
  }

  sqlite3* Open(const char* file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((Root() + "/" + file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file;
      sqlite3_close(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
  }

  // Every value of the registry, by key and name, as stored.
  std::map<std::pair<string, string>, Value> RegistryValues() {
    std::map<std::pair<string, string>, Value> values;
    sqlite3* db = Open("registry.db");
    if (db == nullptr) return values;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, name, type, data FROM value", -1, &st, nullptr);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      Value v;
      v.type = sqlite3_column_int(st, 2);
      v.data = Bytes(static_cast<const char*>(sqlite3_column_blob(st, 3)),
                     static_cast<size_t>(sqlite3_column_bytes(st, 3)));
      values[{reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
              reinterpret_cast<const char*>(sqlite3_column_text(st, 1))}] = v;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return values;
  }

  // One value, or type -1 when it is not there. Key and name compare
  // without regard to case, as the registry does.
  Value RegistryValue(const string& key, const string& name) {
    Value v;
    sqlite3* db = Open("registry.db");
    if (db == nullptr) return v;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT type, data FROM value WHERE key = ?1 AND name = ?2", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      v.type = sqlite3_column_int(st, 0);
      v.data = Bytes(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                     static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  }

  // The number of keys at or below the path.
  int KeysAtOrBelow(const string& path) {
    sqlite3* db = Open("registry.db");
    if (db == nullptr) return -1;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT count(*) FROM key WHERE path = ?1 OR "
                       "lower(substr(path, 1, length(?1) + 1)) = lower(?1 || '\\')",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  // The events after record `after`, in the order written.
  std::vector<Event> Events(long long after = 0) {
    std::vector<Event> events;
    if (!fs::exists(Root() + "/eventlog.db")) return events;
    sqlite3* db = Open("eventlog.db");
    if (db == nullptr) return events;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT record, source, type, event_id, time_generated, strings, "
                       "num_strings FROM event WHERE log = 'Application' AND record > ?1 "
                       "ORDER BY record",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, after);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      Event e;
      e.record = sqlite3_column_int64(st, 0);
      e.source = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      e.type = sqlite3_column_int(st, 2);
      e.id = static_cast<uint32_t>(sqlite3_column_int64(st, 3));
      e.time = sqlite3_column_int64(st, 4);
      e.strings = Bytes(static_cast<const char*>(sqlite3_column_blob(st, 5)),
                        static_cast<size_t>(sqlite3_column_bytes(st, 5)));
      e.numStrings = sqlite3_column_int(st, 6);
      events.push_back(e);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return events;
  }

  long long LastRecord() {
    std::vector<Event> all = Events();
    return all.empty() ? 0 : all.back().record;
  }

  // Waits until `count` events have come after record `after`.
  std::vector<Event> WaitForEvents(long long after, size_t count, int seconds = 30) {
    std::vector<Event> events;
    WaitFor(
        [&] {
          events = Events(after);
          return events.size() >= count;
        },
        seconds);
    return events;
  }

  // The processes of the service that runs on this test's machine root: the
  // processes of `executable` (the built linewd unless told) that hold a
  // file of the root open.
  std::vector<pid_t> ServicePids(const string& executable = LW_LINEWD) {
    return lwtest::ServicePids(root.path(), executable);
  }

  string prefix_;
  std::vector<string> copies_;  // copies of linewd that a test installs from
};

// The text as a regular expression that matches it and nothing else.
string Escape(const string& text) {
  static const std::regex special("[.^$|()\\[\\]{}*+?\\\\]");
  return std::regex_replace(text, special, "\\$&");
}

string LinesOf(const string& text) {
  string out;
  for (char c : text) out += c == '\r' ? string("\\r") : string(1, c);
  return out;
}

// One insertion string, NUL-terminated, as the event log stores it.
string Insertion(const string& text) { return text + string(1, '\0'); }

string Success(const string& connection) {
  return connection + " successful.  Round-trip time was less than 5 ms.";
}

// The round-trip time of a loopback echo is below 5 ms unless the machine
// is badly loaded; the sentence's number is the only part let loose here.
::testing::AssertionResult IsSuccessEvent(const Event& e, const string& connection) {
  std::regex sentence(Escape(connection) +
                      " successful\\.  Round-trip time was (less than 5|[0-9]+) ms\\.");
  string text = e.strings.substr(0, e.strings.size() ? e.strings.size() - 1 : 0);
  if (e.type != 4 || e.id != kMsgInformation || e.source != "Linewarden" || e.numStrings != 1 ||
      e.strings.empty() || e.strings.back() != '\0' || !std::regex_match(text, sentence)) {
    return ::testing::AssertionFailure()
           << "type " << e.type << ", id " << e.id << ", source " << e.source << ", text \""
           << e.strings << "\"; expected \"" << Success(connection) << "\"";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(AdminTest, InstallWritesTheDefaultsTheEventSourceAndStartsTheService) {
  ExpectInstalledWithTheDefaults();

  // The service's own key: the path of the very file that ran "install",
  // started at boot, after the network stack.
  string image = "Z:" + fs::canonical(LW_LINEWD).string();
  for (char& c : image) c = c == '/' ? '\\' : c;
  Value imagePath = RegistryValue(kServiceKey, "ImagePath");
  EXPECT_EQ(imagePath.type, 2);
  EXPECT_EQ(imagePath.data.substr(0, imagePath.data.find('\0')), image);
  EXPECT_EQ(RegistryValue(kServiceKey, "Start").data, string("\x02\0\0\0", 4));
  EXPECT_EQ(RegistryValue(kServiceKey, "Type").data, string("\x10\0\0\0", 4));
  EXPECT_EQ(RegistryValue(kServiceKey, "ErrorControl").data, string("\x01\0\0\0", 4));
  Value depends = RegistryValue(kServiceKey, "DependOnService");
  EXPECT_EQ(depends.type, 7);
  EXPECT_EQ(depends.data, string("Tcpip\0\0", 7));

  ASSERT_TRUE(WaitForState(kRunning));
  std::vector<Event> events = WaitForEvents(0, 1);
  ASSERT_EQ(events.size(), 1u);
  const Event& start = events[0];
  EXPECT_EQ(start.source, "Linewarden");
  EXPECT_EQ(start.type, 4);
  EXPECT_EQ(start.id, kMsgInformation);
  EXPECT_EQ(start.numStrings, 1);

  // The banner is the version text's three lines; the Winsock lines tell
  // what the platform's sockets say of themselves.
  Output version = Linewd("version");
  std::vector<string> banner;
  for (size_t at = 0, nl; (nl = version.text.find('\n', at)) != string::npos; at = nl + 1) {
    banner.push_back(version.text.substr(at, nl - at));
  }
  ASSERT_GE(banner.size(), 3u);
  std::regex startText(
      Escape(banner[0]) + "\r\n" + Escape(banner[2]) + "\r\n" + Escape(banner[1]) +
      "\r\n\r\n  - [^\r\n]+\r\n  - Winsock Status: [^\r\n]*\r\n"
      "  - Max Sockets: [0-9]+  MaxUdpDg: [0-9]+\r\n\r\nService started successfully\\.");
  ASSERT_FALSE(start.strings.empty());
  EXPECT_EQ(start.strings.back(), '\0');
  EXPECT_TRUE(std::regex_match(start.strings.substr(0, start.strings.size() - 1), startText))
      << LinesOf(start.strings);

  ASSERT_EQ(Linewd("remove").text, kRemovedRunning);
}

// An event source and a parameter key left from an earlier installation
// (the remover keeps the one; an administrator may have kept the other) are
// opened and all their values written over with the installer's; a value
// of the administrator's own that the installer does not write stays.
TEST_F(AdminTest, InstallOverLeftKeysWritesEveryValueAgain) {
  const struct {
    const char* key;
    const char* name;
    const char* type;
    std::vector<string> data;
  } left[] = {
      {kParameters, "RefreshDelay", "REG_SZ", {"7"}},
      {kParameters, "ICMPTimeOut", "REG_DWORD", {"50"}},
      {kParameters, "Alarm", "REG_SZ", {"No"}},
      {kParameters, "ManualReset", "REG_SZ", {"Yes"}},
      {kParameters, "LogSuccessMsgs", "REG_SZ", {"0"}},
      {kParameters, "Hosts", "REG_MULTI_SZ", {"127.0.0.1", "localhost"}},
      {kParameters, "Note", "REG_SZ", {"kept"}},
      {kEventSource, "EventMessageFile", "REG_SZ", {"C:\\old\\msgs.dll"}},
      {kEventSource, "TypesSupported", "REG_DWORD", {"1"}},
  };
  for (const auto& l : left) {
    SetValue(l.key, l.name, l.type, l.data);
    if (HasFatalFailure()) return;
  }

  ExpectInstalledWithTheDefaults();
  EXPECT_EQ(RegistryValue(kParameters, "Note").data, string("kept\0", 5));

  ASSERT_TRUE(WaitForState(kRunning));
  ASSERT_EQ(Linewd("remove").text, kRemovedRunning);
}

// The image path is kept in 255 characters: an executable whose full path
// fits is installed under that very path; one a character longer is
// refused with the system's text before the service manager is asked, as a
// cut path would name another file.
TEST_F(AdminTest, ImagePathOfUpTo255CharactersInstallsALongerOneIsRefused) {
  const int kFileNameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
  for (size_t length : {size_t{255}, size_t{256}}) {
    // "Z:" and the Linux path: a folder of its own below the root, padded
    // so that the copy's path has the length wanted.
    string folder = fs::canonical(root.path()).string() + "/p" + std::to_string(length);
    const string file = "/linewd";
    size_t pad = length - 2 - folder.size() - 1 - file.size();
    ASSERT_TRUE(pad > 0 && pad < 256) << "a temporary folder too deep: " << folder;
    folder += "/" + string(pad, 'x');
    fs::create_directories(folder);
    const string copy = folder + file;
    fs::copy_file(LW_LINEWD, copy);
    string image = "Z:" + copy;
    for (char& c : image) c = c == '/' ? '\\' : c;
    ASSERT_EQ(image.size(), length);

    Output out = Run(lwtest::ShellQuote(copy) + " install");
    if (length <= 255) {
      EXPECT_EQ(out.text, kInstalled) << length;
      EXPECT_EQ(out.status, 0) << length;
      Value imagePath = RegistryValue(kServiceKey, "ImagePath");
      EXPECT_EQ(imagePath.data.substr(0, imagePath.data.find('\0')), image);
      EXPECT_TRUE(WaitForState(kRunning)) << length;
      EXPECT_EQ(Run(lwtest::ShellQuote(copy) + " remove").text, kRemovedRunning) << length;
    } else {
      EXPECT_EQ(out.text,
                "Attempting to install the Linewarden service...\n"
                "Fatal Error:  The filename or extension is too long.\r\n\n");
      EXPECT_EQ(out.status, kFileNameTooLong);
      EXPECT_EQ(State(), -1);
      EXPECT_EQ(KeysAtOrBelow(kServiceKey), 0);
    }
  }
}

// An image path with a blank is registered in double quotes, as the
// service manager would otherwise take the part before the first blank for
// the program and the rest for its arguments; a path without one is
// registered as it stands. Either way the service runs from that very file
// and goes again with "remove".
TEST_F(AdminTest, ImagePathWithABlankIsRegisteredInDoubleQuotes) {
  const struct {
    const char* folder;
    bool quoted;
  } cases[] = {
      {"Program Files/Linewarden", true},
      {"two  blanks/and one", true},
      {"Programs/Linewarden", false},
  };
  const string base = fs::canonical(root.path()).string();
  ASSERT_EQ(base.find(' '), string::npos) << "a machine root with a blank: " << base;
  for (const auto& c : cases) {
    const string copy = base + "/" + c.folder + "/linewd";
    fs::create_directories(base + "/" + c.folder);
    fs::copy_file(LW_LINEWD, copy);
    copies_.push_back(copy);
    string image = "Z:" + copy;
    for (char& ch : image) ch = ch == '/' ? '\\' : ch;
    const string registered = c.quoted ? "\"" + image + "\"" : image;

    Output out = Run(lwtest::ShellQuote(copy) + " install");
    EXPECT_EQ(out.text, kInstalled) << c.folder;
    EXPECT_EQ(out.status, 0) << c.folder;
    Value imagePath = RegistryValue(kServiceKey, "ImagePath");
    EXPECT_EQ(imagePath.type, 2) << c.folder;
    EXPECT_EQ(imagePath.data, registered + string(1, '\0')) << c.folder;
    EXPECT_TRUE(WaitForState(kRunning)) << c.folder;
    EXPECT_EQ(ServicePids(copy).size(), 1u) << "no service process runs " << copy;
    EXPECT_TRUE(ServicePids().empty()) << c.folder << ": the built linewd runs instead";

    EXPECT_EQ(Run(lwtest::ShellQuote(copy) + " remove").text, kRemovedRunning) << c.folder;
    EXPECT_TRUE(WaitFor([&] { return ServicePids(copy).empty(); }, 10))
        << c.folder << ": the service process outlived its removal";
    EXPECT_EQ(State(), -1) << c.folder;
    EXPECT_EQ(KeysAtOrBelow(kServiceKey), 0) << c.folder;
  }
}

// A folder whose name holds a backslash or a double quote has no drive
// form that names the same file again: Z:\...\a\b\linewd would start
// .../a/b/linewd, and "Z:\...\x"y z\linewd" the file .../x. The install
// stops at the image path, before the service manager is asked, and no file
// planted where those readings point ever runs.
TEST_F(AdminTest, InstallFromAPathWithABackslashOrAQuoteIsRefused) {
  const string base = fs::canonical(root.path()).string();
  const struct {
    const char* folder;
    const char* planted;  // where the drive form would lead, below the root
  } cases[] = {
      {"a\\b", "a/b/linewd"},
      {"x\"y z", "x"},
  };
  for (const auto& c : cases) {
    const string copy = base + "/" + c.folder + "/linewd";
    fs::create_directories(base + "/" + c.folder);
    fs::copy_file(LW_LINEWD, copy);
    copies_.push_back(copy);
    const string planted = base + "/" + c.planted;
    fs::create_directories(fs::path(planted).parent_path());
    const string marker = base + "/planted-ran";
    {
      std::ofstream script(planted);
      script << "#!/bin/sh\ntouch " << lwtest::ShellQuote(marker) << "\n";
    }
    fs::permissions(planted, fs::perms::owner_all);

    Output out = Run(lwtest::ShellQuote(copy) + " install");
    EXPECT_EQ(out.text,
              "Attempting to install the Linewarden service...\n"
              "Fatal Error:  The filename, directory name, or volume label syntax is "
              "incorrect.\r\n\n")
        << c.folder;
    EXPECT_EQ(out.status, 123) << c.folder;  // ERROR_INVALID_NAME
    if (fs::exists(root / "registry.db")) {
      EXPECT_EQ(KeysAtOrBelow(kServiceKey), 0) << c.folder;
    }
    EXPECT_EQ(Ctl("sc boot").status, 0) << c.folder;
    EXPECT_EQ(State(), -1) << c.folder;
    EXPECT_FALSE(fs::exists(marker)) << c.folder << ": the planted file ran";
    EXPECT_TRUE(ServicePids(copy).empty()) << c.folder;
  }
}

TEST_F(AdminTest, SecondInstallEndsWithTheFatalErrorAndKeepsEveryValue) {
  Install();
  SetParameter("RefreshDelay", "REG_SZ", {"7"});
  SetParameter("Hosts", "REG_MULTI_SZ", {"127.0.0.1"});
  auto before = RegistryValues();
  ASSERT_EQ(RegistryValue(kParameters, "RefreshDelay").data, string("7\0", 2));

  Output out = Linewd("install");
  EXPECT_EQ(out.text, kInstalledTwice);
  EXPECT_EQ(out.status, kExitServiceExists);
  EXPECT_TRUE(RegistryValues() == before) << "the second install changed the registry";
  EXPECT_EQ(State(), kRunning);

  ASSERT_EQ(Linewd("remove").text, kRemovedRunning);
}

TEST_F(AdminTest, CommandsPauseContinueStopAndRemove) {
  // A user whom the system gives no ICMP socket (neither the ping group nor
  // raw sockets) gets no echo from anywhere; the service would only report
  // failures then.
  LW_SKIP_UNLESS(lwtest::WhyNoIcmpSocket());
  lwtest::WitnessWatchdog witness(LW_LINEWD);
  ASSERT_TRUE(witness.ok()) << witness.why();
  Install();
  long long afterStart = LastRecord();
  ASSERT_GE(afterStart, 1);

  SetParameter("Hosts", "REG_MULTI_SZ", {"127.0.0.1", "localhost"});
  Send("REFRESH");
  std::vector<Event> first = WaitForEvents(afterStart, 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(IsSuccessEvent(first[0], "ICMP connection to 127.0.0.1"));
  EXPECT_TRUE(IsSuccessEvent(first[1], "ICMP connection to 127.0.0.1 (localhost)"));

  // "RESET" silences an alarm that is not sounding and starts a new sweep
  // within a second, which finds both hosts answering as before: nothing
  // to report. The witness's reloads after it show that sweep's time gone.
  long long mark = first.back().record;
  Send("RESET");
  ASSERT_TRUE(witness.Reloads(3));
  EXPECT_TRUE(Events(mark).empty());
  EXPECT_EQ(State(), kRunning);

  // While paused the workers neither read the mailslot nor probe: the
  // "REFRESH" waits in the mailslot and is handled once the service goes on.
  ASSERT_EQ(Ctl("sc pause Linewarden").status, 0);
  ASSERT_TRUE(WaitForState(kPaused, 10));
  Send("REFRESH");
  ASSERT_TRUE(witness.Reloads(3));
  EXPECT_TRUE(Events(mark).empty()) << "events were written while the service was paused";
  EXPECT_EQ(Ctl("sc interrogate Linewarden").status, 0);
  EXPECT_EQ(State(), kPaused);

  ASSERT_EQ(Ctl("sc continue Linewarden").status, 0);
  ASSERT_TRUE(WaitForState(kRunning, 10));
  std::vector<Event> again = WaitForEvents(mark, 2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(IsSuccessEvent(again[0], "ICMP connection to 127.0.0.1"));
  EXPECT_TRUE(IsSuccessEvent(again[1], "ICMP connection to 127.0.0.1 (localhost)"));

  Output interrogate = Ctl("sc interrogate Linewarden");
  EXPECT_EQ(interrogate.status, 0);
  EXPECT_NE(interrogate.text.find("RUNNING"), string::npos) << interrogate.text;

  ASSERT_EQ(Ctl("sc stop Linewarden").status, 0);
  ASSERT_TRUE(WaitForState(kStopped, 10));
  EXPECT_TRUE(WaitFor([&] { return ServicePids().empty(); }, 10));

  Output removed = Linewd("remove");
  EXPECT_EQ(removed.text, kRemovedStopped);
  EXPECT_EQ(removed.status, 0);
  Output again2 = Linewd("remove");
  EXPECT_EQ(again2.text, kRemovedTwice);
  EXPECT_EQ(again2.status, kExitNoSuchService);

  // The event source stays registered; the service's key goes with all
  // that is below it, the parameters included.
  EXPECT_EQ(RegistryValue(kEventSource, "EventMessageFile").type, 2);
  EXPECT_EQ(RegistryValue(kEventSource, "TypesSupported").type, 4);
  EXPECT_EQ(KeysAtOrBelow(kParameters), 0);
  EXPECT_EQ(KeysAtOrBelow(kServiceKey), 0);
  EXPECT_EQ(RegistryValue(kParameters, "Hosts").type, -1);
}

TEST_F(AdminTest, RemoveStopsARunningServiceAndDeletesIt) {
  Install();
  Output out = Linewd("remove");
  EXPECT_EQ(out.text, kRemovedRunning);
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(WaitFor([&] { return ServicePids().empty(); }, 10))
      << "the service process outlived its removal";
  EXPECT_EQ(State(), -1);
  EXPECT_EQ(KeysAtOrBelow(kServiceKey), 0);
}

TEST_F(AdminTest, KilledServiceIsStoppedAndStartsAgain) {
  Install();
  std::vector<pid_t> pids = ServicePids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return ServicePids().empty(); }, 10));
  EXPECT_EQ(State(), kStopped);

  // No socket, lock or mailslot left behind by the dead process stands in
  // the way of the next start.
  long long mark = LastRecord();
  ASSERT_EQ(Ctl("sc start Linewarden").status, 0);
  ASSERT_TRUE(WaitForState(kRunning));
  std::vector<Event> events = WaitForEvents(mark, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, kMsgInformation);
  EXPECT_NE(events[0].strings.find("Service started successfully."), string::npos)
      << LinesOf(events[0].strings);

  ASSERT_EQ(Linewd("remove").text, kRemovedRunning);
}

// The installer makes the service start with the machine: what the boot
// unit's supervisor does first, `linewdctl sc boot`, starts it again after
// a stop.
TEST_F(AdminTest, BootStartsTheInstalledService) {
  Install();
  ASSERT_EQ(Ctl("sc stop Linewarden").status, 0);
  ASSERT_TRUE(WaitForState(kStopped, 10));
  ASSERT_TRUE(WaitFor([&] { return ServicePids().empty(); }, 10));
  long long mark = LastRecord();
  Output boot = Ctl("sc boot");
  EXPECT_EQ(boot.status, 0) << boot.text;
  ASSERT_TRUE(WaitForState(kRunning));
  std::vector<Event> events = WaitForEvents(mark, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].strings.find("Service started successfully."), string::npos)
      << LinesOf(events[0].strings);
  ASSERT_EQ(Linewd("remove").text, kRemovedRunning);
}

// The process id that sc queryex gives, 0 when there is none.
long QueryexPid(const string& text) {
  std::smatch m;
  static const std::regex pid("PID\\s*:\\s*([0-9]+)");
  return std::regex_search(text, m, pid) ? std::stol(m[1]) : 0;
}

// On a machine root whose disk is full the service takes every control and
// tells the truth about its state; a stop ends its process, and its
// stopped report is still what sc query reads after.
TEST_F(AdminTest, AFullDiskWedgesNoControl) {
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("to mount a tmpfs"));
  lwtest::SmallTmpfs disk(2 << 20);
  ASSERT_TRUE(disk.ok()) << disk.why();
  OtherRoot onDisk(disk.path(), root.path());
  Output installed = Linewd("install");
  ASSERT_EQ(installed.text, kInstalled);
  ASSERT_TRUE(WaitForState(kRunning));
  long pid = QueryexPid(Ctl("sc queryex Linewarden").text);
  ASSERT_GT(pid, 1);
  ASSERT_TRUE(disk.Fill());
  const struct {
    const char* control;
    int after;
  } steps[] = {{"pause", kPaused}, {"interrogate", kPaused}, {"continue", kRunning},
               {"interrogate", kRunning}};
  for (const auto& step : steps) {
    Output out = Ctl(string("sc ") + step.control + " Linewarden");
    EXPECT_EQ(out.status, 0) << step.control << out.text;
    EXPECT_EQ(State(), step.after) << step.control;
    EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0) << step.control;
  }
  EXPECT_EQ(Ctl("sc stop Linewarden").status, 0);
  disk.Empty();  // the events of the changes wait for the room to be written
  EXPECT_TRUE(WaitFor([&] { return kill(static_cast<pid_t>(pid), 0) != 0; }, 5))
      << "the service process lives on";
  Output after = Ctl("sc query Linewarden");
  EXPECT_NE(after.text.find("1  STOPPED"), string::npos) << after.text;
  EXPECT_NE(after.text.find("WIN32_EXIT_CODE    : 0  (0x0)"), string::npos) << after.text;
}

// The ways to keep the log from its writes while the service runs, each
// on a machine root of its own: another process holds the log past the
// writer's waits; the disk is full and empties again; another user kept a
// descriptor of the shared memory file from when the root and its files
// were open, and holds the writers' lock through it. Three first successes
// are raised meanwhile, a REFRESH each in a second of its own; afterwards
// all three are in the log, in order, each with the second it was raised
// in, and the service never stopped running.
TEST_F(AdminTest, NoWayOfSilencingTheLogLosesAnEvent) {
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("to fill a disk and act as another user"));
  LW_SKIP_UNLESS(lwtest::WhyNoIcmpSocket());
  const uid_t kOtherUser = 65534;  // nobody: no file of the test's is theirs
  struct Case {
    const char* what;
    bool onSmallDisk;
    // Silences the log of the running service on `at`; the hold, if any,
    // goes to *hold. Returns false on a failed step (with a failure added).
    std::function<bool(const string& at, lwtest::SmallTmpfs*, std::unique_ptr<lwtest::LogHold>*)>
        silence;
    // Lets the log go, where the case does (a kept descriptor is never let go).
    std::function<void(lwtest::SmallTmpfs*, lwtest::LogHold*)> release;
  };
  const Case cases[] = {
      {"a hold past the busy time-out", false,
       [](const string& at, lwtest::SmallTmpfs*, std::unique_ptr<lwtest::LogHold>* hold) {
         hold->reset(new lwtest::LogHold(at + "/eventlog.db", lwtest::LogHold::kExclusiveTransaction));
         EXPECT_TRUE((*hold)->ok()) << (*hold)->why();
         return (*hold)->ok();
       },
       [](lwtest::SmallTmpfs*, lwtest::LogHold* hold) { hold->Release(); }},
      {"a full disk that empties again", true,
       [](const string&, lwtest::SmallTmpfs* disk, std::unique_ptr<lwtest::LogHold>*) {
         EXPECT_TRUE(disk->Fill());
         return true;
       },
       [](lwtest::SmallTmpfs* disk, lwtest::LogHold*) { disk->Empty(); }},
      {"another user's descriptor from a wider root", false,
       [this](const string& at, lwtest::SmallTmpfs*, std::unique_ptr<lwtest::LogHold>* hold) {
         // As an older copy, or an administrator by hand, left them.
         if (Ctl("sc stop Linewarden").status != 0 || !WaitForState(kStopped, 10)) {
           ADD_FAILURE() << "the service did not stop";
           return false;
         }
         EXPECT_EQ(0, chmod(at.c_str(), 0755));
         for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm", "eventlog.db",
                                  "eventlog.db-wal", "eventlog.db-shm"}) {
           EXPECT_EQ(0, chmod((at + "/" + file).c_str(), 0644)) << file;
         }
         hold->reset(new lwtest::LogHold(at + "/eventlog.db", lwtest::LogHold::kSharedMemoryLock,
                                         kOtherUser, kOtherUser));
         EXPECT_TRUE((*hold)->ok()) << (*hold)->why();
         // The root's next user finds it open and closes it, its files renewed.
         Output started = Ctl("sc start Linewarden");
         EXPECT_EQ(started.status, 0) << started.text;
         return (*hold)->ok() && started.status == 0 && WaitForState(kRunning, 30);
       },
       [](lwtest::SmallTmpfs*, lwtest::LogHold*) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lwtest::TempRoot folder;
    std::unique_ptr<lwtest::SmallTmpfs> disk;
    if (c.onSmallDisk) {
      disk.reset(new lwtest::SmallTmpfs(8 << 20));
      ASSERT_TRUE(disk->ok()) << disk->why();
    }
    const string at = disk ? disk->path() : folder.path();
    OtherRoot scope(at, root.path());
    Install();
    SetParameter("Hosts", "REG_MULTI_SZ", {"127.0.0.1"});
    std::unique_ptr<lwtest::LogHold> hold;
    ASSERT_TRUE(c.silence(at, disk.get(), &hold));
    const long long mark = LastRecord();
    const time_t silenced = time(nullptr);
    std::vector<time_t> sent;
    for (int i = 0; i < 3; ++i) {
      sent.push_back(time(nullptr));
      Send("REFRESH");
      // The next one two seconds on, so that each event's second is its own.
      ASSERT_TRUE(WaitFor([&] { return time(nullptr) >= sent.back() + 2; }, 5));
    }
    // Past the 10 s for which the writer once waited, and then dropped.
    ASSERT_TRUE(WaitFor([&] { return time(nullptr) >= silenced + 11; }, 15));
    EXPECT_EQ(State(), kRunning);
    sent.push_back(time(nullptr));
    c.release(disk.get(), hold.get());

    std::vector<Event> events = WaitForEvents(mark, 3);
    ASSERT_EQ(3u, events.size());
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(IsSuccessEvent(events[i], "ICMP connection to 127.0.0.1")) << i;
      EXPECT_GE(events[i].time, sent[i]) << i;
      EXPECT_LT(events[i].time, sent[i + 1]) << i << ": the time of its write, not of its report";
    }
    if (hold && hold->ok()) {
      // The other user still holds the old file's lock: the events went by it.
      EXPECT_EQ(0, kill(hold->pid(), 0));
    }
    Output listed = Ctl("events -n 1");
    EXPECT_EQ(listed.status, 0) << listed.text;
    ASSERT_EQ(Linewd("remove").text, lwtest::kRemovedRunning);
  }
}

// kill -9 of the watchdog under the supervisor, with the recommended
// recovery: 7031 in the System log, the watchdog running again with a new
// process id, and its start event in the Application log.
TEST_F(AdminTest, TheSupervisorRestartsAKilledWatchdog) {
  Install();
  ASSERT_EQ(Ctl("sc failure Linewarden reset= 86400 actions= restart/1000").status, 0);
  // The supervisor starts the watchdog itself, as at boot, so that it
  // watches the process from its start on.
  ASSERT_EQ(Ctl("sc stop Linewarden").status, 0);
  ASSERT_TRUE(WaitFor([&] { return ServicePids().empty(); }, 10));
  long long beforeBoot = LastRecord();
  // Ended on every way out of the test, also when a check fails first.
  lwtest::BackgroundProgram scm({lwtest::LinewdctlPath(), "scm"}, root / "scm.out");
  ASSERT_TRUE(scm.started());
  ASSERT_TRUE(WaitFor([&] { return ServicePids().size() == 1 && State() == kRunning; }, 10));
  std::vector<pid_t> pids = ServicePids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(WaitForEvents(beforeBoot, 1).size(), 1u);  // the start event of the boot
  long long mark = LastRecord();
  ASSERT_EQ(kill(pids[0], SIGKILL), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        std::vector<pid_t> now = ServicePids();
        return now.size() == 1 && now[0] != pids[0] && State() == kRunning;
      },
      10))
      << "not running again";
  std::vector<Event> events = WaitForEvents(mark, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].strings.find("Service started successfully."), string::npos);
  Output system = Ctl("events --log System");
  EXPECT_NE(system.text.find("  The Linewarden service terminated unexpectedly.  It has done this "
                             "1 time(s).  The following corrective action will be taken in 1000 "
                             "milliseconds: Restart the service.\n"),
            string::npos)
      << system.text;
  EXPECT_EQ(scm.Stop(), 0);
  EXPECT_TRUE(WaitFor([&] { return ServicePids().empty(); }, 10))
      << "stopping the supervisor left the watchdog running";
}

// Two namespaces joined by a veth pair: the service runs in the first and
// watches 192.0.2.2 in the second, where a firewall rule that drops echo
// requests makes the outage and its removal the restoration.
class OutageTest : public AdminTest {
 protected:
  void SetUp() override {
    LW_SKIP_UNLESS(lwtest::WhyNoNamespaces());
    string id = std::to_string(getpid());
    watcher_ = "lwe2e-w" + id;
    target_ = "lwe2e-t" + id;
    ASSERT_NO_FATAL_FAILURE(
        lwtest::AddNamespacePair(watcher_, target_, "lw7w" + id, "lw7t" + id));
    prefix_ = "ip netns exec " + watcher_ + " ";
  }

  void TearDown() override {
    AdminTest::TearDown();
    if (watcher_.empty()) return;
    lwtest::DeleteNamespacePair(watcher_, target_);
  }

  void Firewall(const string& rules) { lwtest::NamespaceFirewall(target_, rules); }

  string watcher_;
  string target_;
};

TEST_F(OutageTest, OutageAndRestorationInANetworkNamespace) {
  Install();
  long long mark = LastRecord();
  SetParameter("RefreshDelay", "REG_SZ", {"1"});
  SetParameter("ICMPTimeOut", "REG_SZ", {"200"});
  SetParameter("Hosts", "REG_MULTI_SZ", {"192.0.2.2"});
  Send("REFRESH");
  std::vector<Event> first = WaitForEvents(mark, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(IsSuccessEvent(first[0], "ICMP connection to 192.0.2.2"));
  mark = first.back().record;

  Firewall(
      "add table inet lwe2e; "
      "add chain inet lwe2e input { type filter hook input priority 0; policy accept; }; "
      "add rule inet lwe2e input icmp type echo-request counter drop");
  std::vector<Event> down = WaitForEvents(mark, 1);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].type, 1);
  EXPECT_EQ(down[0].id, kMsgError);
  EXPECT_EQ(down[0].strings, Insertion("ICMP connection to 192.0.2.2 failed.    Request timed out."));
  mark = down.back().record;

  // The outage spans three more sweeps, each of which has ended once the
  // next one's request is dropped; what they report would come before the
  // restoration, which must be the one event after the outage's.
  ASSERT_TRUE(lwtest::WaitFor(
      [&] { return lwtest::FirewallPackets(target_, "inet lwe2e input") >= 4; }));
  Firewall("delete table inet lwe2e");

  std::vector<Event> up = WaitForEvents(mark, 1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].type, 4);
  EXPECT_EQ(up[0].id, kMsgInformation);
  std::smatch m;
  std::regex restored(
      "Connection restored after previous failure\\.  The connection was down for (.+)\\.\r\n\r\n"
      "ICMP connection to 192\\.0\\.2\\.2 successful\\.  Round-trip time was "
      "(less than 5|[0-9]+) ms\\.");
  string text = up[0].strings.substr(0, up[0].strings.size() - 1);
  ASSERT_TRUE(std::regex_match(text, m, restored)) << LinesOf(up[0].strings);
  std::regex duration("((1 hour|[0-9]+ hours), )?((1 minute|[0-9]+ minutes), )?"
                      "(1 second|[0-9]+ seconds)");
  string told = m[1];
  EXPECT_TRUE(std::regex_match(told, duration)) << told;
  // The outage runs from its event to the restoration's, give or take the
  // second in which each clock reading fell.
  long long elapsed = up[0].time - down[0].time;
  EXPECT_GE(DurationSeconds(told), 3);
  EXPECT_LE(std::llabs(DurationSeconds(told) - elapsed), 1) << told << " vs " << elapsed;

  ASSERT_EQ(Linewd("remove").text, kRemovedRunning);
}

// Icmp InEchoReps of the namespace: the echo replies its processes took,
// one for each successful probe of the service that runs there.
long long EchoReplies(const string& ns) {
  std::istringstream snmp(lwtest::RunCommand("ip netns exec " + ns + " cat /proc/net/snmp"));
  string heads, values;
  while (std::getline(snmp, heads)) {
    if (heads.rfind("Icmp: ", 0) == 0 && std::getline(snmp, values)) break;
  }
  std::istringstream h(heads), v(values);
  string head, value;
  while (h >> head && v >> value) {
    if (head == "InEchoReps") return std::stoll(value);
  }
  return -1;
}

// A hold on the log long enough for the service to raise more events than
// the queue keeps: 255 hosts, a REFRESH whose sweep reports each host's
// first success, forty times over. Every sweep is seen to its end by the
// echo replies of the service's namespace, so the events raised are known.
// Afterwards the first thing in the log is the System log's loss event,
// and the events it does not count are all there, in order: together they
// make up every event raised.
TEST_F(OutageTest, AQueueThatOverflowsRecordsWhatItLost) {
  Install();
  SetParameter("Hosts", "REG_MULTI_SZ", std::vector<string>(255, "127.0.0.1"));
  long long mark = LastRecord();
  lwtest::LogHold hold(root / "eventlog.db", lwtest::LogHold::kExclusiveTransaction);
  ASSERT_TRUE(hold.ok()) << hold.why();
  const time_t silenced = time(nullptr);
  const int kSweeps = 40;
  long long replies = EchoReplies(watcher_);
  ASSERT_GE(replies, 0);
  for (int i = 0; i < kSweeps; ++i) {
    Send("REFRESH");
    ASSERT_TRUE(WaitFor([&] { return EchoReplies(watcher_) >= replies + 255; }, 30)) << i;
    replies += 255;
  }
  // The last reply's event is raised right after it; the next fact, a
  // control answered, comes after that sweep has ended.
  ASSERT_EQ(Ctl("sc interrogate Linewarden").status, 0);
  EXPECT_EQ(State(), kRunning);
  const time_t released = time(nullptr);
  hold.Release();

  const size_t raised = 255 * kSweeps;
  std::vector<Event> kept = WaitForEvents(mark, 10000, 120);
  ASSERT_EQ(10000u, kept.size()) << "the queue's bound is 10,000 events";
  for (size_t i = 0; i < kept.size(); ++i) {
    ASSERT_TRUE(IsSuccessEvent(kept[i], "ICMP connection to 127.0.0.1")) << i;
    ASSERT_TRUE(i == 0 || kept[i].time >= kept[i - 1].time) << i;
  }
  sqlite3* db = Open("eventlog.db");
  ASSERT_NE(db, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT record, source, type, event_id, strings FROM event WHERE record > ?1 "
                     "AND log = 'System' AND source = 'EventLog' ORDER BY record",
                     -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, mark);
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(st)) << "no loss event";
  const long long lossRecord = sqlite3_column_int64(st, 0);
  const string source = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  const int type = sqlite3_column_int(st, 2);
  const uint32_t id = static_cast<uint32_t>(sqlite3_column_int64(st, 3));
  const string text = reinterpret_cast<const char*>(sqlite3_column_blob(st, 4));
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_LT(lossRecord, kept.front().record) << "the loss is the first thing written";
  EXPECT_EQ("EventLog", source);
  EXPECT_EQ(1, type);
  EXPECT_EQ(0xC0001806u, id);
  std::smatch m;
  std::regex loss("The event log lost ([0-9]+) events raised between "
                  "([0-9-]+ [0-9:]+) and ([0-9-]+ [0-9:]+) \\(UTC\\): the log could not be "
                  "written and its queue was full\\.");
  ASSERT_TRUE(std::regex_match(text, m, loss)) << text;
  EXPECT_EQ(raised - kept.size(), std::stoull(m[1])) << text;
  char from[32], to[32];
  struct tm parts;
  strftime(from, sizeof from, "%Y-%m-%d %H:%M:%S", gmtime_r(&silenced, &parts));
  strftime(to, sizeof to, "%Y-%m-%d %H:%M:%S", gmtime_r(&released, &parts));
  EXPECT_GE(m[2].str(), string(from)) << text;
  EXPECT_LE(m[3].str(), string(to)) << text;
  ASSERT_EQ(Linewd("remove").text, lwtest::kRemovedRunning);
}

}  // namespace
