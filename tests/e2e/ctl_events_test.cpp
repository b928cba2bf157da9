// linewdctl events, run as an operator runs it, on events written through
// the layer into the test's own machine root: the blocks, each filter, the
// JSON lines read back by a JSON parser, the escapes, --follow from the end,
// and the alerts of --follow --exec with their cursor.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/linewdctl.h"
#include "support/loopback_http.h"
#include "support/report_log.h"
#include "support/run_program.h"
#include "support/service_processes.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

extern char** environ;

namespace {

const DWORD kInformationId = 0x000203E8;
const DWORD kErrorId = 0xC00203EA;

// Runs linewdctl with the words as its arguments, without a shell, in the
// time zone given.
lwtest::ProgramResult Ctl(const std::vector<std::string>& words, const char* zone = "UTC") {
  return lwtest::RunLinewdctl(words, {{"TZ", zone}});
}

void Report(const char* sourceName, WORD type, DWORD id, std::vector<const char*> strings) {
  HANDLE source = RegisterEventSourceA(nullptr, sourceName);
  ASSERT_NE(nullptr, source);
  ASSERT_EQ(TRUE, ReportEventA(source, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                               strings.empty() ? nullptr : strings.data(), nullptr));
  DeregisterEventSource(source);
}

// Sets the time of one record (every record when record is 0), so that the
// output can be told exactly.
void Stamp(const lwtest::TempRoot& root, long long seconds, long long record = 0) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((root / "eventlog.db").c_str(), &db));
  std::string sql = "UPDATE event SET time_generated = " + std::to_string(seconds);
  if (record != 0) sql += " WHERE record = " + std::to_string(record);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

// Makes the key EventLog\`below`: a log, or a source of one.
void MakeLogKey(const std::string& below) {
  HKEY key = nullptr;
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + below;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key));
  RegCloseKey(key);
}

// Registers the source under the System log, as a driver's is on Windows.
void RegisterSystemSource(const char* name) { MakeLogKey(std::string("System\\") + name); }

class CtlEventsTest : public lwtest::RootTest {};

const char kOutage[] = "ICMP connection to 127.0.0.2 failed.    Request timed out.";
const char kRestored[] =
    "Connection restored after previous failure.  The connection was down for 2 minutes, 5 "
    "seconds.\r\n\r\nICMP connection to 127.0.0.2 successful.  Round-trip time was less than 5 ms.";

const char kOutageBlock[] =
    "Record:    1\n"
    "Time:      2023-11-14 22:13:20\n"
    "Type:      Error\n"
    "Source:    Linewarden\n"
    "Log:       Application\n"
    "Event ID:  1002\n"
    "Message:\n"
    "  ICMP connection to 127.0.0.2 failed.    Request timed out.\n"
    "\n";
const char kRestoredBlock[] =
    "Record:    2\n"
    "Time:      2023-11-14 23:13:20\n"
    "Type:      Information\n"
    "Source:    Linewarden\n"
    "Log:       Application\n"
    "Event ID:  1000\n"
    "Message:\n"
    "  Connection restored after previous failure.  The connection was down for 2 minutes, 5 "
    "seconds.\n"
    "\n"
    "  ICMP connection to 127.0.0.2 successful.  Round-trip time was less than 5 ms.\n"
    "\n";
const char kOtherBlock[] =
    "Record:    3\n"
    "Time:      2023-11-15 22:13:20\n"
    "Type:      Warning\n"
    "Source:    Other\n"
    "Log:       Application\n"
    "Event ID:  5\n"
    "Message:\n"
    "  first\n"
    "  second\n"
    "\n";
const char kSystemBlock[] =
    "Record:    4\n"
    "Time:      2023-11-15 23:13:20\n"
    "Type:      Information\n"
    "Source:    Disk\n"
    "Log:       System\n"
    "Event ID:  7\n"
    "Message:\n"
    "  The disk is fine.\n"
    "\n";

// Four events an hour and a day apart, of three types, two sources of the
// Application log and one of the System log.
void WriteFourEvents(const lwtest::TempRoot& root) {
  RegisterSystemSource("Disk");
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {kOutage});
  Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {kRestored});
  Report("Other", EVENTLOG_WARNING_TYPE, 0x40000005, {"first", "second"});
  Report("Disk", EVENTLOG_INFORMATION_TYPE, 7, {"The disk is fine."});
  Stamp(root, 1700000000, 1);  // 2023-11-14 22:13:20 UTC
  Stamp(root, 1700003600, 2);
  Stamp(root, 1700086400, 3);  // a day after the first
  Stamp(root, 1700090000, 4);
}

TEST_F(CtlEventsTest, EachFilterKeepsItsEvents) {
  WriteFourEvents(root);
  MakeLogKey("Hardware");  // a log of the machine's, with no events yet
  const std::string all = std::string(kOutageBlock) + kRestoredBlock + kOtherBlock + kSystemBlock;
  struct Case {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {{}, all},
      {{"-n", "2"}, std::string(kOtherBlock) + kSystemBlock},
      {{"-n", "9"}, all},
      {{"-n", "0"}, ""},
      {{"--since", "2023-11-15"}, std::string(kOtherBlock) + kSystemBlock},
      {{"--until", "2023-11-14 23:13:20"}, std::string(kOutageBlock) + kRestoredBlock},
      {{"--since", "2023-11-14 22:13:21", "--until", "2023-11-15 22:13:20"},
       std::string(kRestoredBlock) + kOtherBlock},
      {{"--since", "-1d"}, ""},
      {{"--since", "-100000d"}, all},
      {{"--until", "yesterday"}, all},
      {{"--since", "today"}, ""},
      {{"--type", "error"}, kOutageBlock},
      {{"--type", "warning"}, kOtherBlock},
      {{"--type", "INFORMATION"}, std::string(kRestoredBlock) + kSystemBlock},
      {{"--log", "System"}, kSystemBlock},
      {{"--log", "application"}, std::string(kOutageBlock) + kRestoredBlock + kOtherBlock},
      {{"--log", "SYSTEM", "-n", "5"}, kSystemBlock},
      {{"--log", "hardware"}, ""},
      {{"--source", "linewarden", "--type", "information"}, kRestoredBlock},
      {{"--source", "Linewarden", "-n", "1"}, kRestoredBlock},
      {{"--source", "Nobody"}, ""},
      {{"--type", "error", "-n", "1"}, kOutageBlock},
      {{"--since", "2023-11-14 22:13:21", "-n", "5"},
       std::string(kRestoredBlock) + kOtherBlock + kSystemBlock},
      {{"--since", "2023-11-15 23:13:21", "-n", "5"}, ""},
      {{"-n", "1", "--until", "2023-11-15 22:13:20"}, kOtherBlock},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"events"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    lwtest::ProgramResult r = Ctl(words);
    std::string shown;
    for (const std::string& w : words) shown += w + " ";
    EXPECT_EQ(c.output, r.out) << shown;
    EXPECT_EQ("", r.err) << shown;
    EXPECT_EQ(0, r.status) << shown;
  }
}

// A clock set back: the second event is stamped before the first. A time
// window holds each event by its own time, wherever it stands in the log.
TEST_F(CtlEventsTest, AWindowKeepsTheEventsOfAClockSetBack) {
  WriteFourEvents(root);
  Stamp(root, 1700090000, 1);  // 2023-11-15 23:13:20 UTC
  Stamp(root, 1700000000, 2);  // a day earlier
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> records;
  } cases[] = {
      {{"--since", "2023-11-15"}, {"1", "3", "4"}},
      {{"--since", "2023-11-15 23:00:00"}, {"1", "4"}},
      {{"--since", "2023-11-15", "-n", "2"}, {"3", "4"}},
      {{"--until", "2023-11-15"}, {"2"}},
      {{"--until", "2023-11-15", "-n", "1"}, {"2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"events", "--json"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    lwtest::ProgramResult r = Ctl(words);
    std::vector<std::string> records;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      size_t at = line.find("\"record\":");
      if (at != std::string::npos) records.push_back(line.substr(at + 9, line.find(',', at) - at - 9));
    }
    std::string shown;
    for (const std::string& w : words) shown += w + " ";
    EXPECT_EQ(c.records, records) << shown << "\n" << r.out;
    EXPECT_EQ(0, r.status) << shown;
  }
}

TEST_F(CtlEventsTest, TellsTheTimeInTheLocalZone) {
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {kOutage});
  Stamp(root, 1700000000);
  lwtest::ProgramResult r = Ctl({"events"}, "Europe/Berlin");
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("Time:      2023-11-14 23:13:20\n")) << r.out;
  // A date of --since is local time too: 23:13:20 there is 22:13:20 UTC.
  EXPECT_EQ(r.out, Ctl({"events", "--since", "2023-11-14 23:13:20"}, "Europe/Berlin").out);
  EXPECT_EQ("", Ctl({"events", "--since", "2023-11-14 23:13:21"}, "Europe/Berlin").out);
}

// Each line read back by Python's JSON parser, and written out again with
// sorted keys: what a consumer of the lines gets.
TEST_F(CtlEventsTest, JsonLinesParseBack) {
  WriteFourEvents(root);
  Report("Linewarden", EVENTLOG_SUCCESS, kInformationId, {"quote \" back\\slash \x1b[31m\t\xff end"});
  Stamp(root, 1700090001, 5);
  lwtest::ProgramResult r = Ctl({"events", "--json", "--since", "2023-11-15"});
  ASSERT_EQ(0, r.status) << r.err;
  std::ofstream(root / "lines.json") << r.out;
  lwtest::ProgramResult parsed = lwtest::RunProgram(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "for line in open(sys.argv[1], encoding='utf-8'):\n"
       "    print(json.dumps(json.loads(line), sort_keys=True))\n",
       root / "lines.json"});
  EXPECT_EQ("", parsed.err);
  EXPECT_EQ(
      "{\"event_id\": 5, \"event_id_full\": 1073741829, \"log\": \"Application\", \"record\": 3, "
      "\"seconds\": 1700086400, \"source\": \"Other\", \"text\": \"first\\nsecond\", "
      "\"time\": \"2023-11-15T22:13:20Z\", \"type\": \"Warning\"}\n"
      "{\"event_id\": 7, \"event_id_full\": 7, \"log\": \"System\", \"record\": 4, "
      "\"seconds\": 1700090000, \"source\": \"Disk\", \"text\": \"The disk is fine.\", "
      "\"time\": \"2023-11-15T23:13:20Z\", \"type\": \"Information\"}\n"
      "{\"event_id\": 1000, \"event_id_full\": 132072, \"log\": \"Application\", \"record\": 5, "
      "\"seconds\": 1700090001, \"source\": \"Linewarden\", "
      "\"text\": \"quote \\\" back\\\\slash \\u001b[31m\\t\\ufffd end\", "
      "\"time\": \"2023-11-15T23:13:21Z\", \"type\": \"Success\"}\n",
      parsed.out);
  // The error and restoration events of the service, in full.
  r = Ctl({"events", "--json", "--type", "error"});
  EXPECT_EQ(
      "{\"record\":1,\"time\":\"2023-11-14T22:13:20Z\",\"seconds\":1700000000,\"type\":\"Error\","
      "\"event_id\":1002,\"event_id_full\":3221357546,\"source\":\"Linewarden\",\"log\":"
      "\"Application\",\"text\":\"ICMP connection to 127.0.0.2 failed.    Request timed out.\"}\n",
      r.out);
}

// A host entry can hold escape sequences, and the outage event carries the
// entry: shown on a terminal, such a text must not drive it. Nor can a
// source's or a log's name, on the one line each has, with its CR and LF.
TEST_F(CtlEventsTest, ControlCharactersAreShownEscaped) {
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId,
         {"DNS lookup failed.  Unable to resolve host name \x1b]0;owned\x07\x1b[2J\x1b[31mred"
          "\x7f\tx\xc2\x9b" "6n to an IP address.\r\nnext line\rsame"});
  MakeLogKey("Hard\x1b[31mware\\evil\rsrc\n");
  Report("evil\rsrc\n", EVENTLOG_WARNING_TYPE, 5, {"plain"});
  Stamp(root, 1700000000);
  lwtest::ProgramResult r = Ctl({"events"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("Record:    1\n"
            "Time:      2023-11-14 22:13:20\n"
            "Type:      Error\n"
            "Source:    Linewarden\n"
            "Log:       Application\n"
            "Event ID:  1002\n"
            "Message:\n"
            "  DNS lookup failed.  Unable to resolve host name \\x1b]0;owned\\x07\\x1b[2J\\x1b[31mred"
            "\\x7f\\x09x\\xc2\\x9b6n to an IP address.\n"
            "  next line\rsame\n"
            "\n"
            "Record:    2\n"
            "Time:      2023-11-14 22:13:20\n"
            "Type:      Warning\n"
            "Source:    evil\\x0dsrc\\x0a\n"
            "Log:       Hard\\x1b[31mware\n"
            "Event ID:  5\n"
            "Message:\n"
            "  plain\n"
            "\n",
            r.out);
}

// A log longer than one read's page comes out whole and in order, and -n
// takes the last events of it.
TEST_F(CtlEventsTest, ALongLogIsShownPageByPage) {
  const int kEvents = 1300;  // more than two of the reader's pages
  for (int n = 0; n < kEvents; ++n) {
    std::string text = "event " + std::to_string(n);
    Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {text.c_str()});
  }
  lwtest::ProgramResult all = Ctl({"events", "--json"});
  ASSERT_EQ(0, all.status) << all.err;
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = all.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(all.out.substr(at, end - at));
  }
  ASSERT_EQ(static_cast<size_t>(kEvents), lines.size());
  for (int n = 0; n < kEvents; n += 97) {
    EXPECT_NE(std::string::npos, lines[n].find("{\"record\":" + std::to_string(n + 1) + ","))
        << lines[n];
    EXPECT_NE(std::string::npos, lines[n].find("\"text\":\"event " + std::to_string(n) + "\"}"))
        << lines[n];
  }
  lwtest::ProgramResult last = Ctl({"events", "--json", "-n", "2"});
  EXPECT_EQ(0, last.status);
  EXPECT_EQ(lines[kEvents - 2] + "\n" + lines[kEvents - 1] + "\n", last.out);
}

TEST_F(CtlEventsTest, AnEmptyLogPrintsNothing) {
  for (std::vector<std::string> words :
       {std::vector<std::string>{"events"}, {"events", "--json"}, {"events", "-n", "3"},
        {"events", "--log", "Application"}, {"events", "--log", "system", "-n", "3"}}) {
    lwtest::ProgramResult r = Ctl(words);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
  }
}

TEST_F(CtlEventsTest, RefusesWordsItDoesNotKnow) {
  struct Case {
    std::vector<std::string> words;
    std::string problem;
  } cases[] = {
      {{"--source"}, "--source needs a value"},
      {{"--source", ""}, "unknown word '--source'"},
      {{"--later"}, "unknown word '--later'"},
      {{"x"}, "unknown word 'x'"},
      {{"-n", "ten"}, "-n takes a number of events"},
      {{"-n", "-1"}, "-n takes a number of events"},
      {{"--since", "2023-02-30"}, "--since '2023-02-30': there is no day 30 in 2023-02"},
      {{"--until", "soon"},
       "--until 'soon': expected YYYY-MM-DD[ HH:MM[:SS]], today, yesterday, or -N followed by s, "
       "m, h or d"},
      {{"--type", "critical"}, "--type takes error, warning or information, not 'critical'"},
      {{"--log", "Sys"}, "--log takes Application or System, not 'Sys'"},
      {{"--log", "Security", "--json"}, "--log takes Application or System, not 'Security'"},
      {{"--follow", "--log", "Sys"}, "--log takes Application or System, not 'Sys'"},
      {{"--follow", "--log", "Sys", "--exec", "/bin/true"},
       "--log takes Application or System, not 'Sys'"},
      {{"--exec", "/bin/true"}, "--exec goes with --follow"},
      {{"--follow", "--exec"}, "--exec needs a PROGRAM"},
      {{"--follow", "--json", "--exec", "/bin/true"}, "--exec takes neither -n nor --json"},
      {{"--cursor", "/tmp/c"}, "--exec-timeout and --cursor go with --exec"},
      {{"--follow", "--exec-timeout", "0", "--exec", "/bin/true"},
       "--exec-timeout takes a number of seconds from 1 to 86400"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"events"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    lwtest::ProgramResult r = Ctl(words);
    EXPECT_EQ(87, r.status) << c.problem;
    EXPECT_EQ("", r.out) << c.problem;
    EXPECT_EQ(0u, r.err.find("linewdctl: events: " + c.problem + "\nUsage:\n  linewdctl events [-n N]"))
        << r.err;
  }
}

// The logs that --log takes are the machine's: the two that every machine
// has and each one registered, once whatever the case of its key; a
// source's key is not a log.
TEST_F(CtlEventsTest, RefusesALogTheMachineDoesNotHave) {
  MakeLogKey("Hardware");
  MakeLogKey("APPLICATION");
  RegisterSystemSource("Disk");
  lwtest::ProgramResult r = Ctl({"events", "--log", "Disk"});
  EXPECT_EQ(87, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(0u, r.err.find("linewdctl: events: --log takes Application, Hardware or System, not "
                           "'Disk'\nUsage:\n  linewdctl events [-n N]"))
      << r.err;
  r = Ctl({"events", "--log", "HARDWARE"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
}

// The event log does not hang on the registry: with registry.db damaged,
// the two logs that every machine has are still shown, and another name,
// which only the registry could confirm, is its error, not a refusal.
TEST_F(CtlEventsTest, ADamagedRegistryKeepsNoStandingLogHidden) {
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {kOutage});
  Stamp(root, 1700000000);
  std::ofstream(root / "registry.db") << "This is not a database.\n";
  lwtest::ProgramResult r = Ctl({"events", "--log", "application"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(kOutageBlock, r.out);
  r = Ctl({"events", "--log", "Hardware"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(0u, r.err.find("linewdctl: events: The configuration registry database is corrupt. "
                           "(1009)\n"))
      << r.err;
}

// A running `events --follow`, its standard output on a pipe and its
// standard error in a file.
class Follower {
 public:
  Follower(const std::vector<std::string>& words, const std::string& errors = "/dev/null") {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(lwtest::LinewdctlPath().c_str()));
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, lwtest::LinewdctlPath().c_str(), &actions, nullptr, argv.data(),
                    environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Follower() {
    Stop();
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }
  // Ends the follower with SIGTERM, as systemd stops a unit, or with
  // another signal, and waits for it; the raw wait status.
  int Stop(int signal = SIGTERM) {
    int status = -1;
    if (pid_ > 0) {
      kill(pid_, signal);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return status;
  }

  // Reads until the output holds `text` (true), or the program ended or
  // nothing more came within a generous bound (false).
  bool WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen_.find(text) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      struct pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char buffer[4096];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // True while the program runs.
  bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string seen_;
};

TEST_F(CtlEventsTest, FollowPrintsNewEventsAsTheyCome) {
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {kOutage});
  Follower follower({"events", "--follow", "--source", "Linewarden"});
  ASSERT_TRUE(follower.started());
  ASSERT_TRUE(follower.WaitFor("Request timed out.\n\n")) << follower.seen();
  Report("Other", EVENTLOG_WARNING_TYPE, 5, {"not shown"});
  Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {kRestored});
  ASSERT_TRUE(follower.WaitFor("Round-trip time was less than 5 ms.\n\n")) << follower.seen();
  EXPECT_NE(std::string::npos, follower.seen().find("Record:    3\n"));
  EXPECT_EQ(std::string::npos, follower.seen().find("not shown"));
  EXPECT_TRUE(follower.Running());
}

// --follow starts with the last 10 events, as journalctl -f does, or the
// last N of -n; then the new ones, in the same form.
TEST_F(CtlEventsTest, FollowStartsWithTheLastTen) {
  for (int i = 1; i <= 12; ++i) {
    std::string text = "event " + std::to_string(i);
    Report("Other", EVENTLOG_INFORMATION_TYPE, 1, {text.c_str()});
  }
  Follower ten({"events", "--follow", "--json"});
  Follower two({"events", "--follow", "-n", "2", "--json"});
  ASSERT_TRUE(ten.WaitFor("\"text\":\"event 12\"}\n")) << ten.seen();
  ASSERT_TRUE(two.WaitFor("\"text\":\"event 12\"}\n")) << two.seen();
  Report("Other", EVENTLOG_INFORMATION_TYPE, 1, {"event 13"});
  ASSERT_TRUE(ten.WaitFor("\"text\":\"event 13\"}\n")) << ten.seen();
  ASSERT_TRUE(two.WaitFor("\"text\":\"event 13\"}\n")) << two.seen();
  auto records = [](const std::string& lines) {
    std::string list;
    for (size_t at = lines.find("{\"record\":"); at != std::string::npos;
         at = lines.find("{\"record\":", at + 1)) {
      list += lines.substr(at + 10, lines.find(',', at) - at - 10) + " ";
    }
    return list;
  };
  EXPECT_EQ("3 4 5 6 7 8 9 10 11 12 13 ", records(ten.seen()));
  EXPECT_EQ("11 12 13 ", records(two.seen()));
}

// Following a log that nobody has written yet: the first event creates the
// database, and the follower sees it.
TEST_F(CtlEventsTest, FollowWaitsForALogThatDoesNotExistYet) {
  Follower follower({"events", "--follow"});
  ASSERT_TRUE(follower.started());
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {kOutage});
  ASSERT_TRUE(follower.WaitFor("Request timed out.\n\n")) << follower.seen();
  EXPECT_EQ(0u, follower.seen().find("Record:    1\n"));
}

// The alert program of the tests: it appends one line of its environment to
// the file named by its first argument, and then fails, hangs, takes a
// second or leaves a sleeper behind as the event's text asks. A sleeper is
// started in the program's group, in a session of its own (setsid), as a
// daemon (a double fork and setsid), or by a daemon that forks as fast as
// it can ("storm"): 300 orphaned sleepers at most, and then children that
// end at once, for as long as FILE is there (the machine's pids are few, and
// a keeper that failed must not take them all). Each pid is a line of
// FILE.sleeper, and each of them holds FILE open.
const char kRecorder[] =
    "#!/bin/sh\n"
    "printf '%s|%s|%s|%s|%s|%s|%s|%s\\n' \"$LW_RECORD\" \"$LW_TIME\" \"$LW_TYPE\" \"$LW_EVENT_ID\" "
    "\"$LW_SOURCE\" \"$LW_LOG\" \"$LW_TEXT\" \"$2\" >> \"$1\"\n"
    "sleeper() {\n"
    "  case \"$LW_TEXT\" in\n"
    "    *setsid*) setsid sleep 120 3<\"$1\" & echo $! >> \"$1.sleeper\" ;;\n"
    "    *daemon*) ( setsid sleep 120 3<\"$1\" & echo $! >> \"$1.sleeper\" ) ;;\n"
    "    *storm*) ( setsid sleep 120 3<\"$1\" & echo $! >> \"$1.sleeper\" )\n"
    "      setsid sh -c 'i=0; while [ $i -lt 100000 ] && [ -e \"$1\" ]; do i=$((i + 1)); "
    "if [ $i -le 300 ]; then ( sleep 120 & echo $! >> \"$1.sleeper\" ); else ( : ); fi; done' "
    "sh \"$1\" 3<\"$1\" & ;;\n"
    "    *) sleep 120 3<\"$1\" & echo $! >> \"$1.sleeper\" ;;\n"
    "  esac\n"
    "}\n"
    "case \"$LW_TEXT\" in\n"
    "  fail*) exit 3 ;;\n"
    "  hang*) sleeper \"$1\"; sleep 120 & wait ;;\n"
    "  slow*) touch \"$1.slow\"; sleep 1; echo slow-done >> \"$1\" ;;\n"
    "  once*) [ -e \"$1.shell\" ] || { echo $$ > \"$1.shell\"; sleeper \"$1\"; sleep 120 & wait; } ;;\n"
    "  leave*) sleeper \"$1\" ;;\n"
    "esac\n";

class CtlAlertTest : public CtlEventsTest {
 protected:
  void SetUp() override {
    recorder_ = root / "recorder.sh";
    std::ofstream(recorder_) << kRecorder;
    chmod(recorder_.c_str(), 0700);
    log_ = root / "alerts.txt";
    errors_ = root / "errors.txt";
    cursor_ = root / "cursor";
  }
  // events --follow OPTIONS --cursor C --exec recorder LOG 'a b;$(x)'
  std::vector<std::string> Words(const std::vector<std::string>& options = {}) {
    std::vector<std::string> words{"events", "--follow"};
    words.insert(words.end(), options.begin(), options.end());
    for (const std::string& w : {std::string("--cursor"), cursor_, std::string("--exec"), recorder_,
                                 log_, std::string("a b;$(x)")}) {
      words.push_back(w);
    }
    return words;
  }
  size_t Lines() {
    std::string text = lwtest::FileBytes(log_);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  bool WaitForLines(size_t count) {
    return lwtest::WaitFor([&] { return Lines() >= count; });
  }
  // The cursor file once it holds the record: the follower has read the
  // log up to there and watches it.
  bool WaitForCursor(const std::string& record) {
    return lwtest::WaitFor([&] { return lwtest::FileBytes(cursor_) == record + "\n"; });
  }
  // The line that the recorder writes for a record, with the time the
  // record holds.
  std::string Line(long long record, const std::string& rest) {
    return std::to_string(record) + "|" + TimeOf(record) + "|" + rest + "|a b;$(x)\n";
  }
  // The record's time as LW_TIME gives it.
  std::string TimeOf(long long record) {
    sqlite3* db = nullptr;
    long long seconds = -1;
    if (sqlite3_open((root / "eventlog.db").c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* q = nullptr;
      std::string sql = "SELECT time_generated FROM event WHERE record = " + std::to_string(record);
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK &&
          sqlite3_step(q) == SQLITE_ROW) {
        seconds = sqlite3_column_int64(q, 0);
      }
      sqlite3_finalize(q);
    }
    sqlite3_close(db);
    time_t t = static_cast<time_t>(seconds);
    struct tm utc;
    char when[32] = "";
    if (gmtime_r(&t, &utc) != nullptr) strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return when;
  }
  std::string recorder_, log_, errors_, cursor_;
};

// One run per new event, in order, one at a time, the event in the
// environment and the arguments as given (no shell has read them); the
// events that were there before the first start are not alerts.
TEST_F(CtlAlertTest, RunsTheProgramForEachNewEventInOrder) {
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {"before the start"});
  Follower follower(Words(), errors_);
  ASSERT_TRUE(WaitForCursor("1")) << lwtest::FileBytes(errors_);
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {kOutage});
  Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {kRestored});
  RegisterSystemSource("Disk");
  Report("Disk", EVENTLOG_WARNING_TYPE, 0x80000033, {"first", "second"});
  ASSERT_TRUE(WaitForCursor("4")) << lwtest::FileBytes(log_) << lwtest::FileBytes(errors_);
  EXPECT_EQ(Line(2, std::string("Error|1002|Linewarden|Application|") + kOutage) +
                Line(3, "Information|1000|Linewarden|Application|Connection restored after previous "
                        "failure.  The connection was down for 2 minutes, 5 seconds.\n\nICMP "
                        "connection to 127.0.0.2 successful.  Round-trip time was less than 5 ms.") +
                Line(4, "Warning|51|Disk|System|first\nsecond"),
            lwtest::FileBytes(log_));
  EXPECT_EQ("", lwtest::FileBytes(errors_));
  EXPECT_TRUE(follower.Running());
}

// The host and its new state, which an alert program needs without reading
// LW_TEXT, for each kind of event that the shipped unit follows (--service
// Linewarden: the service's own events and the manager's reports of its
// crashes); and, at the first start, the outage of each host that is down
// then, once, marked as a replay.
TEST_F(CtlAlertTest, TellsTheHostAndItsNewState) {
  const std::string facts = root / "facts.sh";
  std::ofstream(facts) << "#!/bin/sh\n"
                          "printf '%s|%s|%s|%s|%s\\n' \"$LW_RECORD\" \"$LW_HOST\" \"$LW_STATE\" "
                          "\"$LW_DOWN_SECONDS\" \"$LW_REPLAY\" >> \"$1\"\n";
  chmod(facts.c_str(), 0700);
  lwtest::ReportLog log;                     // 1, another source's
  log.Start(1700000000);                     // 2
  log.Outage("router1", 1700000010);         // 3, still open at the first start
  log.Outage("192.0.2.9", 1700000020);       // 4, ended before it
  log.Restored("192.0.2.9", 1700000030, "10 seconds");
  Follower follower({"events", "--follow", "--service", "Linewarden", "--cursor", cursor_, "--exec",
                     facts, log_},
                    errors_);
  ASSERT_TRUE(WaitForCursor("5")) << lwtest::FileBytes(errors_);
  EXPECT_EQ("3|router1|down||1\n", lwtest::FileBytes(log_));

  const struct {
    const char* what;
    std::function<void()> write;
    const char* line;  // "" for an event that --service passes over
  } cases[] = {
      {"an outage", [&] { log.Outage("127.0.0.2", 1700000100); }, "6|127.0.0.2|down||0\n"},
      {"a first success", [&] { log.FirstSuccess("router2", 1700000110); }, "7|router2|up||0\n"},
      {"a restoration", [&] { log.Restored("127.0.0.2", 1700000225, "2 minutes, 5 seconds"); },
       "8|127.0.0.2|up|125|0\n"},
      {"a stop", [&] { log.Stop(1700000300); }, ""},
      {"another service's crash", [&] { log.Terminated("Other", 1700000310, false); }, ""},
      {"a crash and its restart", [&] { log.Terminated("Linewarden", 1700000320, true); },
       "11||||0\n"},
      {"the start that follows", [&] { log.Start(1700000321); }, "12||||0\n"},
      {"a crash without recovery", [&] { log.Terminated("Linewarden", 1700000400, false); },
       "13||||0\n"},
  };
  std::string expected = lwtest::FileBytes(log_);
  for (const auto& c : cases) {
    c.write();
    expected += c.line;
  }
  ASSERT_TRUE(WaitForCursor("13")) << lwtest::FileBytes(log_) << lwtest::FileBytes(errors_);
  EXPECT_EQ(expected, lwtest::FileBytes(log_));
  EXPECT_EQ("", lwtest::FileBytes(errors_));

  // A start with the cursor there is no first start: nothing is replayed.
  int status = follower.Stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  log.Outage("router3", 1700000500);
  Follower again({"events", "--follow", "--service", "Linewarden", "--cursor", cursor_, "--exec",
                  facts, log_},
                 errors_);
  ASSERT_TRUE(WaitForCursor("14"));
  EXPECT_EQ(expected + "14|router3|down||0\n", lwtest::FileBytes(log_));
}

// The filters choose the alerts: only errors here.
TEST_F(CtlAlertTest, TakesTheFilters) {
  Follower follower(Words({"--type", "error", "--source", "Linewarden"}), errors_);
  ASSERT_TRUE(WaitForCursor("0")) << lwtest::FileBytes(errors_);
  Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {"not an alert"});
  Report("Other", EVENTLOG_ERROR_TYPE, kErrorId, {"not an alert either"});
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {kOutage});
  ASSERT_TRUE(WaitForLines(1)) << lwtest::FileBytes(errors_);
  ASSERT_TRUE(WaitForCursor("3"));
  EXPECT_EQ(Line(3, std::string("Error|1002|Linewarden|Application|") + kOutage), lwtest::FileBytes(log_));
}

// A program that fails and one that hangs are reported, the hanging one is
// killed with what it started, and the next event still runs.
TEST_F(CtlAlertTest, FailingAndHangingProgramsAreReportedAndTheFollowerGoesOn) {
  Follower follower(Words({"--exec-timeout", "1"}), errors_);
  ASSERT_TRUE(WaitForCursor("0")) << lwtest::FileBytes(errors_);
  Report("Other", EVENTLOG_ERROR_TYPE, 9, {"fail now"});
  Report("Other", EVENTLOG_ERROR_TYPE, 9, {"hang now"});
  Report("Other", EVENTLOG_ERROR_TYPE, 9, {"after them"});
  ASSERT_TRUE(WaitForLines(3)) << lwtest::FileBytes(errors_);
  ASSERT_TRUE(WaitForCursor("3"));
  EXPECT_EQ("linewdctl: events --exec: " + recorder_ + " for record 1 exited with status 3\n" +
                "linewdctl: events --exec: " + recorder_ +
                " for record 2 ran longer than 1 second and was killed\n",
            lwtest::FileBytes(errors_));
  EXPECT_EQ(Line(1, "Error|9|Other|Application|fail now") +
                Line(2, "Error|9|Other|Application|hang now") +
                Line(3, "Error|9|Other|Application|after them"),
            lwtest::FileBytes(log_));
  pid_t sleeper = static_cast<pid_t>(std::stol("0" + lwtest::FileBytes(log_ + ".sleeper")));
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(lwtest::WaitFor([&] {
    std::string state = lwtest::FileBytes("/proc/" + std::to_string(sleeper) + "/stat");
    return state.empty() || state.find(") Z ") != std::string::npos;
  })) << "the program's own child outlived the time-out";
  EXPECT_TRUE(follower.Running());
}

// Across a restart no event runs twice and none is left out: those written
// while the follower was down run at its next start, and a SIGTERM while a
// program runs waits for it and records its event.
TEST_F(CtlAlertTest, TheCursorCarriesAcrossARestart) {
  auto follower = std::make_unique<Follower>(Words(), errors_);
  ASSERT_TRUE(WaitForCursor("0")) << lwtest::FileBytes(errors_);
  Report("Other", EVENTLOG_ERROR_TYPE, 9, {"one"});
  Report("Other", EVENTLOG_ERROR_TYPE, 9, {"two"});
  ASSERT_TRUE(WaitForLines(2));
  ASSERT_TRUE(WaitForCursor("2"));
  int status = follower->Stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  Report("Other", EVENTLOG_ERROR_TYPE, 9, {"three, while it was down"});
  Report("Other", EVENTLOG_ERROR_TYPE, 9, {"slow four"});
  follower = std::make_unique<Follower>(Words(), errors_);
  ASSERT_TRUE(lwtest::WaitFor([&] { return access((log_ + ".slow").c_str(), F_OK) == 0; }));
  status = follower->Stop();  // while the slow program runs
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ("4\n", lwtest::FileBytes(cursor_));
  follower = std::make_unique<Follower>(Words(), errors_);
  Report("Other", EVENTLOG_ERROR_TYPE, 9, {"five"});
  ASSERT_TRUE(WaitForCursor("5"));
  EXPECT_EQ(Line(1, "Error|9|Other|Application|one") + Line(2, "Error|9|Other|Application|two") +
                Line(3, "Error|9|Other|Application|three, while it was down") +
                Line(4, "Error|9|Other|Application|slow four") + "slow-done\n" +
                Line(5, "Error|9|Other|Application|five"),
            lwtest::FileBytes(log_));
  EXPECT_EQ("", lwtest::FileBytes(errors_));
  struct stat st;
  ASSERT_EQ(0, lstat(cursor_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// The process of a pid file that a program wrote, once it holds one.
pid_t PidOf(const std::string& file) {
  pid_t pid = 0;
  lwtest::WaitFor([&] {
    pid = static_cast<pid_t>(std::stol("0" + lwtest::FileBytes(file)));
    return pid > 0;
  });
  return pid;
}

// Whether the process is gone: not even a zombie that nobody reaped.
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// How a program starts what is to end with its run: the word that tells
// kRecorder where its sleeper goes.
struct Escape {
  const char* name;
  const char* word;
};
void PrintTo(const Escape& e, std::ostream* out) { *out << e.name; }
const Escape kEscapes[] = {
    {"InItsGroup", "now"},
    {"InASessionOfItsOwn", "setsid"},
    {"AsADaemon", "daemon"},
    {"ByADaemonThatForksOnAndOn", "storm"},
};

class CtlAlertEndTest : public CtlAlertTest, public ::testing::WithParamInterface<Escape> {
 protected:
  // The event's text that asks kRecorder for `mode` with this sleeper.
  std::string Text(const char* mode) { return std::string(mode) + " " + GetParam().word; }
  // At a fact that comes only once the run is over: no process holds the
  // log any longer, which every sleeper held, and the pid of each sleeper
  // (and of `shell`, when given) is gone, waited for.
  void ExpectNothingOfTheRunLeft(pid_t shell = 0) {
    EXPECT_EQ(std::vector<pid_t>(), lwtest::FileHolders(log_))
        << "what the program started outlived its run";
    PidOf(log_ + ".sleeper");
    std::vector<pid_t> pids;
    std::istringstream lines(lwtest::FileBytes(log_ + ".sleeper"));
    for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
    ASSERT_FALSE(pids.empty());
    if (shell > 0) pids.push_back(shell);
    EXPECT_TRUE(lwtest::WaitFor([&] { return std::all_of(pids.begin(), pids.end(), Gone); }))
        << "a sleeper outlived the run";
  }
};

// A follower killed with SIGKILL while its program runs takes the program
// and what it started down with it, wherever it went. The record was not
// yet recorded, so it runs again (the same LW_RECORD tells the repeat), and
// never beside the first run: a second follower of the same cursor waits
// for the lock that the first and its program hold.
TEST_P(CtlAlertEndTest, AKilledFollowerTakesItsProgramDown) {
  auto first = std::make_unique<Follower>(Words(), errors_);
  ASSERT_TRUE(WaitForCursor("0")) << lwtest::FileBytes(errors_);
  const std::string waiting = root / "second.txt";
  Follower second(Words(), waiting);
  ASSERT_TRUE(lwtest::WaitFor([&] { return !lwtest::FileBytes(waiting).empty(); }));
  EXPECT_EQ("linewdctl: events --exec: another follower of this cursor, or the alert program of "
            "one, holds " + cursor_ + ".lock; waiting for it to end\n",
            lwtest::FileBytes(waiting));
  const std::string text = Text("once");
  Report("Other", EVENTLOG_ERROR_TYPE, 9, {text.c_str()});
  pid_t shell = PidOf(log_ + ".shell");
  pid_t sleeper = PidOf(log_ + ".sleeper");
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_EQ(Line(1, "Error|9|Other|Application|" + text), lwtest::FileBytes(log_));

  int status = first->Stop(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The second follower has run the record again: the first one's keeper,
  // which held the lock, has ended.
  ASSERT_TRUE(WaitForCursor("1")) << lwtest::FileBytes(waiting);
  ExpectNothingOfTheRunLeft(shell);
  EXPECT_EQ(Line(1, "Error|9|Other|Application|" + text) +
                Line(1, "Error|9|Other|Application|" + text),
            lwtest::FileBytes(log_));
  EXPECT_TRUE(second.Running());
  EXPECT_EQ("", lwtest::FileBytes(errors_));
}

// The parent of a process, from its stat line, whose name ends at the
// last ')'; 0 when it is gone.
pid_t ParentOf(pid_t pid) {
  std::string stat = lwtest::FileBytes("/proc/" + std::to_string(pid) + "/stat");
  size_t name = stat.rfind(')');
  if (name == std::string::npos || name + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(std::stol(stat.substr(name + 4)));
}

// A keeper killed itself leaves the run to the follower, which takes it
// down before it goes on, and says how the keeper ended.
TEST_P(CtlAlertEndTest, AKilledKeeperLeavesNothingEither) {
  Follower follower(Words(), errors_);
  ASSERT_TRUE(WaitForCursor("0")) << lwtest::FileBytes(errors_);
  const std::string text = Text("once");
  Report("Other", EVENTLOG_ERROR_TYPE, 9, {text.c_str()});
  pid_t shell = PidOf(log_ + ".shell");
  ASSERT_GT(shell, 0);
  PidOf(log_ + ".sleeper");
  pid_t keeper = ParentOf(shell);
  ASSERT_GT(keeper, 1);
  ASSERT_EQ(0, kill(keeper, SIGKILL));
  ASSERT_TRUE(WaitForCursor("1")) << lwtest::FileBytes(errors_);
  ExpectNothingOfTheRunLeft(shell);
  EXPECT_EQ("linewdctl: events --exec: " + recorder_ +
                " for record 1 was not reported on: its keeper was ended by signal 9 (Killed)\n",
            lwtest::FileBytes(errors_));
  EXPECT_TRUE(follower.Running());
}

// A program killed at its time-out is killed with all that it started.
TEST_P(CtlAlertEndTest, TheTimeOutKillsAllThatTheProgramStarted) {
  Follower follower(Words({"--exec-timeout", "1"}), errors_);
  ASSERT_TRUE(WaitForCursor("0")) << lwtest::FileBytes(errors_);
  const std::string text = Text("hang");
  Report("Other", EVENTLOG_ERROR_TYPE, 9, {text.c_str()});
  ASSERT_TRUE(WaitForCursor("1")) << lwtest::FileBytes(errors_);
  ExpectNothingOfTheRunLeft();
  EXPECT_EQ("linewdctl: events --exec: " + recorder_ +
                " for record 1 ran longer than 1 second and was killed\n",
            lwtest::FileBytes(errors_));
  EXPECT_TRUE(follower.Running());
}

// What a program that succeeds leaves behind ends with its run too, before
// its event is recorded as handled.
TEST_P(CtlAlertEndTest, WhatTheProgramLeavesBehindEndsWithIt) {
  Follower follower(Words(), errors_);
  ASSERT_TRUE(WaitForCursor("0")) << lwtest::FileBytes(errors_);
  const std::string text = Text("leave");
  Report("Other", EVENTLOG_ERROR_TYPE, 9, {text.c_str()});
  ASSERT_TRUE(WaitForCursor("1")) << lwtest::FileBytes(errors_);
  ExpectNothingOfTheRunLeft();
  EXPECT_EQ(Line(1, "Error|9|Other|Application|" + text), lwtest::FileBytes(log_));
  EXPECT_EQ("", lwtest::FileBytes(errors_));
  EXPECT_TRUE(follower.Running());
}

INSTANTIATE_TEST_SUITE_P(Escapes, CtlAlertEndTest, ::testing::ValuesIn(kEscapes),
                         [](const ::testing::TestParamInfo<Escape>& info) {
                           return std::string(info.param.name);
                         });

// A follower started with SIGCHLD ignored, which exec keeps, still sees its
// program end, rather than wait for the time-out.
TEST_F(CtlAlertTest, AnIgnoredChildSignalIsNotInherited) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import os, signal, sys\n"
                                   "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                                   "os.execv(sys.argv[1], sys.argv[1:])\n",
                                   lwtest::LinewdctlPath()};
  for (const std::string& w : Words({"--exec-timeout", "5"})) argv.push_back(w);
  lwtest::BackgroundProgram follower(argv, errors_);
  ASSERT_TRUE(WaitForCursor("0")) << lwtest::FileBytes(errors_);
  Report("Other", EVENTLOG_ERROR_TYPE, 9, {"one"});
  ASSERT_TRUE(WaitForCursor("1")) << lwtest::FileBytes(errors_);
  EXPECT_EQ(Line(1, "Error|9|Other|Application|one"), lwtest::FileBytes(log_));
  EXPECT_EQ("", lwtest::FileBytes(errors_));
}

// A cursor that another user could set, or a link, is refused before any
// program runs.
TEST_F(CtlAlertTest, RefusesACursorThatIsNotItsOwn) {
  std::string open = root / "open";
  mkdir(open.c_str(), 0777);
  chmod(open.c_str(), 0777);
  std::ofstream(root / "target") << "3\n";
  symlink((root / "target").c_str(), (root / "link").c_str());
  std::ofstream(root / "garbage") << "three\n";
  std::ofstream(root / "shared") << "3\n";
  chmod((root / "shared").c_str(), 0666);
  struct Case {
    std::string cursor;
    std::string problem;
  } cases[] = {
      {open + "/cursor", "the folder " + open +
                             " of the cursor file is not only yours to change; keep the cursor in "
                             "a folder of your own"},
      {root / "link", "cannot open the cursor file " + (root / "link") + ": it is a symbolic link"},
      {root / "garbage", "the cursor file " + (root / "garbage") + " does not hold a record number"},
      {root / "shared", "the cursor file " + (root / "shared") + " is not a file that only you can change"},
      {root / "absent/cursor", "cannot reach the folder " + (root / "absent") +
                                   " of the cursor file: No such file or directory"},
  };
  for (const Case& c : cases) {
    lwtest::ProgramResult r = Ctl({"events", "--follow", "--cursor", c.cursor, "--exec", recorder_, log_});
    EXPECT_EQ(1, r.status) << c.cursor;
    EXPECT_EQ("linewdctl: events --exec: " + c.problem + "\n", r.err);
    EXPECT_EQ("", r.out);
  }
  EXPECT_EQ("", lwtest::FileBytes(log_));
}

// The example mail script of dist/, as the alert unit runs it, against a
// sendmail of the test's own that records what it was given: the event in
// the body, a subject that names the host and its new state and that no
// text can add a header to, the recipient on the command line. It never
// meets a real mail system.
TEST_F(CtlAlertTest, ExampleMailScriptMailsThroughSendmail) {
  const std::string fake = root / "sendmail";
  std::ofstream(fake) << "#!/bin/sh\n"
                         "printf 'args:' >> \"$LW_TEST_MAIL\"\n"
                         "for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$LW_TEST_MAIL\"; done\n"
                         "printf '\\n' >> \"$LW_TEST_MAIL\"\n"
                         "cat >> \"$LW_TEST_MAIL\"\n";
  chmod(fake.c_str(), 0700);
  const std::string mail = root / "mail.txt";
  setenv("LW_SENDMAIL", fake.c_str(), 1);
  setenv("LW_MAIL_TO", "ops@example.invalid", 1);
  setenv("LW_TEST_MAIL", mail.c_str(), 1);
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  const std::string evil = "DNS lookup failed.  Unable to resolve host name evil\x1b[2J\rBcc: "
                           "x@example.invalid to an IP address.  Possible causes:  DNS "
                           "configuration error, DNS server unreachable, local network "
                           "configuration error, or misspelling of host name.";
  {
    Follower follower({"events", "--follow", "--cursor", cursor_, "--exec", LW_ALERT_MAIL},
                      errors_);
    ASSERT_TRUE(WaitForCursor("0")) << lwtest::FileBytes(errors_);
    Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {evil.c_str()});
    Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {kRestored});
    Report("Other", EVENTLOG_WARNING_TYPE, 7, {"disk nearly full\r\nsecond line"});
    ASSERT_TRUE(WaitForCursor("3")) << lwtest::FileBytes(errors_);
    // Without a sendmail the event is not mailed, and the follower says so.
    setenv("LW_SENDMAIL", (root / "absent").c_str(), 1);
  }
  const std::string head = "args: [-odi] [-oi] [--] [ops@example.invalid]\nTo: ops@example.invalid\n"
                           "Subject: [Linewarden " + std::string(host) + "] ";
  const std::string type = "Content-Type: text/plain; charset=UTF-8\n\n";
  auto tail = [&](int record, const char* log, const char* source, int id) {
    return "\n-- \nRecord " + std::to_string(record) + " of the " + log + " log at " +
           TimeOf(record) + ", source " + source + ", event " + std::to_string(id) + ", on " +
           host + ".\n";
  };
  std::string mailed = lwtest::FileBytes(mail);
  EXPECT_EQ(head + "evil[2JBcc: x@example.invalid is down\n" + type + evil + "\n" +
                tail(1, "Application", "Linewarden", 1002) +
                head + "127.0.0.2 is up again after 125 seconds down\n" + type +
                "Connection restored after previous failure.  The connection was down for 2 "
                "minutes, 5 seconds.\n\nICMP connection to 127.0.0.2 successful.  Round-trip "
                "time was less than 5 ms.\n" +
                tail(2, "Application", "Linewarden", 1000) +
                head + "Warning: disk nearly full\n" + type + "disk nearly full\nsecond line\n" +
                tail(3, "Application", "Other", 7),
            mailed);
  EXPECT_EQ("", lwtest::FileBytes(errors_));

  Follower again({"events", "--follow", "--cursor", cursor_, "--exec", LW_ALERT_MAIL}, errors_);
  ASSERT_TRUE(WaitForCursor("3"));
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {kOutage});
  ASSERT_TRUE(WaitForCursor("4")) << lwtest::FileBytes(errors_);
  EXPECT_EQ("linewarden-alert-mail: there is no " + (root / "absent") +
                "; record 4 was not mailed\n"
                "linewdctl: events --exec: " LW_ALERT_MAIL " for record 4 exited with status 1\n",
            lwtest::FileBytes(errors_));
  EXPECT_EQ(mailed, lwtest::FileBytes(mail)) << "nothing more was mailed";
  unsetenv("LW_SENDMAIL");
  unsetenv("LW_MAIL_TO");
  unsetenv("LW_TEST_MAIL");
}

// The example webhook program of dist/, against a receiver of the test's
// own on loopback: one POST a record, whose body is the event as JSON with
// the host, its state and the machine's name; a receiver that is not there,
// answers with an error or does not answer within the time-out is reported
// as not posted, and the follower reports the failure.
TEST_F(CtlAlertTest, ExampleWebhookPostsTheEventAsJson) {
  lwtest::LoopbackReceiver receiver;
  ASSERT_NE(0, receiver.port());
  int absent = lwtest::FreeLoopbackPort();
  ASSERT_NE(0, absent);
  // Straight to loopback, whatever proxy the test's environment names.
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                            "ALL_PROXY"}) {
    unsetenv(proxy);
  }
  setenv("LW_WEBHOOK_URL", ("http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook").c_str(),
         1);
  {
    Follower follower({"events", "--follow", "--cursor", cursor_, "--exec", LW_ALERT_WEBHOOK},
                      errors_);
    ASSERT_TRUE(WaitForCursor("0")) << lwtest::FileBytes(errors_);
    Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {kRestored});
    ASSERT_TRUE(WaitForCursor("1")) << lwtest::FileBytes(errors_);
    setenv("LW_WEBHOOK_URL", ("http://127.0.0.1:" + std::to_string(absent) + "/hook").c_str(), 1);
  }
  std::vector<lwtest::LoopbackReceiver::Request> posted = receiver.Requests();
  ASSERT_EQ(1u, posted.size());
  EXPECT_EQ("POST", posted[0].method);
  EXPECT_EQ("/hook", posted[0].target);
  std::ofstream(root / "posted.json") << posted[0].body;
  lwtest::ProgramResult parsed = lwtest::RunProgram(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "e = json.load(open(sys.argv[1], encoding='utf-8'))\n"
       "for k in ('record', 'time', 'host', 'state', 'down_seconds', 'replay', 'source', 'text'):\n"
       "    print(k, json.dumps(e[k]))\n"
       "print(e['machine'] == sys.argv[2])\n",
       root / "posted.json", []() {
         char name[256] = "";
         gethostname(name, sizeof name - 1);
         return std::string(name);
       }()});
  EXPECT_EQ("", parsed.err) << posted[0].body;
  EXPECT_EQ("record 1\ntime \"" + TimeOf(1) +
                "\"\nhost \"127.0.0.2\"\nstate \"up\"\ndown_seconds 125\nreplay false\n"
                "source \"Linewarden\"\ntext \"Connection restored after previous failure.  The "
                "connection was down for 2 minutes, 5 seconds.\\n\\nICMP connection to 127.0.0.2 "
                "successful.  Round-trip time was less than 5 ms.\"\nTrue\n",
            parsed.out);
  EXPECT_EQ("", lwtest::FileBytes(errors_));

  // A receiver that is not there, one in trouble, and one that never
  // answers, which the time-out gives up on.
  lwtest::LoopbackReceiver failing(503);
  lwtest::LoopbackReceiver silent(0);
  ASSERT_NE(0, failing.port());
  ASSERT_NE(0, silent.port());
  setenv("LW_WEBHOOK_TIMEOUT", "1", 1);
  const struct {
    int port;
    const char* problem;
  } failures[] = {
      {absent, "curl: (7) "},
      {failing.port(), "curl: (22) The requested URL returned error: 503"},
      {silent.port(), "curl: (28) Operation timed out after "},
  };
  int record = 1;
  for (const auto& f : failures) {
    setenv("LW_WEBHOOK_URL", ("http://127.0.0.1:" + std::to_string(f.port) + "/hook").c_str(), 1);
    truncate(errors_.c_str(), 0);
    Follower again({"events", "--follow", "--cursor", cursor_, "--exec", LW_ALERT_WEBHOOK},
                   errors_);
    ASSERT_TRUE(WaitForCursor(std::to_string(record)));
    Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {kOutage});
    ++record;
    ASSERT_TRUE(WaitForCursor(std::to_string(record))) << lwtest::FileBytes(errors_);
    std::string errors = lwtest::FileBytes(errors_);
    std::string r = std::to_string(record);
    EXPECT_EQ(0u, errors.find("linewarden-alert-webhook: record " + r + " was not posted: " +
                              f.problem))
        << errors;
    EXPECT_NE(std::string::npos, errors.find("\nlinewdctl: events --exec: " LW_ALERT_WEBHOOK
                                             " for record " + r + " exited with status 1\n"))
        << errors;
  }
  EXPECT_EQ(1u, receiver.Requests().size());
  EXPECT_EQ(1u, failing.Requests().size());
  EXPECT_EQ(1u, silent.Requests().size());
  unsetenv("LW_WEBHOOK_TIMEOUT");
  unsetenv("LW_WEBHOOK_URL");
}

}  // namespace
