// linewdctl sc, run as an administrator runs it, on services of the layer
// tests' small service image in the test's own machine root: the exact
// output of sc query and of the controls, the exit codes, and sc boot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/layer.h"
#include "platform/win32.h"
#include "support/linewdctl.h"
#include "support/temp_root.h"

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
    for (int i = 0; i < 2000; ++i) {
      if (Ctl(std::string("sc query ") + name).text.find(wanted) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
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
  struct Case {
    const char* words;
    std::string text;
    int status;
  };
  const Case cases[] = {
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
  for (const Case& c : cases) {
    Output out = Ctl(c.words);
    if (c.text.empty()) {
      EXPECT_EQ(out.text.rfind("Usage:\n", 0), 0u) << c.words << out.text;
    } else {
      EXPECT_EQ(out.text, c.text) << c.words;
    }
    EXPECT_EQ(out.status, c.status) << c.words;
  }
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

}  // namespace
