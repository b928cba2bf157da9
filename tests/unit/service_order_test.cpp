// The order of the service's steps where the result alone cannot show it:
// which worker the handler suspends and resumes first, and what is already
// released, reported or running when stopEvent is set and when a report
// goes out. SuspendThread, ResumeThread and SetEvent are seen at a link
// seam (--wrap): every call of the system's code goes through the
// recorders below to the kernel family.
#include <mutex>
#include <string>
#include <vector>

#include "support/wait_for.h"
#include "unit/service_fixture.h"

namespace {

// One call at the seam: what, and on which handle.
struct Call {
  std::string what;
  HANDLE handle;
  bool operator==(const Call& o) const { return what == o.what && handle == o.handle; }
};
void PrintTo(const Call& c, std::ostream* out) { *out << c.what << "(" << c.handle << ")"; }

// What held at the moment stopEvent was set.
struct AtStopEvent {
  bool seen = false;
  int winsockCleanups = -1;
  bool mailslotOpen = true;
  int workersRunning = -1;
};

std::mutex seamLock;
bool recording = false;
std::vector<Call> calls;
AtStopEvent atStopEvent;

void Record(const char* what, HANDLE handle) {
  std::lock_guard<std::mutex> guard(seamLock);
  if (recording) calls.push_back(Call{what, handle});
}

}  // namespace

extern "C" {
DWORD WINAPI __real_SuspendThread(HANDLE thread);
DWORD WINAPI __real_ResumeThread(HANDLE thread);
BOOL WINAPI __real_SetEvent(HANDLE event);

DWORD WINAPI __wrap_SuspendThread(HANDLE thread) {
  Record("SuspendThread", thread);
  return __real_SuspendThread(thread);
}
DWORD WINAPI __wrap_ResumeThread(HANDLE thread) {
  Record("ResumeThread", thread);
  return __real_ResumeThread(thread);
}
BOOL WINAPI __wrap_SetEvent(HANDLE event) {
  if (event != NULL && event == sharedState.stopEvent) {
    std::lock_guard<std::mutex> guard(seamLock);
    if (!atStopEvent.seen) {
      atStopEvent.seen = true;
      atStopEvent.winsockCleanups = lwtest::net::CleanupCount();
      atStopEvent.mailslotOpen = ReadWord(sharedState.commandMailslot) != INVALID_HANDLE_VALUE;
      atStopEvent.workersRunning = sharedState.workersRunning;
    }
  }
  return __real_SetEvent(event);
}
}  // extern "C"

namespace {

namespace scm = lwtest::scm;

class ServiceOrderTest : public lwtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::lock_guard<std::mutex> guard(seamLock);
    recording = false;
    calls.clear();
    atStopEvent = AtStopEvent{};
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> guard(seamLock);
      recording = false;
    }
    ServiceTest::TearDown();
  }
  static std::vector<Call> Recorded(bool on) {
    std::lock_guard<std::mutex> guard(seamLock);
    std::vector<Call> taken = calls;
    calls.clear();
    recording = on;
    return taken;
  }
};

// Pause suspends the workers, and continue resumes them, in one order:
// monitor, alarm, listener.
TEST_F(ServiceOrderTest, PauseAndContinueTakeTheWorkersInOneOrder) {
  StartRunning();
  HANDLE monitor = sharedState.monitorThread;
  HANDLE alarm = sharedState.alarmThread;
  HANDLE listener = sharedState.listenerThread;
  Recorded(true);
  ASSERT_TRUE(scm::SendControl(SERVICE_CONTROL_PAUSE));
  EXPECT_EQ((std::vector<Call>{{"SuspendThread", monitor},
                               {"SuspendThread", alarm},
                               {"SuspendThread", listener}}),
            Recorded(true));
  ASSERT_TRUE(scm::SendControl(SERVICE_CONTROL_CONTINUE));
  EXPECT_EQ((std::vector<Call>{{"ResumeThread", monitor},
                               {"ResumeThread", alarm},
                               {"ResumeThread", listener}}),
            Recorded(false));
  ParkWorkers();
  Stop();
}

// Stop: the stop-pending report goes out while everything is still held and
// stopEvent is not set; the workers are marked stopped and Winsock and the
// mailslot released before stopEvent is set, so ServiceMain, once woken,
// finds them released; then the stopped report.
TEST_F(ServiceOrderTest, StopReportsThenReleasesThenSetsTheStopEvent) {
  StartRunning();
  struct AtReport {
    DWORD state;
    bool winsockStarted;
    bool mailslotOpen;
    bool stopEventSet;
  };
  std::mutex lock;
  std::vector<AtReport> seen;
  scm::SetReportHook([&](const SERVICE_STATUS& s) {
    AtReport r{s.dwCurrentState, sharedState.winsockStarted != 0,
               ReadWord(sharedState.commandMailslot) != INVALID_HANDLE_VALUE,
               sharedState.stopEvent != NULL &&
                   WaitForSingleObject(sharedState.stopEvent, 0) == WAIT_OBJECT_0};
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(r);
  });
  ParkWorkers();
  Stop();
  scm::SetReportHook(nullptr);

  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), seen[0].state);
  EXPECT_TRUE(seen[0].winsockStarted) << "Winsock was released before the stop-pending report";
  EXPECT_TRUE(seen[0].mailslotOpen) << "the mailslot was closed before the stop-pending report";
  EXPECT_FALSE(seen[0].stopEventSet) << "stopEvent was set before the stop-pending report";
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), seen[1].state);

  std::lock_guard<std::mutex> guard(seamLock);
  ASSERT_TRUE(atStopEvent.seen);
  EXPECT_EQ(1, atStopEvent.winsockCleanups) << "stopEvent was set before Winsock was released";
  EXPECT_FALSE(atStopEvent.mailslotOpen) << "stopEvent was set before the mailslot was closed";
  EXPECT_EQ(0, atStopEvent.workersRunning);
}

// The running report goes out with the workers marked running: a pause
// that the manager sends as soon as it reads "running" is carried out.
TEST_F(ServiceOrderTest, WorkersRunBeforeTheRunningReport) {
  int workersRunningAtReport = -1;
  scm::SetReportHook([&](const SERVICE_STATUS& s) {
    if (s.dwCurrentState == SERVICE_RUNNING && workersRunningAtReport < 0) {
      workersRunningAtReport = sharedState.workersRunning;
    }
  });
  StartRunning();
  scm::SetReportHook(nullptr);
  EXPECT_EQ(1, workersRunningAtReport);
  ParkWorkers();
  Stop();
}

}  // namespace
