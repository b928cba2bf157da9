// linewdctl scm: the supervising side of the service manager, in the
// foreground, as the systemd unit runs it. It starts the automatic-start
// services (what sc boot does), then watches every installed service: a
// service process that ended without its stopped report (the manager reads
// it as stopped with ERROR_PROCESS_ABORTED) is a failure, which it writes to
// the System log (7034, or 7031 when a restart follows) and answers with
// the next of the service's failure actions after its delay, counting the
// failures within the reset period. SIGTERM or SIGINT ends it after the
// services it watches have been shut down, as the system's shutdown does.
//
// Without it the services run the same; only recovery is missing. It asks
// the service manager through Win32 calls alone.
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
#include "core/recovery.h"

namespace {

const char kScmUsage[] =
    "  linewdctl scm                     the service manager's supervisor, in the foreground:\n"
    "                                    starts the automatic-start services and applies\n"
    "                                    their failure actions (sc failure)\n";

// How often the services are looked at: a failure is noticed within this.
constexpr int kLookMs = 200;
// How long a shutdown waits for the services to end.
constexpr int kShutdownWaitMs = 30000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Watched {
  DWORD pid = 0;          // the process last seen running, 0 when none
  bool started = false;   // started here and not seen to end since: it may
                          // have ended before a look ever saw its process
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

// One look at one service: a process that has gone without its stopped
// report counts as a failure; a restart that has come due is made.
void Look(SC_HANDLE manager, const ServiceEntry& entry, Watched* w, int64_t now) {
  SC_HANDLE service =
      OpenServiceA(manager, entry.name.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG |
                                                    SERVICE_START);
  if (service == nullptr) return;
  SERVICE_STATUS_PROCESS ex;
  if (!StatusOf(service, &ex)) {
    CloseServiceHandle(service);
    return;
  }
  if (ex.dwProcessId != 0) {
    w->pid = ex.dwProcessId;
  } else if (w->pid != 0 || w->started) {
    w->pid = 0;
    w->started = false;
    if (ex.dwCurrentState == SERVICE_STOPPED && ex.dwWin32ExitCode == ERROR_PROCESS_ABORTED) {
      DWORD resetPeriod = 0;
      std::vector<SC_ACTION> actions;
      ReadFailureActions(service, &resetPeriod, &actions);
      RecoveryDecision decision = CountFailure(&w->history, now, resetPeriod, actions);
      WriteFailureEvent(entry.display, decision);
      printf("%s: terminated unexpectedly (%lu)\n", entry.name.c_str(),
             static_cast<unsigned long>(decision.failures));
      if (decision.restart) w->restartAt = now + decision.delayMs;
    }
  }
  if (w->restartAt != 0 && now >= w->restartAt) {
    w->restartAt = 0;
    // Started meanwhile by someone else: nothing to do.
    if (ex.dwCurrentState == SERVICE_STOPPED) {
      if (StartServiceA(service, 0, nullptr)) {
        w->started = true;
        printf("%s: restarted\n", entry.name.c_str());
      } else {
        ctl::SetErrorContext("scm: " + entry.name);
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
  (void)argv;
  if (argc != 1) {
    fprintf(stderr, "Usage:\n%s", kScmUsage);
    return ERROR_INVALID_PARAMETER;
  }
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  int signals = signalfd(-1, &ending, SFD_CLOEXEC);
  if (signals < 0) return ctl::ReportError(ERROR_GEN_FAILURE);

  std::vector<std::string> started;
  BootServices(&started);
  SC_HANDLE manager =
      OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) return ctl::ReportError(GetLastError());
  std::map<std::string, Watched> watched;  // by the name in lower case
  auto keyOf = [](std::string name) {
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return name;
  };
  for (const std::string& name : started) watched[keyOf(name)].started = true;
  for (;;) {
    std::vector<ServiceEntry> services;
    if (ListServices(manager, &services) == ERROR_SUCCESS) {
      int64_t now = NowMs();
      for (const ServiceEntry& e : services) Look(manager, e, &watched[keyOf(e.name)], now);
    }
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
