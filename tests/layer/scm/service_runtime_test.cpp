// The service process's side: the dispatcher, the controls that reach the
// handler, and the status that it reports, whatever befalls the disk or
// the root.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "layer/scm/service_test.h"
#include "platform/event_log_reading.h"
#include "platform/posix/layer.h"
#include "platform/win32.h"
#include "support/skip.h"
#include "support/small_tmpfs.h"
#include "support/wait_for.h"

namespace {

using lwtest::Dword;
using lwtest::Outcome;
using lwtest::kServicesKey;

class ServiceRuntimeTest : public lwtest::ServiceTest {};

struct ControlCase {
  DWORD control;
  BOOL result;
  DWORD error;
  DWORD stateAfter;
};

// Each control goes through the handler on the dispatcher's thread, and
// ControlService returns the status the handler left. The service holds
// its stopped report back until the test releases it, so that the stop's
// answer cannot already be the ServiceMain's stopped.
TEST_F(ServiceRuntimeTest, ControlsReachTheHandlerAndReturnTheStatusAfterIt) {
  SetMode("hold-stop");
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  const ControlCase cases[] = {
      {SERVICE_CONTROL_PAUSE, TRUE, 0, SERVICE_PAUSED},
      {SERVICE_CONTROL_INTERROGATE, TRUE, 0, SERVICE_PAUSED},
      {SERVICE_CONTROL_CONTINUE, TRUE, 0, SERVICE_RUNNING},
      {200, TRUE, 0, SERVICE_RUNNING},
      {SERVICE_CONTROL_STOP, TRUE, 0, SERVICE_STOP_PENDING},
  };
  for (const ControlCase& c : cases) {
    SERVICE_STATUS s;
    memset(&s, 0xee, sizeof s);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(ControlService(service, c.control, &s), c.result) << c.control;
    if (c.result) {
      EXPECT_EQ(GetLastError(), 0xdeadbeefu) << c.control;
    } else {
      EXPECT_EQ(GetLastError(), c.error) << c.control;
    }
    EXPECT_EQ(s.dwCurrentState, c.stateAfter) << c.control;
  }
  std::vector<std::string> expected = {"2", "4", "3", "200", "1"};
  EXPECT_EQ(Controls(), expected);
  EXPECT_EQ(Facts()["handler-on-dispatcher-thread"], "1");

  std::ofstream(root / "release");
  SERVICE_STATUS s = WaitForState(service, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  WaitForFact("dispatcher");
  EXPECT_EQ(Facts()["dispatcher"], "1 0");
  EXPECT_EQ(Facts()["main-returns"], "1");
  memset(&s, 0xee, sizeof s);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &s));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(access((root / "run/testservice.sock").c_str(), F_OK), -1);
  CloseServiceHandle(service);
}

// What the service does not accept, or cannot accept in its state, never
// reaches its handler; the status is filled in all the same.
TEST_F(ServiceRuntimeTest, ControlsAreCheckedAgainstTheLastStatus) {
  struct Case {
    const char* mode;
    DWORD waitFor;
    DWORD control;
    DWORD error;
  };
  const Case cases[] = {
      {"stop-only", SERVICE_RUNNING, SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},
      {"stop-only", SERVICE_RUNNING, SERVICE_CONTROL_CONTINUE, ERROR_INVALID_SERVICE_CONTROL},
      {"pending", SERVICE_START_PENDING, SERVICE_CONTROL_INTERROGATE,
       ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {"pending", SERVICE_START_PENDING, SERVICE_CONTROL_STOP, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
  };
  SC_HANDLE service = Install();
  ASSERT_NE(service, nullptr);
  for (const Case& c : cases) {
    SetMode(c.mode);
    unlink((root / "facts").c_str());
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    WaitForState(service, c.waitFor);
    WaitForFact("status-other-handle");
    SERVICE_STATUS s;
    memset(&s, 0xee, sizeof s);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ControlService(service, c.control, &s)) << c.mode << " " << c.control;
    EXPECT_EQ(GetLastError(), c.error) << c.mode << " " << c.control;
    EXPECT_EQ(s.dwCurrentState, c.waitFor) << c.mode << " " << c.control;
    EXPECT_TRUE(Controls().empty()) << c.mode << " " << c.control;
    // SIGTERM ends it: the shutdown control only where it is accepted.
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(SignalService(SIGTERM, &pid));
    SERVICE_STATUS after = WaitForState(service, SERVICE_STOPPED);
    EXPECT_EQ(after.dwWin32ExitCode, 0u);
  }
  CloseServiceHandle(service);
}

// Between its stopped report and the end of its process a service reads as
// it will once the process has gone: stopped, with the reported exit codes
// and no control accepted.
TEST_F(ServiceRuntimeTest, AServiceThatReportedStoppedReadsStoppedWhileItsProcessEnds) {
  SetMode("linger");
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  SERVICE_STATUS s;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  ASSERT_NO_FATAL_FAILURE(WaitForFact("stopped-reported"));
  pid_t pid = ServicePid();
  ASSERT_GT(pid, 1);
  for (bool ended : {false, true}) {
    if (ended) {
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      lwtest::WaitFor([&] { return kill(pid, 0) != 0; });
    } else {
      EXPECT_EQ(kill(pid, 0), 0);  // the process still lives
    }
    memset(&s, 0xee, sizeof s);
    ASSERT_TRUE(QueryServiceStatus(service, &s));
    EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << ended;
    EXPECT_EQ(s.dwControlsAccepted, 0u) << ended;
    EXPECT_EQ(s.dwWin32ExitCode, 1234u) << ended;
    EXPECT_EQ(s.dwServiceSpecificExitCode, 0u) << ended;
    EXPECT_EQ(s.dwCheckPoint, 0u) << ended;
    EXPECT_EQ(s.dwWaitHint, 0u) << ended;
  }
  CloseServiceHandle(service);
}

TEST_F(ServiceRuntimeTest, SigtermDeliversShutdownThenTheProcessEnds) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(SignalService(SIGTERM, &pid));
  SERVICE_STATUS s = WaitForState(service, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  EXPECT_EQ(Controls(), std::vector<std::string>{"5"});
  // Stopped means the liveness lock is free: the process has ended, and
  // without returning from its dispatcher.
  EXPECT_EQ(Facts().count("dispatcher"), 0u);
  CloseServiceHandle(service);
}
// A client of the control socket that connects and says nothing.
int SilentClient(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True while the service keeps the silent client's connection open.
bool StillConnected(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

// Clients that connect and send nothing hold only their own connections: a
// query, a control and the shutdown are all served while they wait.
TEST_F(ServiceRuntimeTest, SilentClientsHoldUpNoControl) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  int silent[3];
  for (int& fd : silent) {
    fd = SilentClient(root / "run/testservice.sock");
    ASSERT_GE(fd, 0) << strerror(errno);
  }
  SERVICE_STATUS s;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &s)) << GetLastError();
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_PAUSE, &s)) << GetLastError();
  ASSERT_TRUE(QueryServiceStatus(service, &s));
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_PAUSED));
  for (int fd : silent) EXPECT_TRUE(StillConnected(fd)) << "served only after a silent client";
  EXPECT_EQ(Controls(), (std::vector<std::string>{"4", "2"}));

  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(SignalService(SIGTERM, &pid));
  WaitForState(service, SERVICE_STOPPED);
  EXPECT_EQ(Controls(), (std::vector<std::string>{"4", "2", "5"}));
  EXPECT_TRUE(lwtest::WaitFor([&] { return kill(pid, 0) != 0; }, 3))
      << "the process outlived its shutdown";
  for (int fd : silent) {
    // The connection ended with the process, long before the five seconds
    // that the service gives a client for its request.
    EXPECT_FALSE(StillConnected(fd));
    close(fd);
  }
  CloseServiceHandle(service);
}

// A full disk takes nothing from the status: every report is taken and
// answered from the running service, the last one (stopped) is still
// recorded for after the process, and a stop ends the process. The events
// of the changes made meanwhile wait for the disk and land, in order, once
// it has room again.
TEST_F(ServiceRuntimeTest, AFullDiskNeitherWedgesNorFalsifiesTheStatus) {
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("to mount a tmpfs"));
  lwtest::SmallTmpfs disk(2 << 20);
  ASSERT_TRUE(disk.ok()) << disk.why();
  ASSERT_EQ(setenv("LINEWARDEN_ROOT", disk.path().c_str(), 1), 0);
  SC_HANDLE full = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(full, nullptr) << GetLastError();
  std::string image = lw::UnixToDosPath(LW_TEST_SERVICE_IMAGE);
  SC_HANDLE service = CreateServiceA(full, "TestService", "TestService", SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                     "Tcpip\0", nullptr, nullptr);
  ASSERT_NE(service, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  WaitForState(service, SERVICE_RUNNING);
  const std::string lock = disk.path() + "/run/testservice.lock";
  long pid = 0;
  std::ifstream(lock) >> pid;
  ASSERT_GT(pid, 1);
  ASSERT_TRUE(disk.Fill());

  struct Step {
    DWORD control;
    DWORD after;
  };
  const Step steps[] = {
      {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED},
      {SERVICE_CONTROL_INTERROGATE, SERVICE_PAUSED},
      {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING},
      {SERVICE_CONTROL_INTERROGATE, SERVICE_RUNNING},
  };
  for (const Step& step : steps) {
    SERVICE_STATUS s;
    ASSERT_TRUE(ControlService(service, step.control, &s)) << step.control << " " << GetLastError();
    EXPECT_EQ(s.dwCurrentState, step.after) << step.control;
    ASSERT_TRUE(QueryServiceStatus(service, &s));
    EXPECT_EQ(s.dwCurrentState, step.after) << step.control;
    EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0) << step.control;
  }
  SERVICE_STATUS s;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  disk.Empty();
  EXPECT_TRUE(lwtest::WaitFor([&] { return kill(static_cast<pid_t>(pid), 0) != 0; }, 5))
      << "the service process lives on after its stop";
  ASSERT_TRUE(QueryServiceStatus(service, &s));
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(s.dwWin32ExitCode, 0u) << "the stopped report was lost to the full disk";
  std::vector<lw::eventlog::EventRecord> events;
  ASSERT_EQ(lw::eventlog::ReadEvents(0, "", &events), static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<std::string> texts;
  for (const auto& e : events) texts.push_back(e.strings.empty() ? "" : e.strings[0]);
  EXPECT_EQ(texts, lwtest::kPauseContinueStop);
  if (kill(static_cast<pid_t>(pid), 0) == 0) kill(static_cast<pid_t>(pid), SIGKILL);
  CloseServiceHandle(service);
  CloseServiceHandle(full);
  setenv("LINEWARDEN_ROOT", root.path().c_str(), 1);
}

// A machine root deleted under a running service and installed anew: the
// orphan stops on its own, and neither marks the new instance stopped, nor
// takes its control socket, nor writes to its log.
TEST_F(ServiceRuntimeTest, AServiceWhoseRootWasDeletedStopsAndLeavesTheNewRootAlone) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  pid_t orphan = ServicePid();
  ASSERT_GT(orphan, 1);
  // The root goes at once, while the service may still be writing the
  // event of its start.
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  manager = nullptr;
  std::filesystem::remove_all(root.path());
  ASSERT_TRUE(std::filesystem::create_directory(root.path()));
  chmod(root.path().c_str(), 0700);

  manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr) << GetLastError();
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  pid_t fresh = ServicePid();
  EXPECT_NE(fresh, orphan);
  EXPECT_TRUE(lwtest::WaitFor([&] { return kill(orphan, 0) != 0; }, 5)) << "the orphan lives on";
  if (kill(orphan, 0) == 0) kill(orphan, SIGKILL);

  SERVICE_STATUS s;
  ASSERT_TRUE(QueryServiceStatus(service, &s));
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &s)) << GetLastError();
  std::vector<lw::eventlog::EventRecord> events;
  ASSERT_EQ(lw::eventlog::ReadEvents(0, "", &events), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(events.size(), 1u) << "an event of the orphan in the new log: "
                               << (events.empty() ? "" : events.back().strings[0]);
  EXPECT_EQ(events[0].strings, std::vector<std::string>{
                                   "The TestService service entered the running state."});
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s));
  WaitForState(service, SERVICE_STOPPED);
  CloseServiceHandle(service);
}

TEST(ServiceDispatcherTest, AProcessNotStartedAsAServiceCannotConnect) {
  char name[] = "TestService";
  SERVICE_TABLE_ENTRYA table[] = {{name, [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(RegisterServiceCtrlHandlerA("TestService", [](DWORD) {}), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_RUNNING;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetServiceStatus(0x4c570010, &s));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
