// linewdctl sc: the service manager from the command line, as Windows' sc
// gives it. query prints what sc query prints, field by field, and queryex
// adds the process id and the flags; start prints the queryex block right
// after the start; stop, pause, continue, interrogate and control print the
// status the service reported after the control; qc prints the service's
// configuration, failure sets its recovery actions and qfailure prints
// them, each in sc's wording. boot starts every installed service whose
// start type is automatic, as the service manager of Windows does at boot.
// A failure prints the system's text and exits with kExitFailure.
//
// It asks the service manager through Win32 calls alone, like any client.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/sc.h"
#include "core/errors.h"
#include "core/escapes.h"

namespace {

// Turns the words after `sc` into service manager calls and prints the answers in sc's layout. Sc
// picks the handler by verb; the handlers for a single service go through OnService, which owns
// both handles and passes back the exit code, while BootServices keeps one manager handle open
// over the whole list. Status output ends in PrintStatus, reached through Shown or ShowEx.
// ListServices, ReadFailureActions and BootServices also serve the supervisor, so they return
// codes and leave ending the process to their caller.
const char kScUsage[] =
    "  linewdctl sc query|queryex|qc|qfailure|start|stop|pause|continue|interrogate NAME\n"
    "  linewdctl sc control NAME CODE    send control CODE (1 to 4, or the service's own,\n"
    "                                    128 to 255) and show the status after it\n"
    "  linewdctl sc failure NAME reset= SECONDS actions= restart/MS[/restart/MS...]\n"
    "                                    what to do when the service ends unexpectedly\n"
    "  linewdctl sc boot                 start every installed automatic-start service\n";

int Usage(const std::string& problem) { return ctl::ReportUsage(problem, kScUsage); }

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
    // An unknown state gets an empty name; PrintStatus prints the number beside it, so the value
    // is still visible.
    default:
      return "";
  }
}

const char* TypeName(DWORD type) {
  // The interactive flag is a bit on top of the type and has to go before the comparison: 0x110
  // becomes 0x10 and reads WIN32_OWN_PROCESS. Without the mask, an interactive service would get
  // an empty name.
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
  // The casts to unsigned long here and below make the arguments fit %lx and %lu whatever integer
  // type DWORD is on this platform.
  unsigned long type = s.dwServiceType;
  printf("\nSERVICE_NAME: %s \n", name);
  printf("        TYPE               : %lx  %s  %s\n", type, TypeName(s.dwServiceType),
         (type & SERVICE_INTERACTIVE_PROCESS) ? "(interactive)" : "");
  printf("        STATE              : %lu  %s \n", static_cast<unsigned long>(s.dwCurrentState),
         StateName(s.dwCurrentState));
  // Three independent bits of the accepted controls. A mask of 0x5 (stop 0x1 and shutdown 0x4)
  // prints (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN).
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

// Prints nothing and returns 0 on any failure too, so a caller can't tell a service that isn't
// installed from one without a process.
unsigned long ServicePid(const char* name) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return 0;
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
  SERVICE_STATUS_PROCESS ex{};
  DWORD needed = 0;
  if (service == nullptr ||
      !QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&ex),
                            sizeof ex, &needed)) {
    // Clears whatever a failed query may have left in the structure, so that the single return
    // below holds for both outcomes.
    ex.dwProcessId = 0;
  }
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return ex.dwProcessId;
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
  // The error is read and reported before the handles are closed, since a later Win32 call may
  // replace the last error. `act` runs while both handles are open and must not close the service
  // itself.
  int result = service == nullptr ? ctl::ReportError(GetLastError()) : act(service);
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

// The block of a call that gives a status, or the call's error.
int Shown(const char* name, BOOL ok, const SERVICE_STATUS& status) {
  // Must stay the first call here: the last error still belongs to the Win32 call whose result
  // came in as `ok`. On failure `status` may be uninitialized, and it isn't read.
  if (!ok) return ctl::ReportError(GetLastError());
  PrintStatus(name, status);
  printf("\n");
  return 0;
}

int Query(const char* name) {
  return OnService(name, SERVICE_QUERY_STATUS, [name](SC_HANDLE service) {
    SERVICE_STATUS status;
    // `status` is passed by reference, so Shown sees what the call in the argument before it
    // filled in, whatever order the arguments are evaluated in. Passing it by value would lose
    // that.
    return Shown(name, QueryServiceStatus(service, &status), status);
  });
}

// The queryex block: the status with the process id and the flags.
int ShowEx(const char* name, SC_HANDLE service) {
  SERVICE_STATUS_PROCESS ex;
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&ex),
                            sizeof ex, &needed)) {
    return ctl::ReportError(GetLastError());
  }
  // Filled by position, so the order must stay that of SERVICE_STATUS. The process id and the
  // service flags have no place in it, which is why the PID is printed separately after the shared
  // block.
  SERVICE_STATUS status = {ex.dwServiceType, ex.dwCurrentState, ex.dwControlsAccepted,
                           ex.dwWin32ExitCode, ex.dwServiceSpecificExitCode, ex.dwCheckPoint,
                           ex.dwWaitHint};
  PrintStatus(name, status);
  printf("        PID                : %lu\n", static_cast<unsigned long>(ex.dwProcessId));
  printf("        FLAGS              :\n\n");
  return 0;
}

int QueryEx(const char* name) {
  return OnService(name, SERVICE_QUERY_STATUS,
                   [name](SC_HANDLE service) { return ShowEx(name, service); });
}

// sc start's block: the queryex block right after the start.
int Start(const char* name) {
  return OnService(name, SERVICE_START | SERVICE_QUERY_STATUS, [name](SC_HANDLE service) {
    // The start passes no arguments to the service. ShowEx then reads the state once, without
    // waiting for the service to come up, so START_PENDING is an ordinary result here.
    if (!StartServiceA(service, 0, nullptr)) return ctl::ReportError(GetLastError());
    return ShowEx(name, service);
  });
}

// Every right a control may need; ControlService checks the one it does.
const DWORD kControlRights =
    SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL;

// Serves the fixed verbs and `sc control` alike: `sc control NAME 1` sends the same control as `sc
// stop NAME`. Whether the service takes the code is left to ControlService, and nothing waits for
// a pending state to end, so a stop may well show STOP_PENDING.
int Control(const char* name, DWORD control) {
  return OnService(name, kControlRights, [name, control](SC_HANDLE service) {
    SERVICE_STATUS status;
    return Shown(name, ControlService(service, control, &status), status);
  });
}

const char* StartTypeName(DWORD start) {
  static const char* const kNames[] = {"BOOT_START", "SYSTEM_START", "AUTO_START",
                                       "DEMAND_START", "DISABLED"};
  // DWORD is unsigned, so one comparison bounds the index at both ends. The array order is the
  // numbering of the start types: 2 gives AUTO_START, 5 gives the empty name.
  return start < 5 ? kNames[start] : "";
}

const char* ErrorControlName(DWORD control) {
  static const char* const kNames[] = {"IGNORE", "NORMAL", "SEVERE", "CRITICAL"};
  // Same scheme as StartTypeName, with four values: 1 gives NORMAL, 4 the empty name.
  return control < 4 ? kNames[control] : "";
}

// sc qc: the configuration, one field a line as sc prints it, each further
// dependency on a line of its own below the first.
int QueryConfig(const char* name) {
  return OnService(name, SERVICE_QUERY_CONFIG, [name](SC_HANDLE service) {
    DWORD needed = 0;
    // Asks only for the size; the call is expected to fail, and its result is ignored because the
    // second call reports any real error.
    QueryServiceConfigA(service, nullptr, 0, &needed);
    // If the sizing call left `needed` at 0, the buffer still holds one structure, so the second
    // call gets a valid pointer and its error is the one shown. The strings that `config` points
    // to lie in this buffer as well, so it has to live until the last printf.
    std::vector<char> buffer(needed > 0 ? needed : sizeof(QUERY_SERVICE_CONFIGA));
    auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(buffer.data());
    if (!QueryServiceConfigA(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
      return ctl::ReportError(GetLastError());
    }
    printf("[SC] QueryServiceConfig SUCCESS\n\n");
    printf("SERVICE_NAME: %s\n", name);
    printf("        TYPE               : %lx  %s\n",
           static_cast<unsigned long>(config->dwServiceType), TypeName(config->dwServiceType));
    printf("        START_TYPE         : %lu   %s\n",
           static_cast<unsigned long>(config->dwStartType), StartTypeName(config->dwStartType));
    printf("        ERROR_CONTROL      : %lu   %s\n",
           static_cast<unsigned long>(config->dwErrorControl),
           ErrorControlName(config->dwErrorControl));
    printf("        BINARY_PATH_NAME   : %s\n",
           ctl::EscapeOneLine(config->lpBinaryPathName).c_str());
    printf("        LOAD_ORDER_GROUP   : %s\n",
           ctl::EscapeOneLine(config->lpLoadOrderGroup).c_str());
    printf("        TAG                : %lu\n", static_cast<unsigned long>(config->dwTagId));
    printf("        DISPLAY_NAME       : %s\n", ctl::EscapeOneLine(config->lpDisplayName).c_str());
    const char* dependency = config->lpDependencies;
    printf("        DEPENDENCIES       : %s\n", ctl::EscapeOneLine(dependency).c_str());
    // The dependencies are strings laid end to end, closed by an empty one: "A\0B\0\0" prints A on
    // the labelled line and B below it. The test comes first because in an empty list the step
    // past the first terminator would leave the list.
    if (*dependency != '\0') {
      for (dependency += strlen(dependency) + 1; *dependency != '\0';
           dependency += strlen(dependency) + 1) {
        printf("                           : %s\n", ctl::EscapeOneLine(dependency).c_str());
      }
    }
    printf("        SERVICE_START_NAME : %s\n",
           ctl::EscapeOneLine(config->lpServiceStartName).c_str());
    return 0;
  });
}

// sc qfailure: the reset period and the actions, as sc prints them.
int QueryFailure(const char* name) {
  return OnService(name, SERVICE_QUERY_CONFIG, [name](SC_HANDLE service) {
    std::vector<SC_ACTION> actions;
    DWORD resetPeriod = 0;
    DWORD error = ReadFailureActions(service, &resetPeriod, &actions);
    // ReadFailureActions returns its error as a value, so that value is reported, not the last
    // error.
    if (error != ERROR_SUCCESS) return ctl::ReportError(error);
    printf("[SC] QueryServiceConfig2 SUCCESS\n\n");
    printf("SERVICE_NAME: %s\n", name);
    printf("        RESET_PERIOD (in seconds)    : %lu\n", static_cast<unsigned long>(resetPeriod));
    printf("        REBOOT_MESSAGE               : \n");
    printf("        COMMAND_LINE                 : \n");
    // The label stands on the first action's line only; with no actions the loop prints nothing,
    // not even the label.
    for (size_t i = 0; i < actions.size(); ++i) {
      static const char* const kKinds[] = {"NONE", "RESTART", "REBOOT", "RUN PROCESS"};
      // As an unsigned value a negative type becomes large and fails the `kind < 4` test below, so
      // the table is never read outside its four names.
      DWORD kind = static_cast<DWORD>(actions[i].Type);
      printf("%s%s -- Delay = %lu milliseconds.\n",
             i == 0 ? "        FAILURE_ACTIONS              : "
                    : "                                       ",
             kind < 4 ? kKinds[kind] : "", static_cast<unsigned long>(actions[i].Delay));
    }
    printf("\n");
    return 0;
  });
}

// sc failure NAME reset= SECONDS actions= TYPE/MS[/TYPE/MS...], with sc's
// words for the types: restart, run, reboot, and "" for none. Each option
// is a word ending in '=' and its value the next word, as sc has them.
int Failure(int argc, char** argv) {
  const char* name = argv[2];
  const char* reset = nullptr;
  const char* list = nullptr;
  const char* reboot = nullptr;
  const char* command = nullptr;
  // Counts the words after NAME. `sc failure NAME reset= 60 actions= restart/1000` has argc 7, so
  // 4 words in 2 pairs. The even count is also what keeps argv[i + 1] inside argv in the loop. An
  // option given twice keeps its last value.
  if ((argc - 3) % 2 != 0) return Usage("sc failure: each option takes one word after it");
  for (int i = 3; i < argc; i += 2) {
    const char* option = argv[i];
    const char* value = argv[i + 1];
    if (strcasecmp(option, "reset=") == 0) {
      reset = value;
    } else if (strcasecmp(option, "actions=") == 0) {
      list = value;
    } else if (strcasecmp(option, "reboot=") == 0) {
      reboot = value;
    } else if (strcasecmp(option, "command=") == 0) {
      command = value;
    } else {
      return Usage(ctl::UnknownWord("sc failure", option));
    }
  }
  // As sc has it: the actions and the reset period come together.
  if ((reset == nullptr) != (list == nullptr)) return Usage("sc failure: reset= and actions= go together");
  // Starts as all zeros and nulls: a null pointer in this structure tells ChangeServiceConfig2A to
  // leave that setting as it is, so options not given change nothing.
  SERVICE_FAILURE_ACTIONSA change{};
  std::vector<SC_ACTION> actions;
  // `reset` can't be null in here, because the pairing check above has already refused one option
  // without the other.
  if (list != nullptr) {
    char* end = nullptr;
    errno = 0;
    unsigned long seconds = strtoul(reset, &end, 10);
    // strtoul would skip leading blanks and accept a sign, turning -1 into a huge value, so the
    // first character must be a digit. The other tests refuse overflow, trailing text, an empty
    // word and, where unsigned long has 64 bits, values that don't fit a DWORD.
    if (*reset < '0' || *reset > '9' || errno != 0 || *end != '\0' || seconds > 0xFFFFFFFFul) {
      return Usage("sc failure: reset= takes whole seconds");
    }
    change.dwResetPeriod = static_cast<DWORD>(seconds);
    if (!ParseFailureActions(list, &actions)) return Usage("sc failure: actions= takes TYPE/MS[/TYPE/MS...]");
    change.cActions = static_cast<DWORD>(actions.size());
    // An empty list, given, removes the actions; none given keeps them.
    static SC_ACTION none = {SC_ACTION_NONE, 0};
    // A zero count with a non-null pointer means "delete the actions", while a null pointer means
    // "keep them"; `none` exists only to supply that non-null pointer. `actions` owns the array,
    // so it must not change or go away before the call.
    change.lpsaActions = actions.empty() ? &none : actions.data();
  }
  // The structure wants writable char pointers, so the texts are copied into strings that outlive
  // the OnService call below.
  std::string rebootText = reboot != nullptr ? reboot : "";
  std::string commandText = command != nullptr ? command : "";
  // Null leaves the stored text alone, while an empty word passes a pointer to an empty string.
  // &text[0] is valid for an empty string too, where it points at the terminator.
  change.lpRebootMsg = reboot != nullptr ? &rebootText[0] : nullptr;
  change.lpCommand = command != nullptr ? &commandText[0] : nullptr;
  // SERVICE_START is asked for besides the change right because Windows demands it of a handle
  // that sets a restart action. Capturing `change` by reference works because OnService runs the
  // lambda before it returns.
  return OnService(name, SERVICE_CHANGE_CONFIG | SERVICE_START, [&change](SC_HANDLE service) {
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &change)) {
      return ctl::ReportError(GetLastError());
    }
    printf("[SC] ChangeServiceConfig2 SUCCESS\n");
    return 0;
  });
}

// The context has to be set before the report it belongs to. ReportError's result is dropped, as
// BootServices sets the exit code itself.
void PrintFailure(const std::string& name, DWORD code) {
  ctl::SetErrorContext("sc boot: " + ctl::EscapeOneLine(name));
  ctl::ReportError(code);
}

}  // namespace

// Appends to `out` without clearing it, and on an error the entries of earlier rounds stay in it,
// so callers must check the result before using the list.
DWORD ListServices(SC_HANDLE manager, std::vector<ServiceEntry>* out) {
  DWORD resume = 0;
  for (;;) {
    DWORD needed = 0, returned = 0;
    // A new buffer for each round, while `resume` carries the position in the list from one call
    // to the next.
    std::vector<char> buffer(16384);
    BOOL done = EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_STATE_ALL,
                                    reinterpret_cast<LPENUM_SERVICE_STATUSA>(buffer.data()),
                                    static_cast<DWORD>(buffer.size()), &needed, &returned,
                                    &resume);
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    // ERROR_MORE_DATA isn't a failure: the records that did fit are valid and are taken below
    // before the next round.
    if (!done && error != ERROR_MORE_DATA) return error;
    const auto* records = reinterpret_cast<const ENUM_SERVICE_STATUSA*>(buffer.data());
    for (DWORD i = 0; i < returned; ++i) {
      // The names point into `buffer`, which ends with this round; ServiceEntry's std::string
      // members copy them.
      out->push_back(ServiceEntry{records[i].lpServiceName, records[i].lpDisplayName,
                                  records[i].ServiceStatus});
    }
    if (done) return ERROR_SUCCESS;
    // Without this, a round that returns no record would repeat with the same buffer size and
    // never end.
    if (returned == 0) return ERROR_INSUFFICIENT_BUFFER;  // one record larger than the buffer
  }
}

// Appends the actions to `out`; on an error neither output is touched, so callers that ignore the
// result keep the values they set beforehand.
DWORD ReadFailureActions(SC_HANDLE service, DWORD* resetPeriod, std::vector<SC_ACTION>* out) {
  DWORD needed = 0;
  QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  // Never smaller than the structure itself, so the cast below has a full record to read even if
  // the sizing call gave no size.
  std::vector<char> buffer(needed > sizeof(SERVICE_FAILURE_ACTIONSA)
                               ? needed
                               : sizeof(SERVICE_FAILURE_ACTIONSA));
  if (!QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS,
                            reinterpret_cast<LPBYTE>(buffer.data()),
                            static_cast<DWORD>(buffer.size()), &needed)) {
    return GetLastError();
  }
  const auto* record = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data());
  *resetPeriod = record->dwResetPeriod;
  // The action array lies inside `buffer`, so the actions are copied out before it is freed.
  for (DWORD i = 0; i < record->cActions; ++i) out->push_back(record->lpsaActions[i]);
  return ERROR_SUCCESS;
}

bool ParseFailureActions(const std::string& text, std::vector<SC_ACTION>* out) {
  // Must come before the split, which would turn the empty text into one empty piece and fail the
  // even count below.
  if (text.empty()) return true;
  std::vector<std::string> parts;
  size_t at = 0;
  // Keeps empty pieces, because an empty type is a valid word: "restart/5000//0" splits into
  // "restart", "5000", "" and "0", a restart after 5 seconds and then no action.
  for (;;) {
    size_t slash = text.find('/', at);
    parts.push_back(text.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  // Types and delays alternate, so the count must be even. A trailing slash, as in
  // "restart/5000/", makes three pieces and is refused.
  if (parts.size() % 2 != 0) return false;
  for (size_t i = 0; i < parts.size(); i += 2) {
    SC_ACTION action;
    const std::string& kind = parts[i];
    if (strcasecmp(kind.c_str(), "restart") == 0) {
      action.Type = SC_ACTION_RESTART;
    } else if (strcasecmp(kind.c_str(), "run") == 0) {
      action.Type = SC_ACTION_RUN_COMMAND;
    } else if (strcasecmp(kind.c_str(), "reboot") == 0) {
      action.Type = SC_ACTION_REBOOT;
    } else if (kind.empty()) {
      action.Type = SC_ACTION_NONE;
    } else {
      // Actions parsed before the bad one are already in `out`, so a false result means its
      // content is to be discarded.
      return false;
    }
    const std::string& delay = parts[i + 1];
    // The tests before stoull keep it from throwing: it gets only digits, and at most 10 of them.
    // Ten digits can still exceed a DWORD, whose largest value is 4294967295, hence the last
    // comparison.
    if (delay.empty() || delay.size() > 10 || delay.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(delay) > 0xFFFFFFFFull) {
      return false;
    }
    action.Delay = static_cast<DWORD>(std::stoull(delay));
    out->push_back(action);
  }
  return true;
}

// Starts the automatic-start services that do not run yet. A service whose
// dependency has not started is tried again after the others, as long as
// a round starts something. The exit code is kExitFailure after any
// failure.
int BootServices() {
  SC_HANDLE manager =
      OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) return ctl::ReportError(GetLastError());
  std::vector<ServiceEntry> installed;
  DWORD error = ListServices(manager, &installed);
  // The manager is closed on this path before the report; the error is already held in `error`, so
  // the close can't disturb it.
  if (error != ERROR_SUCCESS) {
    CloseServiceHandle(manager);
    return ctl::ReportError(error);
  }
  std::vector<std::string> pending;
  for (const ServiceEntry& e : installed) {
    SC_HANDLE service = OpenServiceA(manager, e.name.c_str(), SERVICE_QUERY_CONFIG);
    if (service == nullptr) continue;
    QUERY_SERVICE_CONFIGA head;
    DWORD needed = 0;
    std::vector<char> buffer;
    // Finds the size with a structure on the stack; what it leaves in `head` isn't used, since the
    // second call fills a buffer with room for the strings.
    QueryServiceConfigA(service, &head, sizeof head, &needed);
    buffer.resize(needed > sizeof head ? needed : sizeof head);
    auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(buffer.data());
    if (QueryServiceConfigA(service, config, static_cast<DWORD>(buffer.size()), &needed) &&
        config->dwStartType == SERVICE_AUTO_START) {
      // Copies the name only; the service handle is closed right after and opened again for the
      // start with different rights.
      pending.push_back(e.name);
    }
    CloseServiceHandle(service);
  }
  std::vector<std::pair<std::string, DWORD>> failures;
  bool progress = true;
  // Say A depends on B and comes first. Round one puts A in `waiting` and starts B; round two
  // starts A. If B fails instead, the round starts nothing, the loop ends and A is reported below.
  // Since a new round needs a start, and a started service leaves the list, the loop always ends.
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
      // Any state but STOPPED counts as running, pending and paused ones included. Such a service
      // leaves the list without setting `progress`. If the query itself fails, the start is tried
      // and gives the error.
      if (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
        printf("%s: already running\n", ctl::EscapeOneLine(name).c_str());
      } else if (StartServiceA(service, 0, nullptr)) {
        printf("%s: started\n", ctl::EscapeOneLine(name).c_str());
        progress = true;
      } else if (GetLastError() == ERROR_SERVICE_DEPENDENCY_FAIL) {
        waiting.push_back(name);
      } else {
        failures.emplace_back(name, GetLastError());
      }
      CloseServiceHandle(service);
    }
    // Only the services held back by a dependency go into the next round; the started, running and
    // failed ones are dropped.
    pending = waiting;
  }
  CloseServiceHandle(manager);
  // Puts the progress lines out before the failures are reported, even when stdout is buffered
  // because it goes to a file or a pipe.
  fflush(stdout);
  // What is still pending was refused for its dependency in the last round, so that error is
  // recorded for it.
  for (const std::string& name : pending)
    failures.emplace_back(name, ERROR_SERVICE_DEPENDENCY_FAIL);
  int result = 0;
  for (const auto& f : failures) {
    PrintFailure(f.first, f.second);
    result = ctl::kExitFailure;
  }
  return result;
}

namespace {

// A control code: decimal or 0x hexadecimal, 0 to 255.
bool ParseControl(const char* text, DWORD* out) {
  // Refuses a sign or leading blank, which strtoul would accept, as well as the empty word.
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long value = strtoul(text, &end, 0);
  // `out` is written only after these tests. 0x80 gives 128; 256 and "12x" are refused.
  if (errno != 0 || *end != '\0' || value > 255) return false;
  *out = static_cast<DWORD>(value);
  return true;
}

// argv[0] is the command word, so the verb is argv[1] and the service name argv[2]. The checks on
// argc come before each use of a later word.
int Sc(int argc, char** argv) {
  static const char* const kNamed[] = {"query", "queryex",  "qc",       "qfailure",   "start",
                                       "stop",  "pause",    "continue", "interrogate"};
  const std::string verb = argc >= 2 ? argv[1] : "";
  bool named = false;
  for (const char* v : kNamed) named = named || verb == v;
  if (verb == "boot") return argc == 2 ? BootServices() : Usage(ctl::UnknownWord("sc boot", argv[2]));
  // From here on the verb is known and argv[2] exists, which Failure relies on when it takes the
  // name unchecked.
  if (verb == "failure" || verb == "control" || named) {
    if (argc < 3) return Usage("sc " + verb + ": which service NAME?");
  } else {
    return Usage(argc < 2 ? "sc: which operation?" : ctl::UnknownWord("sc", verb));
  }
  if (verb == "failure") return Failure(argc, argv);
  if (verb == "control") {
    DWORD code;
    if (argc != 4) return Usage("sc control: give NAME and CODE");
    if (!ParseControl(argv[3], &code)) {
      return Usage(std::string("sc control: '") + argv[3] + "' is not a control code (0 to 255)");
    }
    return Control(argv[2], code);
  }
  // The remaining verbs take just a name. As argc is at least 3 here, any other count means that
  // argv[3] exists and can be named in the message.
  if (argc != 3) return Usage(ctl::UnknownWord("sc " + verb + " " + argv[2], argv[3]));
  const char* name = argv[2];
  if (verb == "query") return Query(name);
  if (verb == "queryex") return QueryEx(name);
  if (verb == "qc") return QueryConfig(name);
  if (verb == "qfailure") return QueryFailure(name);
  if (verb == "start") return Start(name);
  if (verb == "stop") return Control(name, SERVICE_CONTROL_STOP);
  if (verb == "pause") return Control(name, SERVICE_CONTROL_PAUSE);
  if (verb == "continue") return Control(name, SERVICE_CONTROL_CONTINUE);
  // Only interrogate is left, because kNamed let nothing else through. A verb added to kNamed
  // without its own line above would end up here and send an interrogate.
  return Control(name, SERVICE_CONTROL_INTERROGATE);
}

}  // namespace

namespace ctl {
const Command kScCommand = {"sc", kScUsage, Sc};
}  // namespace ctl
