// What the tests of the service lifecycle share: a fresh machine root and
// fresh doubles per test, the shared state back at its initial values, the
// report rows of the status tables, and the event log read back.
//
// The worker threads are never stopped (the service leaves them to the end
// of the process), so a test's workers would run on into the next test. The
// sleep hook parks every worker of an earlier test for good at its next
// Sleep, and the tests park their own workers before they stop the service.
#ifndef LINEWARDEN_TESTS_UNIT_SERVICE_FIXTURE_H
#define LINEWARDEN_TESTS_UNIT_SERVICE_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/product.h"
#include "config/shared_state.h"
#include "doubles/net_double.h"
#include "doubles/scm_double.h"
#include "doubles/timing_double.h"
#include "platform/event_log_reading.h"
#include "platform/posix/testing.h"
#include "service/service_main.h"
#include "signals/listener.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace lwtest {

// One status report: the fields that vary; the service type is always
// SERVICE_WIN32_OWN_PROCESS and the service-specific code always 0.
struct Row {
  DWORD state;
  DWORD exitCode;
  DWORD checkPoint;
  DWORD waitHint;
  DWORD controls;
};

inline void ExpectReports(const std::vector<scm::Report>& reports, const std::vector<Row>& rows,
                          const char* what = "") {
  ASSERT_EQ(reports.size(), rows.size()) << what;
  for (size_t i = 0; i < rows.size(); ++i) {
    const SERVICE_STATUS& s = reports[i].status;
    EXPECT_EQ(s.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS)) << what << " #" << i;
    EXPECT_EQ(s.dwCurrentState, rows[i].state) << what << " #" << i;
    EXPECT_EQ(s.dwControlsAccepted, rows[i].controls) << what << " #" << i;
    EXPECT_EQ(s.dwWin32ExitCode, rows[i].exitCode) << what << " #" << i;
    EXPECT_EQ(s.dwServiceSpecificExitCode, 0u) << what << " #" << i;
    EXPECT_EQ(s.dwCheckPoint, rows[i].checkPoint) << what << " #" << i;
    EXPECT_EQ(s.dwWaitHint, rows[i].waitHint) << what << " #" << i;
  }
}

// The start of every run: the three start-pending steps and running.
inline std::vector<Row> StartRows() {
  return {
      {SERVICE_START_PENDING, 0, 1, 5000, 0},
      {SERVICE_START_PENDING, 0, 2, 1000, 0},
      {SERVICE_START_PENDING, 0, 3, 5000, 0},
      {SERVICE_RUNNING, 0, 0, 0, 7},
  };
}

inline std::vector<Row> Concat(std::vector<Row> a, const std::vector<Row>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The workers of earlier tests stay parked in their next Sleep.
inline std::atomic<int>& TestGeneration() {
  static std::atomic<int> generation{0};
  return generation;
}

// How many workers have been parked for good so far.
inline std::atomic<int>& ParkedWorkers() {
  static std::atomic<int> parked{0};
  return parked;
}

inline void ParkStaleWorkers(DWORD) {
  thread_local int mine = -1;
  if (mine < 0) mine = TestGeneration().load();
  if (mine == TestGeneration().load()) return;
  ++ParkedWorkers();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The previous count, as SuspendThread reports it, of a thread's suspension.
inline DWORD SuspendCount(HANDLE thread) {
  DWORD previous = SuspendThread(thread);
  ResumeThread(thread);
  return previous;
}

inline std::vector<lw::eventlog::EventRecord> Events() {
  std::vector<lw::eventlog::EventRecord> records;
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(0, "", &records));
  return records;
}

// Splits at every "\r\n"; the text after the last one is the last line.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (;;) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      return lines;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
}

// A test name made of the letters and digits of a case's description.
inline std::string CaseName(const char* text) {
  std::string name;
  bool upper = true;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name += c;
    upper = false;
  }
  return name;
}

// A child process that owns the service's mailslot, as another copy of the
// service would, until EndMailslotOwner; -1 when it could not take it.
inline pid_t StartMailslotOwner() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t owner = fork();
  if (owner == 0) {
    HANDLE slot = CreateMailslotA(commandMailslotName, 128, MAILSLOT_WAIT_FOREVER, NULL);
    char ok = slot != INVALID_HANDLE_VALUE ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  bool owns = owner > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
  close(ready[0]);
  if (owner > 0 && !owns) {
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
  }
  return owns ? owner : -1;
}

inline void EndMailslotOwner(pid_t owner) {
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
}

class ServiceTest : public RootTest {
 protected:
  void SetUp() override {
    scm::Reset();
    net::Reset();
    timing::Reset();
    timing::SetRealWaitMilliseconds(2);
    timing::SetSleepHook(ParkStaleWorkers);
    lw::testing::SetCreateThreadFailure(-1, 0);
    ResetSharedState();
  }

  void TearDown() override {
    // A test that failed half-way still ends its service.
    if (scm::SendControl(SERVICE_CONTROL_STOP)) scm::WaitForDispatcher();
    scm::WaitForDispatcher();
    scm::SetReportHook(nullptr);
    ++TestGeneration();
    lw::testing::SetCreateThreadFailure(-1, 0);
  }

  // The lifecycle fields at the values they have at process start.
  static void ResetSharedState() {
    HANDLE mailslot = ReadWord(sharedState.commandMailslot);
    if (mailslot != INVALID_HANDLE_VALUE) CloseHandle(mailslot);
    WriteWord(sharedState.commandMailslot, INVALID_HANDLE_VALUE);
    sharedState.statusHandle = 0;
    sharedState.currentState = SERVICE_RUNNING;
    sharedState.stopEvent = NULL;
    sharedState.monitorThread = NULL;
    sharedState.listenerThread = NULL;
    sharedState.alarmThread = NULL;
    sharedState.workersRunning = 0;
    sharedState.paused = 0;
    sharedState.winsockStarted = 0;
    sharedState.winsockInfo = WSADATA{};
    sharedState.configMutex = NULL;
    WriteWord(sharedState.alarmActive, 0);
    WriteWord(sharedState.sweepRestartRequested, 0);
  }

  // Starts ServiceMain on the double and waits for its running report.
  void StartRunning() {
    scm::Start(ServiceMain, serviceName);
    ASSERT_TRUE(scm::WaitForReports(4));
    ASSERT_EQ(scm::Reports()[3].status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  }

  // Suspends this test's workers (outside the handler's bookkeeping), so
  // that nothing of them runs on after the test.
  static void ParkWorkers() {
    for (HANDLE t :
         {sharedState.monitorThread, sharedState.alarmThread, sharedState.listenerThread}) {
      if (t != NULL) SuspendThread(t);
    }
  }

  // Parks the monitor that a failed start left running with its handle
  // closed (no other worker of the test sleeps): once it has been through
  // one Sleep of this test, which ties it to the test, at its next one. So
  // that no Sleep of it lands in the next test's record.
  static bool ParkLoneMonitor() {
    lwtest::WaitFor([] { return timing::Sleeps().size() >= 2; });
    int parked = ParkedWorkers().load();
    ++TestGeneration();
    return lwtest::WaitFor([parked] { return ParkedWorkers().load() > parked; });
  }

  // Stops the service as the manager would and waits for the dispatcher.
  static void Stop() {
    ASSERT_TRUE(scm::SendControl(SERVICE_CONTROL_STOP));
    EXPECT_TRUE(scm::WaitForDispatcher());
  }
};

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_UNIT_SERVICE_FIXTURE_H
