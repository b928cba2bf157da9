#include "doubles/scm_double.h"

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/posix/layer.h"

namespace lwtest {
namespace scm {
namespace {

constexpr SERVICE_STATUS_HANDLE kStatusHandle = 0x5c0010;
constexpr auto kBound = std::chrono::seconds(10);

struct State {
  std::mutex lock;
  std::condition_variable changed;
  // Settings of the test.
  std::set<size_t> refusedIndices;
  std::set<DWORD> refusedStates;
  DWORD refusalError = ERROR_INVALID_DATA;
  DWORD registrationError = 0;
  DWORD dispatcherError = 0;
  std::function<void(const SERVICE_STATUS&)> reportHook;
  // The run.
  std::thread dispatcher;
  BOOL dispatcherResult = FALSE;
  bool dispatching = false;
  std::string tableName;
  std::string registeredName;
  LPHANDLER_FUNCTION handler = nullptr;
  std::vector<Report> reports;
  bool stoppedReported = false;
  bool mainReturned = false;
  bool mainOnOwnThread = true;
  bool handlerOnDispatcher = true;
  std::thread::id dispatcherThread;
  std::deque<DWORD> controls;  // sent, not yet handled
  size_t controlsSent = 0;
  size_t controlsDone = 0;
};

// Never destroyed: a ServiceMain thread may outlive a test.
State& S() {
  static State* state = new State;
  return *state;
}

}  // namespace

void Reset() {
  State& s = S();
  if (s.dispatcher.joinable()) s.dispatcher.join();
  std::lock_guard<std::mutex> guard(s.lock);
  s.refusedIndices.clear();
  s.refusedStates.clear();
  s.refusalError = ERROR_INVALID_DATA;
  s.registrationError = 0;
  s.dispatcherError = 0;
  s.reportHook = nullptr;
  s.dispatcherResult = FALSE;
  s.dispatching = false;
  s.tableName.clear();
  s.registeredName.clear();
  s.handler = nullptr;
  s.reports.clear();
  s.stoppedReported = false;
  s.mainReturned = false;
  s.mainOnOwnThread = true;
  s.handlerOnDispatcher = true;
  s.controls.clear();
  s.controlsSent = 0;
  s.controlsDone = 0;
}

void RefuseReport(size_t index, DWORD error) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().refusedIndices.insert(index);
  S().refusalError = error;
}

void RefuseState(DWORD state, DWORD error) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().refusedStates.insert(state);
  S().refusalError = error;
}

void SetReportHook(std::function<void(const SERVICE_STATUS&)> hook) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().reportHook = std::move(hook);
}

void FailRegistration(DWORD error) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().registrationError = error;
}

void FailDispatcher(DWORD error) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().dispatcherError = error;
}

void Start(LPSERVICE_MAIN_FUNCTIONA main, const char* name) {
  State& s = S();
  if (s.dispatcher.joinable()) s.dispatcher.join();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.tableName = name;
    s.dispatching = true;
  }
  s.dispatcher = std::thread([main] {
    State& st = S();
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(st.tableName.c_str()), main},
                                    {nullptr, nullptr}};
    BOOL result = StartServiceCtrlDispatcherA(table);
    std::lock_guard<std::mutex> guard(st.lock);
    st.dispatcherResult = result;
    st.dispatching = false;
    st.changed.notify_all();
  });
}

BOOL WaitForDispatcher() {
  State& s = S();
  if (s.dispatcher.joinable()) s.dispatcher.join();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.dispatcherResult;
}

bool SendControl(DWORD control) {
  State& s = S();
  std::unique_lock<std::mutex> guard(s.lock);
  if (!s.dispatching || s.handler == nullptr) return false;
  s.controls.push_back(control);
  size_t ticket = ++s.controlsSent;
  s.changed.notify_all();
  return s.changed.wait_for(guard, kBound, [&] { return s.controlsDone >= ticket; });
}

bool WaitForReports(size_t count) {
  State& s = S();
  std::unique_lock<std::mutex> guard(s.lock);
  return s.changed.wait_for(guard, kBound, [&] { return s.reports.size() >= count; });
}

bool WaitForMainReturn() {
  State& s = S();
  std::unique_lock<std::mutex> guard(s.lock);
  return s.changed.wait_for(guard, kBound, [&] { return s.mainReturned; });
}

std::vector<Report> Reports() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().reports;
}

std::string RegisteredName() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().registeredName;
}

LPHANDLER_FUNCTION RegisteredHandler() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().handler;
}

bool MainRanOnItsOwnThread() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().mainOnOwnThread;
}

bool HandlerRanOnDispatcherThread() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().handlerOnDispatcher;
}

}  // namespace scm
}  // namespace lwtest

using lwtest::scm::S;

// Runs the table's first service: its ServiceMain on a thread of its own,
// the handler for each control of the test on this thread, until ServiceMain
// has returned and the service has reported stopped (or never registered).
// A refused stopped report counts: the double must not outlive its test.
BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable) {
  lw::LayerCall call;
  auto& s = S();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.dispatcherError != 0) return lw::Fail(s.dispatcherError, FALSE);
    s.dispatcherThread = std::this_thread::get_id();
  }
  if (serviceTable == nullptr || serviceTable[0].lpServiceProc == nullptr) {
    return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  LPSERVICE_MAIN_FUNCTIONA main = serviceTable[0].lpServiceProc;
  static char nameBuffer[300];
  snprintf(nameBuffer, sizeof nameBuffer, "%s", serviceTable[0].lpServiceName);
  std::thread([main] {
    {
      std::lock_guard<std::mutex> guard(S().lock);
      if (std::this_thread::get_id() == S().dispatcherThread) S().mainOnOwnThread = false;
    }
    LPSTR argv[] = {nameBuffer, nullptr};
    main(1, argv);
    std::lock_guard<std::mutex> guard(S().lock);
    S().mainReturned = true;
    S().changed.notify_all();
  }).detach();

  std::unique_lock<std::mutex> guard(s.lock);
  for (;;) {
    s.changed.wait(guard, [&] {
      return !s.controls.empty() || (s.mainReturned && (s.stoppedReported || s.handler == nullptr));
    });
    if (s.controls.empty()) break;
    DWORD control = s.controls.front();
    s.controls.pop_front();
    LPHANDLER_FUNCTION handler = s.handler;
    guard.unlock();
    handler(control);
    guard.lock();
    if (std::this_thread::get_id() != s.dispatcherThread) s.handlerOnDispatcher = false;
    ++s.controlsDone;
    s.changed.notify_all();
  }
  return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR serviceName,
                                                         LPHANDLER_FUNCTION handler) {
  lw::LayerCall call;
  auto& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.registrationError != 0) return lw::Fail(s.registrationError, SERVICE_STATUS_HANDLE{0});
  if (serviceName == nullptr || strcasecmp(serviceName, s.tableName.c_str()) != 0) {
    return lw::Fail(ERROR_SERVICE_DOES_NOT_EXIST, SERVICE_STATUS_HANDLE{0});
  }
  if (handler == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, SERVICE_STATUS_HANDLE{0});
  s.registeredName = serviceName;
  s.handler = handler;
  s.changed.notify_all();
  return lwtest::scm::kStatusHandle;
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) {
  lw::LayerCall call;
  auto& s = S();
  std::function<void(const SERVICE_STATUS&)> hook;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    hook = s.reportHook;
  }
  if (hook && status != nullptr) hook(*status);
  std::lock_guard<std::mutex> guard(s.lock);
  if (statusHandle != lwtest::scm::kStatusHandle || s.handler == nullptr) {
    return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  }
  if (status == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
  size_t index = s.reports.size();
  bool refused =
      s.refusedIndices.count(index) != 0 || s.refusedStates.count(status->dwCurrentState) != 0;
  s.reports.push_back(lwtest::scm::Report{*status, refused});
  // A refused stopped report ends the run too: nothing else would.
  if (status->dwCurrentState == SERVICE_STOPPED) s.stoppedReported = true;
  s.changed.notify_all();
  if (refused) return lw::Fail(s.refusalError, FALSE);
  return TRUE;
}
