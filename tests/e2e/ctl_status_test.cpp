// linewdctl status as an operator reads it: every kind of parameter that
// does not read as meant, on a machine root without the service, and the
// stored texts that every view shows escaped; and a running service in a
// pair of network namespaces of the test's own, whose hosts go through
// first success, outage and restoration.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/console_texts.h"
#include "support/linewdctl.h"
#include "support/net_pair.h"
#include "support/skip.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace {

const char kParameters[] = "System\\CurrentControlSet\\Services\\Linewarden\\Parameters";

void SetValue(const std::string& name, DWORD type, const std::string& bytes,
              const char* path = kParameters) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &key));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name.c_str(), 0, type,
                                          reinterpret_cast<const BYTE*>(bytes.data()),
                                          static_cast<DWORD>(bytes.size())));
  RegCloseKey(key);
}

std::string Sz(const std::string& text) { return text + std::string(1, '\0'); }

class CtlStatusTest : public lwtest::RootTest {};

TEST_F(CtlStatusTest, EveryKindOfBadParameterIsNamed) {
  std::string hosts = std::string(1, '\0') + "skipped" + std::string(2, '\0');
  SetValue("Hosts", REG_MULTI_SZ, hosts);
  SetValue("Alarm", REG_SZ, Sz("maybe"));
  SetValue("ManualReset", REG_DWORD, std::string("\x01\x00\x00\x00", 4));
  SetValue("LogSuccessMsgs", REG_SZ, Sz(std::string(2100, 'y')));
  SetValue("RefreshDelay", REG_SZ, Sz("abc"));
  SetValue("ICMPTimeOut", REG_SZ, Sz("99999"));
  lwtest::ProgramResult r = lwtest::RunLinewdctl({"status"}, {{"TZ", "UTC"}});
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      "Linewarden: not installed\n"
      "Last start: none in the event log\n"
      "Alarm: silent: the service is not running\n"
      "Machine root: " + root.path() + "\n"
      "\n"
      "Parameters of HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters, "
      "as stored and as the service reads them:\n"
      "  Hosts           REG_MULTI_SZ, 2 entries              no hosts\n"
      "      warning: the first entry is empty, which empties the whole list: no host is watched\n"
      "  Alarm           REG_SZ \"maybe\"                       on\n"
      "      warning: \"maybe\" is not a switch word (TRUE, FALSE, YES, NO, ON, OFF, T, F, Y, N or a "
      "number): the default, on, applies\n"
      "  ManualReset     REG_DWORD 0x1                        off\n"
      "      warning: a REG_DWORD value is not read, only REG_SZ: the default, off, applies\n"
      "  LogSuccessMsgs  REG_SZ \"" + std::string(60, 'y') + "...\" on\n"
      "      warning: 2101 bytes, more than the 2047 that are read: the default, on, applies\n"
      "  RefreshDelay    REG_SZ \"abc\"                         1 second\n"
      "      warning: \"abc\" is not a number: it reads as 0, which is below the least, 1, so 1 "
      "applies\n"
      "  ICMPTimeOut     REG_SZ \"99999\"                       30000 ms\n"
      "      warning: \"99999\" is above the most, 30000, so 30000 applies\n"
      "\n"
      "Hosts, as the event log tells them:\n"
      "  none\n",
      r.out);

  // The same as one JSON object, read back by a JSON parser.
  r = lwtest::RunLinewdctl({"status", "--json"}, {{"TZ", "UTC"}});
  ASSERT_EQ(0, r.status);
  lwtest::ProgramResult parsed = lwtest::RunProgram(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "s = json.loads(sys.argv[1])\n"
       "print(s['service'])\n"
       "for p in s['parameters']:\n"
       "    print(p['name'], p['set'], p['value'], p['reads'], len(p['warnings']))\n"
       "print(s['hosts'], s['machine_root'] == sys.argv[2])\n"
       "print(s['alarm'])\n",
       r.out, root.path()});
  EXPECT_EQ("", parsed.err);
  EXPECT_EQ(
      "{'name': 'Linewarden', 'state': 'not installed', 'process': None, 'started': None, "
      "'started_seconds': None}\n"
      "Hosts True 0 no hosts 1\n"
      "Alarm True 1 on 1\n"
      "ManualReset True 0 off 1\n"
      "LogSuccessMsgs True 1 on 1\n"
      "RefreshDelay True 1 1 second 1\n"
      "ICMPTimeOut True 30000 30000 ms 1\n"
      "[] True\n"
      "{'sounding': False, 'text': 'silent: the service is not running'}\n",
      parsed.out);
}

// Where a text stored in the registry is shown, by any command, it cannot
// drive a terminal: no control character reaches it but the line feeds of
// the output's own lines. Host entries, values and names have no line
// structure of their own, so their CR and LF are shown escaped too.
TEST_F(CtlStatusTest, StoredTextsCannotDriveTheTerminal) {
  const std::string nul(1, '\0');
  SetValue("Hosts", REG_MULTI_SZ,
           "ok" + nul + "a\rb" + nul + "\x1b]0;owned\x07" + nul + "c\xc2\x9b" "2Jd" + nul + nul);
  SetValue("Alarm", REG_SZ, Sz("on\r\n\x1b[2J"));
  const char kService[] = "SYSTEM\\CurrentControlSet\\Services\\Evil";
  SetValue("Type", REG_DWORD, std::string("\x10\0\0\0", 4), kService);
  SetValue("Start", REG_DWORD, std::string("\x03\0\0\0", 4), kService);
  SetValue("ImagePath", REG_EXPAND_SZ, Sz("Z:\\bin\\evil\r\x1b[2J"), kService);
  SetValue("DisplayName", REG_SZ, Sz("Evil\x1b]0;t\x07\n"), kService);
  SetValue("DependOnService", REG_MULTI_SZ, "Tcpip" + nul + "x\ry" + nul + nul, kService);
  SetValue("Name\rForged    REG_SZ    x", REG_SZ, Sz("1"), kService);
  const struct {
    std::vector<std::string> words;
    std::string shown;  // as the output shows it, on one line
  } cases[] = {
      {{"hosts", "list"}, "ok\na\\x0db\n\\x1b]0;owned\\x07\nc\\xc2\\x9b2Jd\n"},
      {{"status"}, "\n  a\\x0db            no report yet\n"},
      {{"status"}, "REG_SZ \"on\\x0d\\x0a\\x1b[2J\"           on\n"},
      {{"config"}, "REG_SZ \"on\\x0d\\x0a\\x1b[2J\"           on             on\n"},
      {{"reg", "query", std::string("HKLM\\") + kParameters},
       "\n    Hosts    REG_MULTI_SZ    ok\\0a\\x0db\\0\\x1b]0;owned\\x07\\0c\\xc2\\x9b2Jd\n"
       "    Alarm    REG_SZ    on\\x0d\\x0a\\x1b[2J\n"},
      {{"reg", "query", std::string("HKLM\\") + kService, "/s"},
       "\n    Name\\x0dForged    REG_SZ    x    REG_SZ    1\n"},
      {{"sc", "qc", "Evil"},
       "BINARY_PATH_NAME   : Z:\\bin\\evil\\x0d\\x1b[2J\n"},
      {{"sc", "qc", "Evil"}, "DISPLAY_NAME       : Evil\\x1b]0;t\\x07\\x0a\n"},
      {{"sc", "qc", "Evil"}, "\n                           : x\\x0dy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    lwtest::ProgramResult r = lwtest::RunLinewdctl(c.words, {{"TZ", "UTC"}});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_NE(std::string::npos, r.out.find(c.shown)) << r.out;
    for (size_t i = 0; i < r.out.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(r.out[i]);
      bool c1 = b == 0xc2 && i + 1 < r.out.size() && (r.out[i + 1] & 0xe0) == 0x80;
      EXPECT_TRUE((b >= 0x20 && b != 0x7f && !c1) || b == '\n')
          << "byte " << static_cast<int>(b) << " at " << i << " of\n" << r.out;
    }
  }
}

TEST_F(CtlStatusTest, RefusesWordsItDoesNotKnow) {
  lwtest::ProgramResult r = lwtest::RunLinewdctl({"status", "--all"});
  EXPECT_EQ(87, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(0u, r.err.find("linewdctl: status: unknown word '--all'\nUsage:\n  linewdctl status")) << r.err;
}

// The service runs in the first namespace and watches 192.0.2.2 in the
// second, where a firewall rule that drops echo requests makes the outage;
// 127.0.0.1 answers, and a name that the namespace's resolver (127.0.0.1,
// where nothing listens) cannot resolve stays down.
class StatusOfARunningService : public lwtest::RootTest {
 protected:
  void SetUp() override {
    LW_SKIP_UNLESS(lwtest::WhyNoNamespaces());
    std::string id = std::to_string(getpid());
    watcher_ = "lwst-w" + id;
    target_ = "lwst-t" + id;
    ASSERT_NO_FATAL_FAILURE(lwtest::AddNamespacePair(watcher_, target_, "lw8w" + id, "lw8t" + id));
  }
  void TearDown() override {
    if (watcher_.empty()) return;
    if (installed_) Run(lwtest::ShellQuote(LW_LINEWD) + " remove");
    lwtest::DeleteNamespacePair(watcher_, target_);
  }
  std::string Run(const std::string& commandLine, int* status = nullptr) {
    return lwtest::RunCommand("ip netns exec " + watcher_ + " " + commandLine + " 2>&1", status);
  }
  std::string Ctl(const std::string& words, int* status = nullptr) {
    return Run("env TZ=UTC " + lwtest::LinewdctlCommand(words), status);
  }
  // The record and time of the last event whose text holds `part`, once
  // there is one.
  bool WaitForEvent(const std::string& part, long long* time) {
    return lwtest::WaitFor([&] {
      sqlite3* db = nullptr;
      bool found = false;
      if (sqlite3_open_v2((root / "eventlog.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
          SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT time_generated FROM event WHERE instr(strings, ?1) > 0 "
                               "ORDER BY record DESC LIMIT 1",
                               -1, &q, nullptr) == SQLITE_OK) {
          sqlite3_bind_text(q, 1, part.c_str(), -1, SQLITE_TRANSIENT);
          if (sqlite3_step(q) == SQLITE_ROW) {
            *time = sqlite3_column_int64(q, 0);
            found = true;
          }
        }
        sqlite3_finalize(q);
      }
      sqlite3_close(db);
      return found;
    }, 30);
  }
  static std::string Utc(long long seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm utc;
    char text[32] = "";
    gmtime_r(&t, &utc);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
  }
  // The output with each length of time, which runs on with the clock, as
  // "D".
  static std::string Lengths(const std::string& text) {
    static const std::regex length(
        "(\\(|, for | after )(less than 1 second|((1 hour|[0-9]+ hours), )?"
        "((1 minute|[0-9]+ minutes), )?(1 second|[0-9]+ seconds))");
    return std::regex_replace(text, length, "$1D");
  }
  std::string watcher_, target_;
  bool installed_ = false;
};

TEST_F(StatusOfARunningService, TellsWhatIsDownNow) {
  std::string out = Run(lwtest::ShellQuote(LW_LINEWD) + " install");
  ASSERT_EQ(lwtest::kInstalled, out);
  installed_ = true;
  long long started = 0;
  ASSERT_TRUE(WaitForEvent("Service started successfully.", &started));
  for (const char* words :
       {"reg add 'HKLM\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters' RefreshDelay "
        "REG_SZ 1 /f",
        "reg add 'HKLM\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters' ICMPTimeOut "
        "REG_SZ 200 /f",
        "reg add 'HKLM\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters' Hosts "
        "REG_MULTI_SZ 192.0.2.2 127.0.0.1 nohost /f",
        "send REFRESH"}) {
    int status = -1;
    Ctl(words, &status);
    ASSERT_EQ(0, status) << words;
  }
  long long firstSuccess = 0, loopback = 0, lookup = 0;
  ASSERT_TRUE(WaitForEvent("ICMP connection to 192.0.2.2 successful.", &firstSuccess));
  ASSERT_TRUE(WaitForEvent("ICMP connection to 127.0.0.1 successful.", &loopback));
  ASSERT_TRUE(WaitForEvent("resolve host name nohost", &lookup));
  int status = -1;
  std::string pid = Ctl("status --json", &status);
  ASSERT_EQ(0, status) << pid;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(pid, m, std::regex("\"process\":([0-9]+)"))) << pid;
  // The alarm sounds while a host is down, by the log.
  auto head = [&](const std::string& down) {
    return "Linewarden: running, process " + m[1].str() + "\n"
      "Last start: " + Utc(started) + " (D ago)\n"
      "Alarm: sounding: " + down + "; a RESET silences it until a sweep finds one down\n"
      "Machine root: " + root.path() + "\n"
      "\n"
      "Parameters of HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters, "
      "as stored and as the service reads them:\n"
      "  Hosts           REG_MULTI_SZ, 3 entries              3 hosts\n"
      "  Alarm           REG_SZ \"True\"                        on\n"
      "  ManualReset     REG_SZ \"False\"                       off\n"
      "  LogSuccessMsgs  REG_SZ \"True\"                        on\n"
      "  RefreshDelay    REG_SZ \"1\"                           1 second\n"
      "  ICMPTimeOut     REG_SZ \"200\"                         200 ms\n"
      "\n"
      "Hosts, as the event log tells them since the last start:\n";
  };
  const std::string nohost =
      "  nohost     down since " + Utc(lookup) + ", for D\n"
      "               DNS lookup failed.  Unable to resolve host name nohost to an IP address.  "
      "Possible causes:  DNS configuration error, DNS server unreachable, local network "
      "configuration error, or misspelling of host name.\n";
  const std::string upLoopback = "  127.0.0.1  up: first success at " + Utc(loopback) + "\n";
  EXPECT_EQ(head("1 host down (nohost)") + "  192.0.2.2  up: first success at " + Utc(firstSuccess) + "\n" + upLoopback +
                nohost,
            Lengths(Ctl("status")));

  lwtest::NamespaceFirewall(target_,
                            "add table inet lwst; "
                            "add chain inet lwst input { type filter hook input priority 0; "
                            "policy accept; }; "
                            "add rule inet lwst input icmp type echo-request drop");
  long long down = 0;
  ASSERT_TRUE(WaitForEvent("ICMP connection to 192.0.2.2 failed.", &down));
  EXPECT_EQ(head("2 hosts down (192.0.2.2, nohost)") + "  192.0.2.2  down since " + Utc(down) + ", for D\n" +
                "               ICMP connection to 192.0.2.2 failed.    Request timed out.\n" +
                upLoopback + nohost,
            Lengths(Ctl("status")));

  lwtest::NamespaceFirewall(target_, "delete table inet lwst");
  long long restored = 0;
  ASSERT_TRUE(WaitForEvent("Connection restored after previous failure.", &restored));
  EXPECT_EQ(head("1 host down (nohost)") + "  192.0.2.2  up: restored at " + Utc(restored) + " after D\n" + upLoopback +
                nohost,
            Lengths(Ctl("status")));

  // With ManualReset the outages since the start keep it on, though no host
  // of the list as it now stands is down.
  for (const char* words :
       {"reg add 'HKLM\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters' ManualReset "
        "REG_SZ True /f",
        "reg add 'HKLM\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters' Hosts "
        "REG_MULTI_SZ 127.0.0.1 /f"}) {
    Ctl(words, &status);
    ASSERT_EQ(0, status) << words;
  }
  EXPECT_NE(std::string::npos,
            Ctl("status").find("Alarm: sounding unless a RESET was sent: ManualReset keeps it on"));

  out = Run(lwtest::ShellQuote(LW_LINEWD) + " remove");
  EXPECT_EQ(lwtest::kRemovedRunning, out);
  installed_ = false;
}

}  // namespace
