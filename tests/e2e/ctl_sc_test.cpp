// linewdctl sc, run as an administrator runs it, on services of the layer
// tests' small service image in the test's own machine root: the exact
// output of sc query, queryex, qc, qfailure and of the controls, the exit
// codes, sc boot and sc failure, and the supervisor linewdctl scm.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/event_log_reading.h"
#include "platform/posix/layer.h"
#include "platform/win32.h"
#include "support/linewdctl.h"
#include "support/run_program.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace {

struct Output {
  std::string text;  // standard output, then standard error
  int status;
};

Output Ctl(const std::string& words) {
  Output out;
  out.text = lwtest::RunCommand(lwtest::LinewdctlCommand(words) + " 2>&1", &out.status);
  return out;
}

// A command that fails: the exact text it prints (empty for its usage:
// then only that a line of what was wrong comes before it is checked) and
// its exit status.
struct Refusal {
  const char* words;
  std::string text;
  int status;
};

template <size_t N>
void ExpectRefused(const Refusal (&cases)[N]) {
  for (const Refusal& c : cases) {
    Output out = Ctl(c.words);
    if (c.text.empty()) {
      EXPECT_EQ(out.text.rfind("linewdctl: sc", 0), 0u) << c.words << out.text;
      EXPECT_NE(out.text.find("\nUsage:\n  linewdctl sc "), std::string::npos) << c.words << out.text;
    } else {
      EXPECT_EQ(out.text, c.text) << c.words;
    }
    EXPECT_EQ(out.status, c.status) << c.words;
  }
}

// The block of sc query for a state, with what this service accepts; the
// name, type and state lines end in blanks as sc's do.
std::string Block(const char* name, const char* state, const char* controls, DWORD exitCode = 0,
                  const char* checkPoint = "0x0", const char* waitHint = "0x0") {
  char exitLine[64];
  snprintf(exitLine, sizeof exitLine, "%lu  (0x%lx)", static_cast<unsigned long>(exitCode),
           static_cast<unsigned long>(exitCode));
  return std::string("\nSERVICE_NAME: ") + name +
         " \n"
         "        TYPE               : 10  WIN32_OWN_PROCESS  \n"
         "        STATE              : " +
         state +
         " \n"
         "                                (" +
         controls +
         ")\n"
         "        WIN32_EXIT_CODE    : " +
         exitLine +
         "\n"
         "        SERVICE_EXIT_CODE  : 0  (0x0)\n"
         "        CHECKPOINT         : " +
         checkPoint +
         "\n"
         "        WAIT_HINT          : " +
         waitHint + "\n\n";
}

const char kAll[] = "STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN";
const char kNone[] = "NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN";

class CtlScTest : public lwtest::RootTest {
 protected:
  void SetUp() override {
    manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
  }
  void TearDown() override {
    for (const char* name : {"TestService", "OtherService"}) {
      SC_HANDLE s = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
      if (s == nullptr) continue;
      SERVICE_STATUS status;
      ControlService(s, SERVICE_CONTROL_STOP, &status);
      CloseServiceHandle(s);
    }
    for (const char* stem : {"testservice", "otherservice"}) {
      std::ifstream in(root / (std::string("run/") + stem + ".lock"));
      long pid = 0;
      if (in >> pid && pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
    }
    CloseServiceHandle(manager);
  }

  void Install(const char* name, DWORD start, const char* dependencies = "Tcpip\0") {
    SC_HANDLE s =
        CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                       SERVICE_ERROR_NORMAL, lw::UnixToDosPath(LW_TEST_SERVICE_IMAGE).c_str(),
                       nullptr, nullptr, dependencies, nullptr, nullptr);
    ASSERT_NE(s, nullptr) << GetLastError();
    CloseServiceHandle(s);
  }

  bool WaitForState(const char* name, const char* state) {
    std::string wanted = std::string("STATE              : ") + state + " \n";
    return lwtest::WaitFor([&] {
      return Ctl(std::string("sc query ") + name).text.find(wanted) != std::string::npos;
    });
  }

  SC_HANDLE manager = nullptr;
};

TEST_F(CtlScTest, QueryAndControlsPrintTheStatusFieldByField) {
  // The service reports stopped only once the test releases it, so that
  // `sc stop` prints the handler's stop-pending for certain.
  std::ofstream(root / "mode") << "hold-stop\n";
  Install("TestService", SERVICE_DEMAND_START);
  Output never = Ctl("sc query TestService");
  EXPECT_EQ(never.text, Block("TestService", "1  STOPPED", kNone, ERROR_SERVICE_NEVER_STARTED));
  EXPECT_EQ(never.status, 0);

  Output started = Ctl("sc start TestService");
  EXPECT_EQ(started.status, 0) << started.text;
  std::ifstream in(root / "run/testservice.lock");
  long pid = 0;
  in >> pid;
  EXPECT_NE(started.text.find("        PID                : " + std::to_string(pid) +
                              "\n"
                              "        FLAGS              :\n\n"),
            std::string::npos)
      << started.text;
  ASSERT_TRUE(WaitForState("TestService", "4  RUNNING"));
  EXPECT_EQ(Ctl("sc query TestService").text, Block("TestService", "4  RUNNING", kAll));

  struct Step {
    const char* words;
    std::string text;
    int status;
  };
  const Step steps[] = {
      {"sc pause TestService", Block("TestService", "7  PAUSED", kAll), 0},
      {"sc interrogate TestService", Block("TestService", "7  PAUSED", kAll), 0},
      {"sc continue TestService", Block("TestService", "4  RUNNING", kAll), 0},
      {"sc control TestService 200", Block("TestService", "4  RUNNING", kAll), 0},
      {"sc control TestService 0x81", Block("TestService", "4  RUNNING", kAll), 0},
      {"sc control TestService 5",
       "linewdctl: sc control TestService: The parameter is incorrect. (87)\n", 1},
      {"sc start TestService",
       "linewdctl: sc start TestService: An instance of the service is already running. (1056)\n",
       1},
      {"sc stop TestService", Block("TestService", "3  STOP_PENDING", kAll), 0},
  };
  for (const Step& s : steps) {
    Output out = Ctl(s.words);
    EXPECT_EQ(out.text, s.text) << s.words;
    EXPECT_EQ(out.status, s.status) << s.words;
  }
  std::ofstream(root / "release");
  ASSERT_TRUE(WaitForState("TestService", "1  STOPPED"));
  EXPECT_EQ(Ctl("sc query TestService").text, Block("TestService", "1  STOPPED", kNone));
  Output inactive = Ctl("sc interrogate TestService");
  EXPECT_EQ(inactive.text,
            "linewdctl: sc interrogate TestService: The service has not been started. (1062)\n");
  EXPECT_EQ(inactive.status, 1);
}

TEST_F(CtlScTest, FailuresNameTheCommandTheTextAndTheCode) {
  std::ofstream(root / "mode") << "stop-only\n";
  Install("TestService", SERVICE_DEMAND_START);
  ASSERT_EQ(Ctl("sc start TestService").status, 0);
  ASSERT_TRUE(WaitForState("TestService", "4  RUNNING"));
  const Refusal cases[] = {
      {"sc query NoSuchService",
       "linewdctl: sc query NoSuchService: The specified service does not exist as an installed "
       "service. (1060)\n",
       1},
      {"sc stop NoSuchService",
       "linewdctl: sc stop NoSuchService: The specified service does not exist as an installed "
       "service. (1060)\n",
       1},
      {"sc pause TestService",
       "linewdctl: sc pause TestService: The requested control is not valid for this service. "
       "(1052)\n",
       1},
      {"sc control TestService 256", "", 87},
      {"sc control TestService twelve", "", 87},
      {"sc frobnicate TestService", "", 87},
      {"sc query", "", 87},
  };
  ExpectRefused(cases);
}

// boot starts the automatic-start services, a dependency before the service
// that needs it, and leaves the demand-start ones alone.
TEST_F(CtlScTest, BootStartsTheAutomaticServices) {
  Install("OtherService", SERVICE_AUTO_START, "Tcpip\0TestService\0");
  Install("TestService", SERVICE_AUTO_START);
  Install("ManualService", SERVICE_DEMAND_START);
  Output boot = Ctl("sc boot");
  EXPECT_EQ(boot.status, 0) << boot.text;
  EXPECT_NE(boot.text.find("TestService: started\n"), std::string::npos) << boot.text;
  EXPECT_NE(boot.text.find("OtherService: started\n"), std::string::npos) << boot.text;
  EXPECT_EQ(boot.text.find("ManualService"), std::string::npos) << boot.text;
  EXPECT_TRUE(WaitForState("TestService", "4  RUNNING"));
  EXPECT_TRUE(WaitForState("OtherService", "4  RUNNING"));
  EXPECT_EQ(Ctl("sc query ManualService").text,
            Block("ManualService", "1  STOPPED", kNone, ERROR_SERVICE_NEVER_STARTED));

  Output again = Ctl("sc boot");
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.text.find("TestService: already running\n"), std::string::npos) << again.text;
}

// An entry under Services that sc boot cannot read (a key whose name is
// longer than any service's, left in the file by an older layer that
// allowed it) is passed over; the services after it still start.
TEST_F(CtlScTest, BootSkipsAnEntryItCannotRead) {
  Install("TestService", SERVICE_AUTO_START);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root / "registry.db").c_str(), &db), SQLITE_OK);
  // Named to sort before TestService, so that it comes first.
  std::string planted = "INSERT INTO key (path) VALUES "
                        "('HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" +
                        std::string(300, 'A') + "')";
  EXPECT_EQ(sqlite3_exec(db, planted.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  Output boot = Ctl("sc boot");
  EXPECT_EQ(boot.status, 0) << boot.text;
  EXPECT_EQ(boot.text, "TestService: started\n");
  EXPECT_TRUE(WaitForState("TestService", "4  RUNNING"));
}

std::string ServicePidText(const lwtest::TempRoot& root, const char* stem) {
  std::ifstream in(root / (std::string("run/") + stem + ".lock"));
  long pid = 0;
  in >> pid;
  return std::to_string(pid);
}

TEST_F(CtlScTest, QueryexAndQcPrintWhatScPrints) {
  Install("TestService", SERVICE_AUTO_START, "Tcpip\0OtherService\0");
  EXPECT_EQ(Ctl("sc queryex TestService").text,
            Block("TestService", "1  STOPPED", kNone, ERROR_SERVICE_NEVER_STARTED)
                    .substr(0, Block("TestService", "1  STOPPED", kNone,
                                     ERROR_SERVICE_NEVER_STARTED).size() - 1) +
                "        PID                : 0\n"
                "        FLAGS              :\n\n");
  Output qc = Ctl("sc qc TestService");
  EXPECT_EQ(qc.status, 0);
  EXPECT_EQ(qc.text, "[SC] QueryServiceConfig SUCCESS\n\n"
                     "SERVICE_NAME: TestService\n"
                     "        TYPE               : 10  WIN32_OWN_PROCESS\n"
                     "        START_TYPE         : 2   AUTO_START\n"
                     "        ERROR_CONTROL      : 1   NORMAL\n"
                     "        BINARY_PATH_NAME   : " + lw::UnixToDosPath(LW_TEST_SERVICE_IMAGE) +
                     "\n"
                     "        LOAD_ORDER_GROUP   : \n"
                     "        TAG                : 0\n"
                     "        DISPLAY_NAME       : TestService\n"
                     "        DEPENDENCIES       : Tcpip\n"
                     "                           : OtherService\n"
                     "        SERVICE_START_NAME : LocalSystem\n");

  Install("OtherService", SERVICE_DEMAND_START);
  ASSERT_EQ(Ctl("sc start OtherService").status, 0);
  ASSERT_TRUE(WaitForState("OtherService", "4  RUNNING"));
  std::string running = Block("OtherService", "4  RUNNING", kAll);
  EXPECT_EQ(Ctl("sc queryex OtherService").text,
            running.substr(0, running.size() - 1) + "        PID                : " +
                ServicePidText(root, "otherservice") + "\n        FLAGS              :\n\n");
  Output missing = Ctl("sc qc NoSuchService");
  EXPECT_EQ(missing.text,
            "linewdctl: sc qc NoSuchService: The specified service does not exist as an installed "
            "service. (1060)\n");
  EXPECT_EQ(missing.status, 1);
}

// sc failure keeps the actions in the service's key, as Windows keeps them;
// qfailure reads them back; an empty list removes them. What the layer does
// not carry out (a reboot, a command) is refused rather than kept.
TEST_F(CtlScTest, FailureSetsTheRecoveryActionsAndQfailureShowsThem) {
  Install("TestService", SERVICE_DEMAND_START);
  const std::string none =
      "[SC] QueryServiceConfig2 SUCCESS\n\n"
      "SERVICE_NAME: TestService\n"
      "        RESET_PERIOD (in seconds)    : 0\n"
      "        REBOOT_MESSAGE               : \n"
      "        COMMAND_LINE                 : \n\n";
  EXPECT_EQ(Ctl("sc qfailure TestService").text, none);
  Output set = Ctl("sc failure TestService reset= 86400 actions= restart/5000/restart/60000");
  EXPECT_EQ(set.text, "[SC] ChangeServiceConfig2 SUCCESS\n");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(Ctl("sc qfailure TestService").text,
            "[SC] QueryServiceConfig2 SUCCESS\n\n"
            "SERVICE_NAME: TestService\n"
            "        RESET_PERIOD (in seconds)    : 86400\n"
            "        REBOOT_MESSAGE               : \n"
            "        COMMAND_LINE                 : \n"
            "        FAILURE_ACTIONS              : RESTART -- Delay = 5000 milliseconds.\n"
            "                                       RESTART -- Delay = 60000 milliseconds.\n\n");
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TestService", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  uint32_t words[9] = {0};
  DWORD type = 0, size = sizeof words;
  EXPECT_EQ(RegQueryValueExA(key, "FailureActions", nullptr, &type,
                             reinterpret_cast<LPBYTE>(words), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  const uint32_t expected[9] = {86400, 0, 0, 2, 20, 1, 5000, 1, 60000};
  EXPECT_EQ(size, sizeof expected);
  EXPECT_TRUE(std::equal(words, words + 9, expected));

  const Refusal refused[] = {
      {"sc failure TestService reset= 60 actions= reboot/1000",
       "linewdctl: sc failure TestService: The request is not supported. (50)\n", 1},
      {"sc failure TestService reset= 60 actions= run/1000",
       "linewdctl: sc failure TestService: The request is not supported. (50)\n", 1},
      {"sc failure TestService actions= restart/1000", "", 87},
      {"sc failure TestService reset= 60 actions= restart", "", 87},
      {"sc failure TestService reset= 60 actions= explode/10", "", 87},
      {"sc failure TestService reset= x actions= restart/10", "", 87},
      {"sc failure TestService reset=", "", 87},
      {"sc failure NoSuchService reset= 60 actions= restart/10",
       "linewdctl: sc failure NoSuchService: The specified service does not exist as an "
       "installed service. (1060)\n",
       1},
  };
  ExpectRefused(refused);
  EXPECT_NE(Ctl("sc qfailure TestService").text.find("RESTART -- Delay = 60000"), std::string::npos)
      << "a refused change changed the actions";

  EXPECT_EQ(Ctl("sc failure TestService reset= 0 actions= \"\"").status, 0);
  EXPECT_EQ(Ctl("sc qfailure TestService").text, none);
}

// linewdctl scm in the foreground, as the unit runs it, its output in a
// file of the root; ended by SIGTERM as systemd ends it.
class Supervisor {
 public:
  explicit Supervisor(const lwtest::TempRoot& root)
      : out_(root / "scm.out"), program_({lwtest::LinewdctlPath(), "scm"}, out_) {}
  // SIGKILL, as a supervisor dies that leaves its services running.
  void Kill() { program_.Kill(); }
  // SIGTERM, then its exit status (-1 when it did not exit of itself
  // within the time its shutdown of the services may take).
  int Stop() { return program_.Stop(30); }
  std::string Output() const { return lwtest::FileBytes(out_); }

 private:
  std::string out_;
  lwtest::BackgroundProgram program_;
};

// The System log's events from the service manager, in order: the id in
// hex and the text, and the time each carries.
struct ManagerEvent {
  std::string text;
  int64_t time;
};

std::vector<ManagerEvent> TimedManagerEvents() {
  std::vector<lw::eventlog::EventRecord> events;
  std::vector<ManagerEvent> out;
  if (lw::eventlog::ReadEvents(0, "Service Control Manager", &events) != ERROR_SUCCESS) return out;
  for (const auto& e : events) {
    if (e.log != "System" || e.strings.size() != 1) continue;
    char id[16];
    snprintf(id, sizeof id, "%08X ", static_cast<unsigned>(e.eventId));
    out.push_back({id + e.strings[0], e.timeGenerated});
  }
  return out;
}

std::vector<std::string> ManagerEvents() {
  std::vector<std::string> texts;
  for (const ManagerEvent& e : TimedManagerEvents()) texts.push_back(e.text);
  return texts;
}

// sc query's line for a process that ended without its stopped report.
const char kAbortedLine[] = "WIN32_EXIT_CODE    : 1067  (0x42b)";

const char kTerminated[] = "C0001B77 The TestService service terminated unexpectedly.  It has "
                           "done this ";
const char kRestartIn300[] = " time(s).  The following corrective action will be taken in 300 "
                             "milliseconds: Restart the service.";

// A service process killed without its stopped report: the supervisor
// writes 7031 and restarts it after the delay, counting the failures until
// a reset period has passed without one; a service without actions gets
// 7034 and stays stopped. Stopping the supervisor shuts the services down.
TEST_F(CtlScTest, ScmRestartsAKilledServiceAndCountsItsFailures) {
  Install("TestService", SERVICE_AUTO_START);
  Install("OtherService", SERVICE_AUTO_START);
  ASSERT_EQ(Ctl("sc failure TestService reset= 2 actions= restart/300").status, 0);
  Supervisor scm(root);
  ASSERT_TRUE(WaitForState("TestService", "4  RUNNING"));
  ASSERT_TRUE(WaitForState("OtherService", "4  RUNNING"));

  // Two failures close together, then one after the reset period.
  const struct {
    bool afterTheResetPeriod;
    const char* count;
  } kills[] = {{false, "1"}, {false, "2"}, {true, "1"}};
  std::vector<std::string> expected = {
      "40001B7C The OtherService service entered the running state.",
      "40001B7C The TestService service entered the running state."};
  for (const auto& k : kills) {
    if (k.afterTheResetPeriod) {
      // The last failure was counted no later than the end of the second
      // its record carries; the reset period of 2 s has passed once the
      // clock is 3 s past that second's start.
      const std::vector<ManagerEvent> events = TimedManagerEvents();
      auto last = std::find_if(events.rbegin(), events.rend(), [](const ManagerEvent& e) {
        return e.text.rfind(kTerminated, 0) == 0;
      });
      ASSERT_NE(last, events.rend());
      const int64_t counted = last->time;
      ASSERT_TRUE(lwtest::WaitFor([&] { return time(nullptr) >= counted + 3; }, 10));
    }
    std::string before = ServicePidText(root, "testservice");
    ASSERT_EQ(kill(static_cast<pid_t>(std::stol(before)), SIGKILL), 0);
    ASSERT_TRUE(lwtest::WaitFor(
        [&] {
          return ServicePidText(root, "testservice") != before &&
                 Ctl("sc query TestService").text.find("4  RUNNING") != std::string::npos;
        },
        10))
        << "not restarted after failure " << k.count << "\n" << scm.Output();
    expected.push_back(std::string(kTerminated) + k.count + kRestartIn300);
    expected.push_back("40001B7C The TestService service entered the running state.");
  }

  ASSERT_EQ(kill(static_cast<pid_t>(std::stol(ServicePidText(root, "otherservice"))), SIGKILL), 0);
  ASSERT_TRUE(lwtest::WaitFor(
      [&] { return ManagerEvents().size() == expected.size() + 1; }, 10));
  expected.push_back("C0001B7A The OtherService service terminated unexpectedly.  It has done "
                     "this 1 time(s).");
  std::vector<std::string> events = ManagerEvents();
  std::sort(events.begin(), events.begin() + 2);  // the two starts of the boot, in either order
  // A restart follows only a failure recorded with one (7031): the 7034
  // above is the last word on OtherService.
  EXPECT_EQ(events, expected);
  EXPECT_NE(Ctl("sc query OtherService").text.find("1  STOPPED"), std::string::npos);

  EXPECT_EQ(scm.Stop(), 0) << scm.Output();
  EXPECT_NE(Ctl("sc query TestService").text.find("1  STOPPED"), std::string::npos);
  EXPECT_NE(Ctl("sc queryex TestService").text.find("PID                : 0\n"), std::string::npos);
  EXPECT_EQ(Ctl("sc query TestService").text.find(kAbortedLine), std::string::npos)
      << "the shutdown reads as a failure";
  std::string out = scm.Output();
  EXPECT_NE(out.find("TestService: started\n"), std::string::npos) << out;
  EXPECT_NE(out.find("TestService: restarted\n"), std::string::npos) << out;
}

// A service process killed under the supervisor, at the moments when an
// end is easiest to miss: right after a start by hand, before any look
// could have seen the process, either as soon as `sc start` returns (the
// service may not have reported yet) or as soon as its running report can
// be seen; while the supervisor is down; while a stop is pending. Each ends
// with its record in the log, once, in order, with a time no earlier than
// when the end could be found, and with the recovery that the record
// announces.
enum class KillAt {
  kAsTheStartReturns,
  kOnceItReportsRunning,
  kWhileSupervisorIsDown,
  kDuringPendingStop
};

struct KillCase {
  const char* name;
  KillAt when;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

class ScmKillTest : public CtlScTest, public ::testing::WithParamInterface<KillCase> {};

const char kTestRunning[] = "40001B7C The TestService service entered the running state.";

TEST_P(ScmKillTest, TheEndIsRecordedOnceAndAnsweredAsItShouldBe) {
  const KillCase& c = GetParam();
  if (c.when == KillAt::kDuringPendingStop) std::ofstream(root / "mode") << "hold-stop\n";
  Install("TestService", SERVICE_DEMAND_START);
  Install("OtherService", SERVICE_DEMAND_START);
  ASSERT_EQ(Ctl("sc failure TestService reset= 60 actions= restart/300").status, 0);
  const int64_t begin = time(nullptr);
  auto scm = std::make_unique<Supervisor>(root);
  ASSERT_EQ(Ctl("sc start TestService").status, 0);
  const std::string killed = ServicePidText(root, "testservice");
  const pid_t pid = static_cast<pid_t>(std::stol(killed));
  ASSERT_GT(pid, 1);
  const std::string failed = std::string(kTerminated) + "1" + kRestartIn300;
  int64_t foundFrom = 0;  // the earliest time that the failure's record may carry
  std::vector<std::string> expected;

  switch (c.when) {
    case KillAt::kAsTheStartReturns:
    case KillAt::kOnceItReportsRunning:
      // The running report's event is written before the state can be
      // seen, so a kill after it leaves that event in the log.
      if (c.when == KillAt::kOnceItReportsRunning) {
        ASSERT_TRUE(WaitForState("TestService", "4  RUNNING"));
      }
      foundFrom = time(nullptr);
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      expected = {kTestRunning, failed, kTestRunning};
      break;
    case KillAt::kWhileSupervisorIsDown: {
      ASSERT_TRUE(WaitForState("TestService", "4  RUNNING"));
      scm->Kill();
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      ASSERT_TRUE(lwtest::WaitFor([&] {
        return Ctl("sc query TestService").text.find(kAbortedLine) != std::string::npos;
      }));
      // The supervisor comes back in a later second than the end, so that
      // the record's time tells when the end was found.
      const int64_t ended = time(nullptr);
      ASSERT_TRUE(lwtest::WaitFor([&] { return time(nullptr) > ended; }, 5));
      foundFrom = time(nullptr);
      EXPECT_EQ(ManagerEvents(), std::vector<std::string>{kTestRunning})
          << "the end was written while no supervisor ran";
      scm = std::make_unique<Supervisor>(root);
      expected = {kTestRunning, failed, kTestRunning};
      break;
    }
    case KillAt::kDuringPendingStop: {
      ASSERT_TRUE(WaitForState("TestService", "4  RUNNING"));
      Output stop = Ctl("sc stop TestService");
      ASSERT_NE(stop.text.find("3  STOP_PENDING"), std::string::npos) << stop.text;
      foundFrom = time(nullptr);
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      ASSERT_TRUE(lwtest::WaitFor([&] { return ManagerEvents().size() == 2; }, 10));
      // The supervisor restarts only what it has recorded as a failure,
      // in the look that finds it. The failure of another service, found
      // in a later look, shows that none was recorded for this end.
      ASSERT_EQ(Ctl("sc start OtherService").status, 0);
      ASSERT_TRUE(WaitForState("OtherService", "4  RUNNING"));
      ASSERT_EQ(kill(static_cast<pid_t>(std::stol(ServicePidText(root, "otherservice"))), SIGKILL),
                0);
      expected = {kTestRunning, "40001B7C The TestService service entered the stopped state.",
                  "40001B7C The OtherService service entered the running state.",
                  "C0001B7A The OtherService service terminated unexpectedly.  It has done this 1 "
                  "time(s)."};
      break;
    }
  }

  ASSERT_TRUE(lwtest::WaitFor(
      [&] {
        std::vector<std::string> now = ManagerEvents();
        return now.size() >= 2 && std::equal(expected.end() - 2, expected.end(), now.end() - 2);
      },
      10))
      << scm->Output();
  std::vector<ManagerEvent> events = TimedManagerEvents();
  std::vector<std::string> texts;
  for (const ManagerEvent& e : events) texts.push_back(e.text);
  // A kill before the service's first report leaves no running record
  // before the failure.
  if (c.when == KillAt::kAsTheStartReturns && !texts.empty() && texts[0] == failed) {
    expected.erase(expected.begin());
  }
  EXPECT_EQ(texts, expected) << scm->Output();
  const int64_t end = time(nullptr);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_GE(events[i].time, i == 0 ? begin : events[i - 1].time) << events[i].text;
    EXPECT_LE(events[i].time, end) << events[i].text;
    if (events[i].text == failed || events[i].text.find("stopped state") != std::string::npos) {
      EXPECT_GE(events[i].time, foundFrom) << events[i].text;
    }
  }

  Output test = Ctl("sc query TestService");
  if (c.when == KillAt::kDuringPendingStop) {
    EXPECT_NE(test.text.find("1  STOPPED"), std::string::npos) << test.text;
    EXPECT_NE(test.text.find("WIN32_EXIT_CODE    : 0  (0x0)"), std::string::npos) << test.text;
  } else {
    EXPECT_TRUE(WaitForState("TestService", "4  RUNNING")) << scm->Output();
    EXPECT_NE(ServicePidText(root, "testservice"), killed);
    EXPECT_NE(scm->Output().find("TestService: restarted\n"), std::string::npos) << scm->Output();
  }
  EXPECT_EQ(scm->Stop(), 0) << scm->Output();
}

const KillCase kKillCases[] = {
    {"AsAStartByHandReturns", KillAt::kAsTheStartReturns},
    {"OnceAStartByHandReportsRunning", KillAt::kOnceItReportsRunning},
    {"WhileTheSupervisorIsDown", KillAt::kWhileSupervisorIsDown},
    {"DuringAPendingStop", KillAt::kDuringPendingStop},
};

INSTANTIATE_TEST_SUITE_P(Kills, ScmKillTest, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
