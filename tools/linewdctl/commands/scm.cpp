// linewdctl scm: the supervising side of the service manager, in the
// foreground, as the systemd unit runs it. It starts the automatic-start
// services (what sc boot does), then watches every installed service: a
// service process that ended without its stopped report is a failure,
// which it writes to the System log (7034, or 7031 when a restart follows)
// and answers with the next of the service's failure actions after its
// delay, counting the failures within the reset period. SIGTERM or SIGINT
// ends it after the services it watches have been shut down, as the
// system's shutdown does.
//
// The failures are the manager's to find (TakeServiceFailures), judged by
// the process's liveness lock and its last report, whoever started the
// process and however soon it ended; one that came while no supervisor
// ran is taken at the start, before the boot starts anything. Without the
// supervisor the services run the same; only recovery is missing. It asks
// the service manager through Win32 calls and that one call alone.
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/sc.h"
#include "core/errors.h"
#include "core/escapes.h"
#include "core/recovery.h"
#include "platform/service_supervision.h"

namespace {

const char kScmUsage[] =
    "  linewdctl scm                     the service manager's supervisor, in the foreground:\n"
    "                                    starts the automatic-start services and applies\n"
    "                                    their failure actions (sc failure)\n";

// How often the services are looked at: a failure is written within this
// of the process's end.
constexpr int kLookMs = 200;
// How long a shutdown waits for the services to end.
constexpr int kShutdownWaitMs = 30000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Watched {
  FailureHistory history;
  int64_t restartAt = 0;  // when the pending restart is due, 0 when none
};

void WriteFailureEvent(const std::string& displayName, const RecoveryDecision& decision) {
  std::string text = FailureEventText(displayName, decision);
  HANDLE source = RegisterEventSourceA(nullptr, kManagerSource);
  if (source == nullptr) return;
  LPCSTR strings[1] = {text.c_str()};
  ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, FailureEventId(decision), nullptr, 1, 0, strings,
               nullptr);
  DeregisterEventSource(source);
}

bool StatusOf(SC_HANDLE service, SERVICE_STATUS_PROCESS* ex) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(ex),
                              sizeof *ex, &needed) != 0;
}

// One look at one service: each failure that the manager has found since
// the last look is counted and written; a restart that has come due is
// made.
void Look(SC_HANDLE manager, const ServiceEntry& entry, Watched* w, int64_t now) {
  SC_HANDLE service =
      OpenServiceA(manager, entry.name.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG |
                                                    SERVICE_START);
  if (service == nullptr) return;
  std::vector<DWORD> failures;
  lw::scm::TakeServiceFailures(service, &failures);
  for (DWORD pid : failures) {
    DWORD resetPeriod = 0;
    std::vector<SC_ACTION> actions;
    ReadFailureActions(service, &resetPeriod, &actions);
    RecoveryDecision decision = CountFailure(&w->history, now, resetPeriod, actions);
    WriteFailureEvent(entry.display, decision);
    printf("%s: process %lu terminated unexpectedly (%lu)\n",
           ctl::EscapeOneLine(entry.name).c_str(),
           static_cast<unsigned long>(pid), static_cast<unsigned long>(decision.failures));
    w->restartAt = decision.restart ? now + decision.delayMs : 0;
  }
  SERVICE_STATUS_PROCESS ex;
  if (w->restartAt != 0 && now >= w->restartAt && StatusOf(service, &ex)) {
    w->restartAt = 0;
    // Started meanwhile by someone else: nothing to do.
    if (ex.dwCurrentState == SERVICE_STOPPED) {
      if (StartServiceA(service, 0, nullptr)) {
        printf("%s: restarted\n", ctl::EscapeOneLine(entry.name).c_str());
      } else {
        ctl::SetErrorContext("scm: " + ctl::EscapeOneLine(entry.name));
        ctl::ReportError(GetLastError());
      }
    }
  }
  fflush(stdout);
  CloseServiceHandle(service);
}

// SIGTERM to each running service, as the system's shutdown sends it, then
// a wait until they have ended. Each process is pinned by a pidfd and then
// checked to be the service's still, so that a reused id is never signalled.
void ShutDownServices(SC_HANDLE manager) {
  std::vector<ServiceEntry> services;
  ListServices(manager, &services);
  std::vector<SC_HANDLE> running;
  for (const ServiceEntry& e : services) {
    SC_HANDLE service = OpenServiceA(manager, e.name.c_str(), SERVICE_QUERY_STATUS);
    if (service == nullptr) continue;
    SERVICE_STATUS_PROCESS ex;
    if (!StatusOf(service, &ex) || ex.dwProcessId == 0) {
      CloseServiceHandle(service);
      continue;
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(ex.dwProcessId), 0));
    SERVICE_STATUS_PROCESS again;
    if (pidfd >= 0 && StatusOf(service, &again) && again.dwProcessId == ex.dwProcessId) {
      syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
      running.push_back(service);
    } else {
      CloseServiceHandle(service);
    }
    if (pidfd >= 0) close(pidfd);
  }
  int64_t deadline = NowMs() + kShutdownWaitMs;
  for (SC_HANDLE service : running) {
    SERVICE_STATUS_PROCESS ex;
    while (StatusOf(service, &ex) && ex.dwProcessId != 0 && NowMs() < deadline) {
      usleep(20000);
    }
    CloseServiceHandle(service);
  }
}

int Scm(int argc, char** argv) {
  if (argc != 1) return ctl::ReportUsage(ctl::UnknownWord("scm", argv[1]), kScmUsage);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  int signals = signalfd(-1, &ending, SFD_CLOEXEC);
  if (signals < 0) return ctl::ReportError(ERROR_GEN_FAILURE);

  SC_HANDLE manager =
      OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) return ctl::ReportError(GetLastError());
  std::map<std::string, Watched> watched;  // by the name in lower case
  auto lookAtAll = [&] {
    std::vector<ServiceEntry> services;
    if (ListServices(manager, &services) != ERROR_SUCCESS) return;
    int64_t now = NowMs();
    for (const ServiceEntry& e : services) {
      std::string key = e.name;
      for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      Look(manager, e, &watched[key], now);
    }
  };
  // The failures that came while no supervisor ran are written first, at
  // the time they are found, before a boot start could read as their
  // recovery.
  lookAtAll();
  BootServices();
  for (;;) {
    lookAtAll();
    struct pollfd p = {signals, POLLIN, 0};
    if (poll(&p, 1, kLookMs) > 0) {
      ShutDownServices(manager);
      CloseServiceHandle(manager);
      return 0;
    }
  }
}

}  // namespace

namespace ctl {
const Command kScmCommand = {"scm", kScmUsage, Scm};
}  // namespace ctl
