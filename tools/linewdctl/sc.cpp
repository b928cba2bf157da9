// linewdctl sc: the service manager from the command line, as Windows' sc
// gives it. query prints what sc query prints, field by field; start prints
// the same block with the process id; stop, pause, continue, interrogate
// and control print the status the service reported after the control.
// boot starts every installed service whose start type is automatic, as
// the service manager of Windows does at boot. A failure prints the
// system's text and exits with the Win32 code.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ctl.h"
#include "platform/posix/layer.h"
#include "platform/posix/scm/service_files.h"

namespace {

const char kScUsage[] =
    "  linewdctl sc query|start|stop|pause|continue|interrogate NAME\n"
    "  linewdctl sc control NAME CODE    send control CODE (1 to 4, or the service's own,\n"
    "                                    128 to 255) and show the status after it\n"
    "  linewdctl sc boot                 start every installed automatic-start service\n";

int Usage() {
  fprintf(stderr, "Usage:\n%s", kScUsage);
  return ERROR_INVALID_PARAMETER;
}

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "";
  }
}

const char* TypeName(DWORD type) {
  switch (type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS)) {
    case SERVICE_KERNEL_DRIVER:
      return "KERNEL_DRIVER";
    case 0x2:
      return "FILE_SYSTEM_DRIVER";
    case SERVICE_WIN32_OWN_PROCESS:
      return "WIN32_OWN_PROCESS";
    case SERVICE_WIN32_SHARE_PROCESS:
      return "WIN32_SHARE_PROCESS";
    default:
      return "";
  }
}

// The block of sc query, with Linux line ends. As sc prints them, the name
// line ends in a blank, the type line in two (where "(interactive)" may
// stand) and the state line in one.
void PrintStatus(const char* name, const SERVICE_STATUS& s) {
  unsigned long type = s.dwServiceType;
  printf("\nSERVICE_NAME: %s \n", name);
  printf("        TYPE               : %lx  %s  %s\n", type, TypeName(s.dwServiceType),
         (type & SERVICE_INTERACTIVE_PROCESS) ? "(interactive)" : "");
  printf("        STATE              : %lu  %s \n", static_cast<unsigned long>(s.dwCurrentState),
         StateName(s.dwCurrentState));
  printf(
      "                                (%s, %s, %s)\n",
      (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE",
      (s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) ? "PAUSABLE" : "NOT_PAUSABLE",
      (s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
  printf("        WIN32_EXIT_CODE    : %lu  (0x%lx)\n",
         static_cast<unsigned long>(s.dwWin32ExitCode),
         static_cast<unsigned long>(s.dwWin32ExitCode));
  printf("        SERVICE_EXIT_CODE  : %lu  (0x%lx)\n",
         static_cast<unsigned long>(s.dwServiceSpecificExitCode),
         static_cast<unsigned long>(s.dwServiceSpecificExitCode));
  printf("        CHECKPOINT         : 0x%lx\n", static_cast<unsigned long>(s.dwCheckPoint));
  printf("        WAIT_HINT          : 0x%lx\n", static_cast<unsigned long>(s.dwWaitHint));
}

}  // namespace

namespace ctl {

unsigned long ServicePid(const char* name) {
  std::string root = lw::MachineRoot();
  if (root.empty()) return 0;
  std::ifstream in(lw::scm::FilesOf(root, name).lock);
  unsigned long pid = 0;
  if (!(in >> pid)) return 0;
  return pid;
}

}  // namespace ctl

namespace {

// Opens the manager and the service with the right the command needs, runs
// `act` on the service and closes both. The exit code is act's, or the
// failed open's (printed).
template <typename Act>
int OnService(const char* name, DWORD serviceAccess, Act act) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return ctl::ReportError(GetLastError());
  SC_HANDLE service = OpenServiceA(manager, name, serviceAccess);
  int result = service == nullptr ? ctl::ReportError(GetLastError()) : act(service);
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

// The block of a call that gives a status, or the call's error.
int Shown(const char* name, BOOL ok, const SERVICE_STATUS& status) {
  if (!ok) return ctl::ReportError(GetLastError());
  PrintStatus(name, status);
  printf("\n");
  return 0;
}

int Query(const char* name) {
  return OnService(name, SERVICE_QUERY_STATUS, [name](SC_HANDLE service) {
    SERVICE_STATUS status;
    return Shown(name, QueryServiceStatus(service, &status), status);
  });
}

// sc start's block: the status right after the start, with the process id.
int Start(const char* name) {
  return OnService(name, SERVICE_START | SERVICE_QUERY_STATUS, [name](SC_HANDLE service) {
    SERVICE_STATUS status;
    if (!StartServiceA(service, 0, nullptr) || !QueryServiceStatus(service, &status)) {
      return ctl::ReportError(GetLastError());
    }
    PrintStatus(name, status);
    printf("        PID                : %lu\n", ctl::ServicePid(name));
    printf("        FLAGS              :\n\n");
    return 0;
  });
}

// The right that a control needs, as ControlService checks it.
DWORD RightFor(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    default:
      return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL
                                              : SERVICE_PAUSE_CONTINUE;
  }
}

int Control(const char* name, DWORD control) {
  return OnService(name, RightFor(control), [name, control](SC_HANDLE service) {
    SERVICE_STATUS status;
    return Shown(name, ControlService(service, control, &status), status);
  });
}

bool ReadDword(HKEY key, const char* value, DWORD* out) {
  DWORD type = 0, size = sizeof *out;
  return RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(out), &size) ==
             ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof *out;
}

// The installed services (keys with a Type) whose start type is automatic.
std::vector<std::string> AutoStartServices() {
  std::vector<std::string> names;
  HKEY services;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, lw::scm::kServicesKey, 0, KEY_READ, &services) !=
      ERROR_SUCCESS) {
    return names;
  }
  char name[lw::scm::kMaxServiceName + 1];
  LONG status;
  for (DWORD i = 0; (status = RegEnumKeyA(services, i, name, sizeof name)) != ERROR_NO_MORE_ITEMS;
       ++i) {
    // An entry that cannot be read (a key whose name is longer than a
    // service's may be) is no service of ours: the next one still is.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    HKEY key;
    if (RegOpenKeyExA(services, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    DWORD type = 0, start = 0;
    DWORD kind =
        ReadDword(key, "Type", &type) ? type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS) : 0;
    if ((kind == SERVICE_WIN32_OWN_PROCESS || kind == SERVICE_WIN32_SHARE_PROCESS) &&
        ReadDword(key, "Start", &start) && start == SERVICE_AUTO_START) {
      names.push_back(name);
    }
    RegCloseKey(key);
  }
  RegCloseKey(services);
  return names;
}

void PrintFailure(const std::string& name, DWORD code) {
  ctl::SetErrorContext("sc boot: " + name);
  ctl::ReportError(code);
}

// Starts the automatic-start services that do not run yet. A service whose
// dependency has not started is tried again after the others, as long as
// a round starts something. The exit code is that of the last failure.
int Boot() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return ctl::ReportError(GetLastError());
  std::vector<std::string> pending = AutoStartServices();
  std::vector<std::pair<std::string, DWORD>> failures;
  bool progress = true;
  while (!pending.empty() && progress) {
    progress = false;
    std::vector<std::string> waiting;
    for (const std::string& name : pending) {
      SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
      if (service == nullptr) {
        failures.emplace_back(name, GetLastError());
        continue;
      }
      SERVICE_STATUS status;
      if (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
        printf("%s: already running\n", name.c_str());
      } else if (StartServiceA(service, 0, nullptr)) {
        printf("%s: started\n", name.c_str());
        progress = true;
      } else if (GetLastError() == ERROR_SERVICE_DEPENDENCY_FAIL) {
        waiting.push_back(name);
      } else {
        failures.emplace_back(name, GetLastError());
      }
      CloseServiceHandle(service);
    }
    pending = waiting;
  }
  CloseServiceHandle(manager);
  for (const std::string& name : pending)
    failures.emplace_back(name, ERROR_SERVICE_DEPENDENCY_FAIL);
  int result = 0;
  for (const auto& f : failures) {
    PrintFailure(f.first, f.second);
    result = ctl::kExitFailure;
  }
  return result;
}

// A control code: decimal or 0x hexadecimal, 0 to 255.
bool ParseControl(const char* text, DWORD* out) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long value = strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || value > 255) return false;
  *out = static_cast<DWORD>(value);
  return true;
}

int Sc(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "boot") == 0) return Boot();
  if (argc == 4 && strcmp(argv[1], "control") == 0) {
    DWORD code;
    if (!ParseControl(argv[3], &code)) return Usage();
    return Control(argv[2], code);
  }
  if (argc != 3) return Usage();
  const char* verb = argv[1];
  const char* name = argv[2];
  if (strcmp(verb, "query") == 0) return Query(name);
  if (strcmp(verb, "start") == 0) return Start(name);
  if (strcmp(verb, "stop") == 0) return Control(name, SERVICE_CONTROL_STOP);
  if (strcmp(verb, "pause") == 0) return Control(name, SERVICE_CONTROL_PAUSE);
  if (strcmp(verb, "continue") == 0) return Control(name, SERVICE_CONTROL_CONTINUE);
  if (strcmp(verb, "interrogate") == 0) return Control(name, SERVICE_CONTROL_INTERROGATE);
  return Usage();
}

}  // namespace

LW_CTL_COMMAND("sc", kScUsage, Sc);
