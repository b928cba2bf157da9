// ServiceMain, ReportServiceStatus, SignalServiceStop and
// ReleaseServiceResources on the scm, net and timing doubles, with the real
// registry, event log, mailslot and kernel in a fresh machine root.

#include <algorithm>

#include "service/control_handler.h"
#include "signals/listener.h"
#include "support/wait_for.h"
#include "unit/service_fixture.h"

namespace {

using lwtest::Row;
using lwtest::ServiceTest;
namespace scm = lwtest::scm;
namespace net = lwtest::net;
namespace timing = lwtest::timing;

TEST_F(ServiceTest, ANormalRunReportsTheTableFieldByField) {
  StartRunning();
  EXPECT_EQ(sharedState.workersRunning, 1);
  EXPECT_EQ(sharedState.winsockStarted, 1);
  EXPECT_NE(ReadWord(sharedState.commandMailslot), INVALID_HANDLE_VALUE);
  EXPECT_NE(sharedState.monitorThread, nullptr);
  EXPECT_NE(sharedState.listenerThread, nullptr);
  EXPECT_NE(sharedState.alarmThread, nullptr);
  ParkWorkers();
  Stop();
  lwtest::ExpectReports(
      scm::Reports(), lwtest::Concat(lwtest::StartRows(), {
                                                              {SERVICE_STOP_PENDING, 0, 1, 5000, 7},
                                                              {SERVICE_STOPPED, 0, 0, 0, 7},
                                                          }));
  EXPECT_EQ(scm::RegisteredName(), "Linewarden");
  EXPECT_EQ(scm::RegisteredHandler(), ServiceControlHandler);
  EXPECT_TRUE(scm::MainRanOnItsOwnThread());
  EXPECT_TRUE(scm::HandlerRanOnDispatcherThread());
  // Torn down: the event closed, Winsock and the mailslot released once.
  EXPECT_EQ(sharedState.stopEvent, nullptr);
  EXPECT_EQ(sharedState.workersRunning, 0);
  EXPECT_EQ(sharedState.winsockStarted, 0);
  EXPECT_EQ(ReadWord(sharedState.commandMailslot), INVALID_HANDLE_VALUE);
  EXPECT_EQ(net::StartupCount(), 1);
  EXPECT_EQ(net::CleanupCount(), 1);
  // The mailslot's name is free again.
  HANDLE again = CreateMailslotA(commandMailslotName, 128, MAILSLOT_WAIT_FOREVER, NULL);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(again);
}

TEST_F(ServiceTest, AFailedRegistrationReportsNothing) {
  scm::FailRegistration(ERROR_SERVICE_DOES_NOT_EXIST);
  scm::Start(ServiceMain, serviceName);
  EXPECT_TRUE(scm::WaitForMainReturn());
  EXPECT_TRUE(scm::WaitForDispatcher());
  EXPECT_TRUE(scm::Reports().empty());
  EXPECT_EQ(net::StartupCount(), 0);
  EXPECT_EQ(sharedState.stopEvent, nullptr);
}

class RefusedReportTest : public ServiceTest, public ::testing::WithParamInterface<size_t> {};

// A refused report stops the service at once; the stopped report carries
// the refusal's error. Before the start-up, Winsock was never started.
TEST_P(RefusedReportTest, ARefusedReportOfServiceMainStopsTheService) {
  const DWORD kRefusal = ERROR_INVALID_HANDLE;
  const size_t refused = GetParam();
  scm::RefuseReport(refused, kRefusal);
  scm::Start(ServiceMain, serviceName);
  ASSERT_TRUE(scm::WaitForMainReturn());
  EXPECT_TRUE(scm::WaitForDispatcher());
  std::vector<Row> rows = lwtest::StartRows();
  rows.resize(refused + 1);
  rows.push_back({SERVICE_STOPPED, kRefusal, 0, 0, 7});
  lwtest::ExpectReports(scm::Reports(), rows);
  std::vector<scm::Report> reports = scm::Reports();
  for (size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i].refused, i == refused) << i;
  EXPECT_EQ(sharedState.workersRunning, 0);
  EXPECT_EQ(sharedState.winsockStarted, 0);
  EXPECT_EQ(ReadWord(sharedState.commandMailslot), INVALID_HANDLE_VALUE);
  EXPECT_EQ(net::StartupCount(), refused == 3 ? 1 : 0);
  EXPECT_EQ(net::CleanupCount(), net::StartupCount());
}

// The three start-pending reports and the running report.
INSTANTIATE_TEST_SUITE_P(EachReport, RefusedReportTest, ::testing::Values(0u, 1u, 2u, 3u));

// The monitor and the listener exist when the alarm thread cannot be made:
// they are left running, the service stops with the creation's error.
TEST_F(ServiceTest, TheThirdThreadThatCannotBeCreatedStopsTheService) {
  lw::testing::SetCreateThreadFailure(2, ERROR_NOT_ENOUGH_MEMORY);
  scm::Start(ServiceMain, serviceName);
  ASSERT_TRUE(scm::WaitForMainReturn());
  EXPECT_TRUE(scm::WaitForDispatcher());
  std::vector<Row> rows = lwtest::StartRows();
  rows.resize(3);
  rows.push_back({SERVICE_STOPPED, ERROR_NOT_ENOUGH_MEMORY, 0, 0, 7});
  lwtest::ExpectReports(scm::Reports(), rows);
  EXPECT_EQ(sharedState.workersRunning, 0);
  EXPECT_EQ(net::CleanupCount(), 1);
  EXPECT_EQ(sharedState.monitorThread, nullptr);  // the handles are closed
  // The monitor runs on: it comes to its pause between sweeps.
  EXPECT_TRUE(lwtest::WaitFor([] {
    std::vector<DWORD> sleeps = timing::Sleeps();
    return std::count(sleeps.begin(), sleeps.end(), 1000u) > 0;
  }));
  EXPECT_TRUE(ParkLoneMonitor());
}

// Winsock or the mailslot cannot be had: no worker starts, the service
// stops; Winsock, if it was started, is released again.
TEST_F(ServiceTest, AFailedStartUpStopsTheServiceWithoutWorkers) {
  net::SetStartupResult(WSASYSNOTREADY);
  scm::Start(ServiceMain, serviceName);
  ASSERT_TRUE(scm::WaitForMainReturn());
  EXPECT_TRUE(scm::WaitForDispatcher());
  std::vector<scm::Report> reports = scm::Reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[3].status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(reports[3].status.dwControlsAccepted, 7u);
  // A failed start never looks like a clean stop.
  EXPECT_EQ(reports[3].status.dwWin32ExitCode, static_cast<DWORD>(WSASYSNOTREADY));
  EXPECT_EQ(net::CleanupCount(), 0);
  EXPECT_TRUE(timing::Sleeps().empty());  // no monitor, no alarm
}

TEST_F(ServiceTest, TheMailslotOwnedByAnotherProcessStopsTheService) {
  pid_t owner = lwtest::StartMailslotOwner();
  ASSERT_GT(owner, 0);

  scm::Start(ServiceMain, serviceName);
  ASSERT_TRUE(scm::WaitForMainReturn());
  EXPECT_TRUE(scm::WaitForDispatcher());
  lwtest::EndMailslotOwner(owner);
  std::vector<Row> rows = lwtest::StartRows();
  rows.resize(3);
  rows.push_back({SERVICE_STOPPED, ERROR_ALREADY_EXISTS, 0, 0, 7});
  lwtest::ExpectReports(scm::Reports(), rows);
  EXPECT_EQ(net::StartupCount(), 1);
  EXPECT_EQ(net::CleanupCount(), 1);
  EXPECT_EQ(sharedState.winsockStarted, 0);
  EXPECT_EQ(ReadWord(sharedState.commandMailslot), INVALID_HANDLE_VALUE);
  EXPECT_TRUE(timing::Sleeps().empty());
}

// What the stopped report finds when it is made, seen from inside
// SetServiceStatus on ServiceMain's thread.
struct AtStoppedReport {
  bool seen = false;
  bool stopEventCleared = false;
  int winsockStarted = -1;
  bool mailslotHeld = false;
  bool monitor = false, listener = false, alarm = false;
};

struct ExitCase {
  const char* name;
  int succeedingThreads;  // -1: every worker is created
  bool refuseStopped;
  int winsockAtReport;  // still held when the run failed at a thread creation
  bool alarmAtReport;
};

class ExitSequenceTest : public ServiceTest, public ::testing::WithParamInterface<ExitCase> {};

// stopEvent is closed and cleared before the stopped report; the thread
// handles are closed and whatever is still held is released only after it.
// A refused stopped report releases Winsock and the mailslot at once and
// sets no event.
TEST_P(ExitSequenceTest, TheStoppedReportComesBetweenTheEventAndTheHandles) {
  const ExitCase& c = GetParam();
  AtStoppedReport at;
  scm::SetReportHook([&at](const SERVICE_STATUS& s) {
    if (s.dwCurrentState != SERVICE_STOPPED) return;
    at.seen = true;
    at.stopEventCleared = sharedState.stopEvent == NULL;
    at.winsockStarted = sharedState.winsockStarted;
    at.mailslotHeld = ReadWord(sharedState.commandMailslot) != INVALID_HANDLE_VALUE;
    at.monitor = sharedState.monitorThread != NULL;
    at.listener = sharedState.listenerThread != NULL;
    at.alarm = sharedState.alarmThread != NULL;
  });
  if (c.refuseStopped) scm::RefuseState(SERVICE_STOPPED, ERROR_INVALID_HANDLE);
  if (c.succeedingThreads >= 0) {
    lw::testing::SetCreateThreadFailure(c.succeedingThreads, ERROR_NOT_ENOUGH_MEMORY);
  }
  scm::Start(ServiceMain, serviceName);
  if (c.succeedingThreads < 0) {
    ASSERT_TRUE(scm::WaitForReports(4));
    ParkWorkers();
    ASSERT_TRUE(scm::SendControl(SERVICE_CONTROL_STOP));
  }
  ASSERT_TRUE(scm::WaitForMainReturn());
  EXPECT_TRUE(scm::WaitForDispatcher());
  ASSERT_TRUE(at.seen);
  EXPECT_TRUE(at.stopEventCleared);
  EXPECT_EQ(at.winsockStarted, c.winsockAtReport);
  EXPECT_EQ(at.mailslotHeld, c.winsockAtReport == 1);
  EXPECT_TRUE(at.monitor);
  EXPECT_TRUE(at.listener);
  EXPECT_EQ(at.alarm, c.alarmAtReport);
  // Afterwards: every handle closed, everything released, and only once.
  EXPECT_EQ(sharedState.stopEvent, nullptr);
  EXPECT_EQ(sharedState.monitorThread, nullptr);
  EXPECT_EQ(sharedState.listenerThread, nullptr);
  EXPECT_EQ(sharedState.alarmThread, nullptr);
  EXPECT_EQ(sharedState.winsockStarted, 0);
  EXPECT_EQ(ReadWord(sharedState.commandMailslot), INVALID_HANDLE_VALUE);
  EXPECT_EQ(net::CleanupCount(), 1);
  std::vector<scm::Report> reports = scm::Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(reports.back().refused, c.refuseStopped);
  if (c.succeedingThreads >= 0) {
    EXPECT_TRUE(ParkLoneMonitor());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exits, ExitSequenceTest,
    ::testing::Values(ExitCase{"after a stop", -1, false, 0, true},
                      ExitCase{"after a stop, the stopped report refused", -1, true, 0, true},
                      ExitCase{"the third thread not made", 2, false, 1, false},
                      ExitCase{"the third thread not made, the stopped report refused", 2, true,
                               1, false}),
    [](const ::testing::TestParamInfo<ExitCase>& info) {
      return lwtest::CaseName(info.param.name);
    });

// SignalServiceStop and ReleaseServiceResources release each resource only
// while it is held; a second call finds nothing to do.
TEST_F(ServiceTest, TheTearDownMayRunTwice) {
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &sharedState.winsockInfo), 0);
  sharedState.winsockStarted = 1;
  HANDLE slot = CreateMailslotA(commandMailslotName, 128, MAILSLOT_WAIT_FOREVER, NULL);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  WriteWord(sharedState.commandMailslot, slot);
  sharedState.stopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  sharedState.workersRunning = 1;

  SignalServiceStop();
  EXPECT_EQ(sharedState.workersRunning, 0);
  EXPECT_EQ(sharedState.winsockStarted, 0);
  EXPECT_EQ(ReadWord(sharedState.commandMailslot), INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(sharedState.stopEvent, 0), WAIT_OBJECT_0);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CloseHandle(slot));  // closed by the first call
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SignalServiceStop();
  ReleaseServiceResources();
  EXPECT_EQ(net::CleanupCount(), 1);
  EXPECT_EQ(WaitForSingleObject(sharedState.stopEvent, 0), WAIT_OBJECT_0);  // set, and it stays set
  CloseHandle(sharedState.stopEvent);
  sharedState.stopEvent = NULL;
  SignalServiceStop();  // no event: nothing to set
  EXPECT_EQ(net::CleanupCount(), 1);
}

}  // namespace
