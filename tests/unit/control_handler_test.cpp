// ServiceControlHandler on the running service, with the scm double sending
// the controls on its dispatcher thread.
#include "service/control_handler.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "config/parameters.h"
#include "support/watched_thread.h"
#include "unit/service_fixture.h"

namespace {

using lwtest::Row;
using lwtest::ServiceTest;
namespace scm = lwtest::scm;

struct Sequence {
  const char* name;
  std::vector<DWORD> controls;
  std::vector<Row> reports;  // after the start rows
  DWORD stateAfter;
  int pausedAfter;
  DWORD suspendCountAfter;  // of each worker
};

const Row kPausePending = {SERVICE_PAUSE_PENDING, 0, 1, 1000, 7};
const Row kPaused = {SERVICE_PAUSED, 0, 0, 0, 7};
const Row kContinuePending = {SERVICE_CONTINUE_PENDING, 0, 1, 1000, 7};
const Row kRunning = {SERVICE_RUNNING, 0, 0, 0, 7};

const Sequence kSequences[] = {
    {"pause", {SERVICE_CONTROL_PAUSE}, {kPausePending, kPaused}, SERVICE_PAUSED, 1, 1},
    {"pause twice", {2, 2}, {kPausePending, kPaused, kPaused}, SERVICE_PAUSED, 1, 1},
    {"pause twice, continue twice",
     {2, 2, 3, 3},
     {kPausePending, kPaused, kPaused, kContinuePending, kRunning, kRunning},
     SERVICE_RUNNING,
     0,
     0},
    {"continue while running", {SERVICE_CONTROL_CONTINUE}, {kRunning}, SERVICE_RUNNING, 0, 0},
    {"interrogate", {SERVICE_CONTROL_INTERROGATE}, {kRunning}, SERVICE_RUNNING, 0, 0},
    {"interrogate while paused", {2, 4}, {kPausePending, kPaused, kPaused}, SERVICE_PAUSED, 1, 1},
    {"shutdown is ignored", {SERVICE_CONTROL_SHUTDOWN}, {}, SERVICE_RUNNING, 0, 0},
    {"shutdown while paused", {2, 5}, {kPausePending, kPaused}, SERVICE_PAUSED, 1, 1},
    {"user-defined and unknown codes",
     {128, 200, 255, 0, 6, 9},
     {kRunning, kRunning, kRunning, kRunning, kRunning, kRunning},
     SERVICE_RUNNING,
     0,
     0},
    {"a user-defined code while paused",
     {2, 200},
     {kPausePending, kPaused, kPaused},
     SERVICE_PAUSED,
     1,
     1},
};

class ControlSequenceTest : public ServiceTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(ControlSequenceTest, ReportsAndSuspendsAsTheHandlerTableSays) {
  const Sequence& seq = GetParam();
  StartRunning();
  for (DWORD control : seq.controls) ASSERT_TRUE(scm::SendControl(control));
  lwtest::ExpectReports(scm::Reports(), lwtest::Concat(lwtest::StartRows(), seq.reports), seq.name);
  EXPECT_EQ(sharedState.currentState, seq.stateAfter);
  EXPECT_EQ(sharedState.paused, seq.pausedAfter);
  for (HANDLE t :
       {sharedState.monitorThread, sharedState.alarmThread, sharedState.listenerThread}) {
    EXPECT_EQ(lwtest::SuspendCount(t), seq.suspendCountAfter);
  }
  ParkWorkers();
  Stop();
}

INSTANTIATE_TEST_SUITE_P(Controls, ControlSequenceTest, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& info) {
                           return lwtest::CaseName(info.param.name);
                         });

// Holds ServiceMain's stopped report back, so that the test can send
// controls after the stop while the thread handles still exist.
class StoppedReportGate {
 public:
  StoppedReportGate() {
    scm::SetReportHook([this](const SERVICE_STATUS& s) {
      if (s.dwCurrentState != SERVICE_STOPPED) return;
      std::unique_lock<std::mutex> guard(lock_);
      reached_ = true;
      changed_.notify_all();
      changed_.wait(guard, [&] { return open_; });
    });
  }
  ~StoppedReportGate() { Open(); }
  bool WaitReached() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return reached_; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

struct AfterStopCase {
  const char* name;
  std::vector<DWORD> before;  // controls before the stop
  std::vector<Row> beforeRows;
  DWORD suspendCount;
};

class AfterStopTest : public ServiceTest, public ::testing::WithParamInterface<AfterStopCase> {};

// After a stop the workers count as not running: pause and continue only
// repeat the stop-pending state and touch no thread.
TEST_P(AfterStopTest, PauseOrContinueRepeatTheStopPendingState) {
  const AfterStopCase& c = GetParam();
  const Row kStopPending = {SERVICE_STOP_PENDING, 0, 1, 5000, 7};
  const Row kStopPendingAgain = {SERVICE_STOP_PENDING, 0, 0, 0, 7};
  StoppedReportGate gate;
  StartRunning();
  for (DWORD control : c.before) ASSERT_TRUE(scm::SendControl(control));
  ASSERT_TRUE(scm::SendControl(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(gate.WaitReached());
  ASSERT_TRUE(scm::SendControl(SERVICE_CONTROL_PAUSE));
  ASSERT_TRUE(scm::SendControl(SERVICE_CONTROL_CONTINUE));
  EXPECT_EQ(sharedState.currentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  for (HANDLE t :
       {sharedState.monitorThread, sharedState.alarmThread, sharedState.listenerThread}) {
    EXPECT_EQ(lwtest::SuspendCount(t), c.suspendCount);
  }
  ParkWorkers();
  gate.Open();
  EXPECT_TRUE(scm::WaitForDispatcher());
  std::vector<Row> rows = lwtest::Concat(lwtest::StartRows(), c.beforeRows);
  rows.push_back(kStopPending);
  rows.push_back(kStopPendingAgain);
  rows.push_back(kStopPendingAgain);
  // The stopped report was held while the two controls ran: it comes last.
  rows.push_back({SERVICE_STOPPED, 0, 0, 0, 7});
  lwtest::ExpectReports(scm::Reports(), rows);
}

INSTANTIATE_TEST_SUITE_P(
    Stop, AfterStopTest,
    ::testing::Values(AfterStopCase{"from running", {}, {}, 0},
                      AfterStopCase{
                          "from paused", {SERVICE_CONTROL_PAUSE}, {kPausePending, kPaused}, 1}),
    [](const ::testing::TestParamInfo<AfterStopCase>& info) {
      return lwtest::CaseName(info.param.name);
    });

// A refused pending report stops the service, and the handler still carries
// out the rest of its steps; ServiceMain's stopped report carries 0.
TEST_F(ServiceTest, ARefusedReportOfTheHandlerStopsTheServiceAfterItsSteps) {
  scm::RefuseState(SERVICE_PAUSE_PENDING, ERROR_INVALID_HANDLE);
  StoppedReportGate gate;
  StartRunning();
  ASSERT_TRUE(scm::SendControl(SERVICE_CONTROL_PAUSE));
  ASSERT_TRUE(gate.WaitReached());
  EXPECT_EQ(sharedState.paused, 1);
  EXPECT_EQ(sharedState.currentState, static_cast<DWORD>(SERVICE_PAUSED));
  EXPECT_EQ(sharedState.workersRunning, 0);
  EXPECT_EQ(sharedState.winsockStarted, 0);
  for (HANDLE t :
       {sharedState.monitorThread, sharedState.alarmThread, sharedState.listenerThread}) {
    EXPECT_EQ(lwtest::SuspendCount(t), 1u);
  }
  gate.Open();
  EXPECT_TRUE(scm::WaitForDispatcher());
  lwtest::ExpectReports(scm::Reports(),
                        lwtest::Concat(lwtest::StartRows(), {
                                                                kPausePending,
                                                                kPaused,
                                                                {SERVICE_STOPPED, 0, 0, 0, 7},
                                                            }));
  EXPECT_TRUE(scm::Reports()[4].refused);
}

// Interrogate answers with the handler's own state, running, also while
// ServiceMain is still in its start-pending steps.
TEST_F(ServiceTest, InterrogateDuringTheStartReportsRunning) {
  std::mutex lock;
  std::condition_variable changed;
  bool held = false, go = false;
  scm::SetReportHook([&](const SERVICE_STATUS& s) {
    if (s.dwCurrentState != SERVICE_START_PENDING || s.dwCheckPoint != 2) return;
    std::unique_lock<std::mutex> guard(lock);
    held = true;
    changed.notify_all();
    changed.wait(guard, [&] { return go; });
  });
  scm::Start(ServiceMain, serviceName);
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return held; }));
  }
  ASSERT_TRUE(scm::SendControl(SERVICE_CONTROL_INTERROGATE));
  {
    std::lock_guard<std::mutex> guard(lock);
    go = true;
    changed.notify_all();
  }
  ASSERT_TRUE(scm::WaitForReports(5));
  ParkWorkers();
  Stop();
  std::vector<scm::Report> reports = scm::Reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[1].status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(reports[1].status.dwControlsAccepted, 7u);
  EXPECT_EQ(reports[1].status.dwCheckPoint, 0u);
}

// Pause parks every worker where it next enters or leaves a layer call: the
// monitor in its one-second steps, the alarm in its rests, and the listener
// on its way out of the read that a command ends. While they are parked no
// step or rest passes and the command waits; continue lets all three go on,
// and the listener carries out the command it had read.
TEST_F(ServiceTest, PauseParksEveryWorkerAndContinueLetsEachGoOn) {
  namespace timing = lwtest::timing;
  auto sleepsOf = [](DWORD ms) {
    std::vector<DWORD> sleeps = timing::Sleeps();
    return std::count(sleeps.begin(), sleeps.end(), ms);
  };
  const DWORD kMonitorStep = 1000;
  const DWORD kAlarmRest = 3000;
  StartRunning();
  HANDLE monitor = sharedState.monitorThread;
  HANDLE alarm = sharedState.alarmThread;
  HANDLE listener = sharedState.listenerThread;
  ASSERT_EQ(ReadWord(sharedState.refreshDelaySeconds), REFRESH_DELAY_DEFAULT);

  ASSERT_TRUE(scm::SendControl(SERVICE_CONTROL_PAUSE));
  ASSERT_TRUE(lwtest::WaitFor([&] {
    return lw::testing::IsParked(monitor) && lw::testing::IsParked(alarm);
  })) << "the monitor or the alarm went on";
  const auto steps = sleepsOf(kMonitorStep);
  const auto rests = sleepsOf(kAlarmRest);

  // A reload with a new pause between sweeps.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, parameterKey, &key), ERROR_SUCCESS);
  const char delay[] = "77";
  ASSERT_EQ(RegSetValueExA(key, "RefreshDelay", 0, REG_SZ, reinterpret_cast<const BYTE*>(delay),
                           sizeof delay),
            ERROR_SUCCESS);
  RegCloseKey(key);
  HANDLE client = CreateFileA(commandMailslotName, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(client, "REFRESH", 7, &written, nullptr));
  CloseHandle(client);
  ASSERT_TRUE(lwtest::WaitFor([&] {
    return lw::testing::IsParked(listener) ||
           ReadWord(sharedState.refreshDelaySeconds) != REFRESH_DELAY_DEFAULT;
  }));
  EXPECT_TRUE(lw::testing::IsParked(listener));
  EXPECT_EQ(ReadWord(sharedState.refreshDelaySeconds), REFRESH_DELAY_DEFAULT)
      << "a paused listener carried out a command";
  EXPECT_TRUE(lw::testing::IsParked(monitor));
  EXPECT_TRUE(lw::testing::IsParked(alarm));
  EXPECT_EQ(sleepsOf(kMonitorStep), steps);
  EXPECT_EQ(sleepsOf(kAlarmRest), rests);

  ASSERT_TRUE(scm::SendControl(SERVICE_CONTROL_CONTINUE));
  EXPECT_TRUE(lwtest::WaitFor([&] { return ReadWord(sharedState.refreshDelaySeconds) == 77; }))
      << "the listener did not go on";
  EXPECT_TRUE(lwtest::WaitFor([&] { return sleepsOf(kMonitorStep) > steps; }))
      << "the monitor did not go on";
  EXPECT_TRUE(lwtest::WaitFor([&] { return sleepsOf(kAlarmRest) > rests; }))
      << "the alarm did not go on";
  ParkWorkers();
  Stop();
}

}  // namespace
