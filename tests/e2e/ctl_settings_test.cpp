// linewdctl hosts and config on an installed, running service: each change
// stored in the installer's form and read by the running service without a
// separate REFRESH (its next load reports 127.0.0.1 anew), and each kind of
// refusal leaving every parameter as it was.
#include <signal.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/console_texts.h"
#include "support/linewdctl.h"
#include "support/service_processes.h"
#include "support/skip.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace {

const char kParameters[] = "System\\CurrentControlSet\\Services\\Linewarden\\Parameters";
const char* const kNames[] = {"Hosts",          "Alarm",        "ManualReset",
                              "LogSuccessMsgs", "RefreshDelay", "ICMPTimeOut"};

// Every parameter's type and bytes, one string each.
std::vector<std::string> Parameters() {
  std::vector<std::string> values;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &key) != ERROR_SUCCESS) return values;
  for (const char* name : kNames) {
    DWORD type = 0, size = 0;
    std::string data;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      data.resize(size);
      RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
      data.resize(size);
    }
    values.push_back(std::to_string(type) + ":" + data);
  }
  RegCloseKey(key);
  return values;
}

// A REG_MULTI_SZ of the installer's form, as Parameters() shows it.
std::string MultiSz(const std::vector<std::string>& entries) {
  std::string bytes = "7:";
  for (const std::string& e : entries) bytes += e + std::string(1, '\0');
  return bytes + std::string(1, '\0');
}

// The service's events about 127.0.0.1 itself (not localhost's, which name
// it too): one for each load of the parameters, its first success.
int LoopbackEvents() {
  static const std::regex sentence("ICMP connection to 127\\.0\\.0\\.1 (successful|failed)");
  lwtest::ProgramResult r = lwtest::RunLinewdctl({"events", "--source", "Linewarden", "--json"});
  int n = 0;
  for (std::sregex_iterator i(r.out.begin(), r.out.end(), sentence), end; i != end; ++i) ++n;
  return n;
}

class CtlSettingsTest : public lwtest::RootTest {
 protected:
  void TearDown() override {
    for (pid_t pid : lwtest::ServicePids(root.path(), LW_LINEWD)) kill(pid, SIGKILL);
  }
};

TEST_F(CtlSettingsTest, ChangesReachTheServiceAndRefusalsStoreNothing) {
  LW_SKIP_UNLESS(lwtest::WhyNoIcmpSocket());
  ASSERT_EQ(lwtest::kInstalled, lwtest::RunCommand(lwtest::ShellQuote(LW_LINEWD) + " install"));
  ASSERT_TRUE(lwtest::WaitFor([] {
    return lwtest::RunLinewdctl({"sc", "query", "Linewarden"}).out.find("STATE              : 4") !=
           std::string::npos;
  }));
  const std::string sent = "REFRESH sent: the service reads the parameters now.\n";
  const std::string kept = "; the list is left as it was\n";
  std::vector<std::string> add253 = {"hosts", "add"};
  for (int i = 1; i <= 253; ++i) add253.push_back("10.0.1." + std::to_string(i));
  std::vector<std::string> set256 = {"hosts", "set"};
  for (int i = 1; i <= 256; ++i) set256.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  // 160 names of 50 characters: 255 slots would hold them, but not the
  // 8131 bytes that the service reads of the value.
  std::vector<std::string> setLong = {"hosts", "set"};
  for (int i = 0; i < 160; ++i) setLong.push_back(std::string(46, 'h') + std::to_string(1000 + i));
  const std::string longName(52, 'n');
  const std::string usage = "Usage:\n  linewdctl ";

  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;  // the whole of it, or its start where it ends in the usage
    int value;        // the parameter that changes (kNames' index), or -1
    std::string stored;
  };
  const Case cases[] = {
      {{"hosts", "add", "127.0.0.1"}, 0, "Hosts (1): 127.0.0.1\n" + sent, "", 0, MultiSz({"127.0.0.1"})},
      {{"hosts", "add", "localhost", "127.0.0.2"}, 0, "Hosts (3): 127.0.0.1 localhost 127.0.0.2\n" + sent,
       "", 0, MultiSz({"127.0.0.1", "localhost", "127.0.0.2"})},
      {{"hosts", "add", "LocalHost"}, 1, "",
       "linewdctl: hosts add: 'LocalHost' is in the list already as 'localhost'" + kept, -1, ""},
      {{"hosts", "add", "10.0.0.9", "10.0.0.9"}, 1, "",
       "linewdctl: hosts add: '10.0.0.9' is in the list already" + kept, -1, ""},
      {{"hosts", "add", "10.0.0.8", ""}, 1, "", "linewdctl: hosts add: an empty name is not a host" + kept,
       -1, ""},
      {{"hosts", "add", longName}, 1, "",
       "linewdctl: hosts add: '" + longName + "' has 52 characters, more than the 51 of a host name" + kept,
       -1, ""},
      {{"hosts", "add", "router 1"}, 1, "",
       "linewdctl: hosts add: 'router 1' holds a blank or a control character, which the service would "
       "take as part of the name" + kept, -1, ""},
      {add253, 1, "", "linewdctl: hosts add: 256 hosts, more than the 255 that the service watches" + kept,
       -1, ""},
      {set256, 1, "", "linewdctl: hosts set: 256 hosts, more than the 255 that the service watches" + kept,
       -1, ""},
      {setLong, 1, "",
       "linewdctl: hosts set: the list would take 8161 bytes, more than the 8131 that the service reads "
       "of it (it would watch no host at all)" + kept, -1, ""},
      {{"hosts", "remove", "127.0.0.2", "192.0.2.1"}, 1, "",
       "linewdctl: hosts remove: '192.0.2.1' is not in the list" + kept, -1, ""},
      {{"hosts", "remove"}, 87, "", "linewdctl: hosts remove: which HOST?\n" + usage, -1, ""},
      {{"config", "set", "RefreshDelay"}, 87, "", "linewdctl: config set: give NAME and VALUE\n" + usage,
       -1, ""},
      {{"config", "set", "Refresh", "60"}, 87, "", "linewdctl: config set: unknown setting 'Refresh'\n" + usage,
       -1, ""},
      {{"config", "set", "Hosts", "a"}, 87, "",
       "linewdctl: config set: the host list is set with linewdctl hosts add|remove|set\n" + usage, -1, ""},
      {{"hosts", "remove", "LOCALHOST"}, 0, "Hosts (2): 127.0.0.1 127.0.0.2\n" + sent, "", 0,
       MultiSz({"127.0.0.1", "127.0.0.2"})},
      {{"config", "set", "icmptimeout", "20"}, 0, "ICMPTimeOut: REG_SZ \"20\", read as 50 ms\n" + sent,
       "linewdctl: warning: ICMPTimeOut: \"20\" is below the least, 50, so 50 applies\n", 5, "1:20"},
      {{"config", "set", "Alarm", "maybe"}, 0, "Alarm: REG_SZ \"maybe\", read as on\n" + sent,
       "linewdctl: warning: Alarm: \"maybe\" is not a switch word (TRUE, FALSE, YES, NO, ON, OFF, T, F, Y, "
       "N or a number): the default, on, applies\n", 1, "1:maybe"},
      {{"config", "set", "RefreshDelay", "60"}, 0, "RefreshDelay: REG_SZ \"60\", read as 60 seconds\n" + sent,
       "", 4, "1:60"},
      {{"hosts", "set", "127.0.0.1"}, 0, "Hosts (1): 127.0.0.1\n" + sent, "", 0, MultiSz({"127.0.0.1"})},
  };
  int loads = 0;
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += (w.size() > 60 ? w.substr(0, 60) + "..." : w) + " ";
    if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
    SCOPED_TRACE(shown);
    std::vector<std::string> expected = Parameters();
    ASSERT_EQ(6u, expected.size());
    if (c.value >= 0) expected[static_cast<size_t>(c.value)] = c.stored;
    lwtest::ProgramResult r = lwtest::RunLinewdctl(c.words);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    if (c.status == 87) {
      EXPECT_EQ(0u, r.err.find(c.err)) << r.err;
    } else {
      EXPECT_EQ(c.err, r.err);
    }
    EXPECT_EQ(expected, Parameters());
    if (c.status == 0) {
      ++loads;
      EXPECT_TRUE(lwtest::WaitFor([&] { return LoopbackEvents() == loads; }, 30))
          << LoopbackEvents() << " events of 127.0.0.1 after " << loads << " loads";
    }
  }

  // Both views tell the stored values as the service reads them.
  lwtest::ProgramResult r = lwtest::RunLinewdctl({"hosts", "list"});
  EXPECT_EQ("127.0.0.1\n", r.out);
  EXPECT_EQ(0, r.status);
  r = lwtest::RunLinewdctl({"config"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(
      "Parameters of HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters:\n"
      "  NAME            STORED                               READ AS        DEFAULT\n"
      "  Hosts           REG_MULTI_SZ, 1 entry                1 host         no hosts\n"
      "  Alarm           REG_SZ \"maybe\"                       on             on\n"
      "      warning: \"maybe\" is not a switch word (TRUE, FALSE, YES, NO, ON, OFF, T, F, Y, N or a "
      "number): the default, on, applies\n"
      "  ManualReset     REG_SZ \"False\"                       off            off\n"
      "  LogSuccessMsgs  REG_SZ \"True\"                        on             on\n"
      "  RefreshDelay    REG_SZ \"60\"                          60 seconds     120 seconds\n"
      "  ICMPTimeOut     REG_SZ \"20\"                          50 ms          1200 ms\n"
      "      warning: \"20\" is below the least, 50, so 50 applies\n",
      r.out);
}

// Administrators who add hosts at the same moment each build on the list as
// it is when their change lands: every host is in the list afterwards.
TEST_F(CtlSettingsTest, HostsAddedAtOnceAllLand) {
  ASSERT_EQ(lwtest::kInstalled, lwtest::RunCommand(lwtest::ShellQuote(LW_LINEWD) + " install"));
  const int kAdders = 12;
  std::vector<lwtest::ProgramResult> results(kAdders);
  std::vector<std::thread> adders;
  for (int i = 0; i < kAdders; ++i) {
    adders.emplace_back([&results, i] {
      results[static_cast<size_t>(i)] =
          lwtest::RunLinewdctl({"hosts", "add", "127.0.0." + std::to_string(10 + i)});
    });
  }
  for (std::thread& t : adders) t.join();
  std::set<std::string> expected;
  for (int i = 0; i < kAdders; ++i) {
    EXPECT_EQ(0, results[static_cast<size_t>(i)].status) << results[static_cast<size_t>(i)].err;
    expected.insert("127.0.0." + std::to_string(10 + i));
  }
  lwtest::ProgramResult list = lwtest::RunLinewdctl({"hosts", "list"});
  ASSERT_EQ(0, list.status) << list.err;
  std::set<std::string> listed;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) listed.insert(line);
  EXPECT_EQ(expected, listed);
  EXPECT_EQ(static_cast<size_t>(kAdders), static_cast<size_t>(std::count(list.out.begin(), list.out.end(), '\n')));
}

// Without an installed service nothing is stored: the installer would write
// its defaults over it.
TEST_F(CtlSettingsTest, ChangesNeedAnInstalledService) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"hosts", "add", "127.0.0.1"}, {"config", "set", "Alarm", "no"}}) {
    lwtest::ProgramResult r = lwtest::RunLinewdctl(words);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find(": The specified service does not exist as an installed service. (1060)\n"))
        << r.err;
    EXPECT_TRUE(Parameters().empty());
  }
}

}  // namespace
