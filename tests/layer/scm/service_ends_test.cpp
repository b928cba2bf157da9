// The end of a service process: a killed service is stopped, and each
// failure is taken once.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "layer/scm/service_test.h"
#include "platform/service_supervision.h"
#include "platform/win32.h"
#include "support/wait_for.h"

namespace {

using lwtest::Dword;
using lwtest::Outcome;
using lwtest::kServicesKey;

class ServiceEndsTest : public lwtest::ServiceTest {};

TEST_F(ServiceEndsTest, AKilledServiceIsStoppedAndStartsAgain) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(SignalService(SIGKILL, &pid));
  SERVICE_STATUS s = WaitForState(service, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  EXPECT_EQ(s.dwControlsAccepted, 0u);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  // The stale socket and lock file of the killed process block nothing.
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  WaitForState(service, SERVICE_RUNNING);
  EXPECT_NE(ServicePid(), pid);
  SERVICE_STATUS after;
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &after));
  EXPECT_EQ(after.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  CloseServiceHandle(service);
}

// Each end of a service process without its stopped report goes to one
// taker alone, whoever notices it: of several takers at once, one gets it;
// an end that a start noticed, before it wrote over the status, waits for
// the next take, before a later end that the take noticed itself.
TEST_F(ServiceEndsTest, EachFailureIsTakenOnceWhoeverNoticesIt) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  pid_t first = 0;
  ASSERT_NO_FATAL_FAILURE(SignalService(SIGKILL, &first));
  WaitForState(service, SERVICE_STOPPED);
  std::vector<std::vector<DWORD>> taken(4);
  std::vector<std::thread> takers;
  for (std::vector<DWORD>& pids : taken) {
    takers.emplace_back([this, &pids] {
      SC_HANDLE own = OpenServiceA(manager, "TestService", SERVICE_QUERY_STATUS);
      EXPECT_EQ(lw::scm::TakeServiceFailures(own, &pids), static_cast<DWORD>(ERROR_SUCCESS));
      CloseServiceHandle(own);
    });
  }
  for (std::thread& t : takers) t.join();
  std::vector<DWORD> all;
  for (const std::vector<DWORD>& pids : taken) all.insert(all.end(), pids.begin(), pids.end());
  EXPECT_EQ(all, std::vector<DWORD>{static_cast<DWORD>(first)});

  pid_t ends[2] = {0, 0};
  for (pid_t& pid : ends) {
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    WaitForState(service, SERVICE_RUNNING);
    ASSERT_NO_FATAL_FAILURE(SignalService(SIGKILL, &pid));
    WaitForState(service, SERVICE_STOPPED);
  }
  std::vector<DWORD> pids;
  EXPECT_EQ(lw::scm::TakeServiceFailures(service, &pids), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(pids, (std::vector<DWORD>{static_cast<DWORD>(ends[0]), static_cast<DWORD>(ends[1])}));
  EXPECT_EQ(lw::scm::TakeServiceFailures(service, &pids), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(pids.empty());
  SERVICE_STATUS s{};
  EXPECT_TRUE(QueryServiceStatus(service, &s));
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));

  SC_HANDLE configOnly = OpenServiceA(manager, "TestService", SERVICE_QUERY_CONFIG);
  EXPECT_EQ(lw::scm::TakeServiceFailures(configOnly, &pids), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(configOnly);
  CloseServiceHandle(service);
}

}  // namespace
