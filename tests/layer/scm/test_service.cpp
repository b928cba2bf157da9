// A small service for the scm family's layer tests. It behaves as the file
// <root>/mode says (one word, "normal" when there is none) and writes what
// it sees, one "key=value" line each, to <root>/facts, where the test reads
// it back. Among them: the descriptors it was started with ("inherited")
// and those its ServiceMain could hand on to a program it ran ("inheritable"),
// and its whole environment as it started ("environment", ";"-separated).
//
//   normal      accepts stop, pause-continue and shutdown
//   stop-only   accepts stop alone
//   pending     stays start-pending, accepts nothing
//   no-dispatch never calls the dispatcher
//   exit        ends at once without calling the dispatcher
//   linger      as normal, but its stopped report carries exit code 1234 and
//               its ServiceMain then waits a minute before it returns
//   hold-stop   as normal, but after the stop control its ServiceMain reports
//               stopped only once the file <root>/release exists, so that
//               the stop's answer is the handler's stop-pending for certain
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32.h"
#include "support/wait_for.h"

namespace {

std::string root;
std::string mode = "normal";
SERVICE_STATUS_HANDLE statusHandle = 0;
HANDLE stopEvent = NULL;
DWORD state = SERVICE_START_PENDING;
DWORD accepted = 0;

void Fact(const char* key, const std::string& value) {
  std::string path = root + "/facts";
  FILE* f = fopen(path.c_str(), "a");
  if (f == nullptr) return;
  fprintf(f, "%s=%s\n", key, value.c_str());
  fclose(f);
}

void Fact(const char* key, unsigned long value) { Fact(key, std::to_string(value)); }

// The open descriptors, by number, ", "-separated; with `inheritableOnly`,
// only those above the standard three that an exec would keep.
std::string Descriptors(bool inheritableOnly) {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "unreadable";
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    if (fd == own) continue;
    if (inheritableOnly && (fd <= 2 || (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0)) continue;
    list += (list.empty() ? "" : " ") + std::to_string(fd);
  }
  closedir(dir);
  return list;
}

bool OnDispatcherThread() { return syscall(SYS_gettid) == getpid(); }

void Report(DWORD newState) {
  state = newState;
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = newState;
  s.dwControlsAccepted = newState == SERVICE_START_PENDING ? 0 : accepted;
  // A refused report stops the service, as the system's own reporter does.
  if (!SetServiceStatus(statusHandle, &s)) {
    Fact("report-refused", GetLastError());
    SetEvent(stopEvent);
  }
}

void WINAPI Handler(DWORD control) {
  Fact("control", control);
  Fact("handler-on-dispatcher-thread", OnDispatcherThread() ? 1 : 0);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      Report(SERVICE_STOP_PENDING);
      SetEvent(stopEvent);
      break;
    case SERVICE_CONTROL_PAUSE:
      Report(SERVICE_PAUSED);
      break;
    case SERVICE_CONTROL_CONTINUE:
      Report(SERVICE_RUNNING);
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    default:
      Report(state);
      break;
  }
}

void WINAPI Main(DWORD argc, LPSTR* argv) {
  Fact("main-argc", argc);
  Fact("main-name", argc > 0 ? argv[0] : "");
  Fact("main-on-dispatcher-thread", OnDispatcherThread() ? 1 : 0);
  const char* envRoot = getenv("LINEWARDEN_ROOT");
  Fact("root", envRoot != nullptr ? envRoot : "");
  Fact("session", static_cast<unsigned long>(getsid(0)));
  Fact("pid", static_cast<unsigned long>(getpid()));
  Fact("inheritable", Descriptors(true));
  int tty = open("/dev/tty", O_RDWR);
  Fact("terminal", tty >= 0 ? 1 : 0);
  if (tty >= 0) close(tty);

  SetLastError(0xdeadbeef);
  SERVICE_STATUS_HANDLE other = RegisterServiceCtrlHandlerA("NoSuchService", Handler);
  Fact("register-other", std::to_string(other) + " " + std::to_string(GetLastError()));

  statusHandle = RegisterServiceCtrlHandlerA(argv[0], Handler);
  if (statusHandle == 0) {
    Fact("register-error", GetLastError());
    return;
  }
  // Reports that SetServiceStatus must refuse: no state, a state past the
  // last, another handle.
  const struct {
    const char* fact;
    DWORD state;
    SERVICE_STATUS_HANDLE handle;
  } refused[] = {
      {"status-state-0", 0, statusHandle},
      {"status-state-8", 8, statusHandle},
      {"status-other-handle", SERVICE_RUNNING, statusHandle + 4},
  };
  for (const auto& r : refused) {
    SERVICE_STATUS bad{};
    bad.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    bad.dwCurrentState = r.state;
    SetLastError(0xdeadbeef);
    BOOL result = SetServiceStatus(r.handle, &bad);
    Fact(r.fact, std::to_string(result) + " " + std::to_string(GetLastError()));
  }

  stopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  Report(SERVICE_START_PENDING);
  if (mode == "pending") {
    WaitForSingleObject(stopEvent, INFINITE);
    return;
  }
  accepted = mode == "stop-only"
                 ? SERVICE_ACCEPT_STOP
                 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  Report(SERVICE_RUNNING);
  WaitForSingleObject(stopEvent, INFINITE);
  if (mode == "hold-stop") {
    const std::string release = root + "/release";
    lwtest::WaitFor([&] { return access(release.c_str(), F_OK) == 0; });
  }
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_STOPPED;
  s.dwControlsAccepted = accepted;
  s.dwWin32ExitCode = mode == "linger" ? 1234 : 0;
  if (!SetServiceStatus(statusHandle, &s)) Fact("report-refused", GetLastError());
  if (mode == "linger") {
    Fact("stopped-reported", 1);
    sleep(60);
  }
  Fact("main-returns", 1);
}

}  // namespace

extern char** environ;

int main() {
  const std::string inherited = Descriptors(false);
  std::string environment;
  for (char** e = environ; *e != nullptr; ++e) environment += (environment.empty() ? "" : ";") + std::string(*e);
  const char* envRoot = getenv("LINEWARDEN_ROOT");
  root = envRoot != nullptr ? envRoot : ".";
  FILE* f = fopen((root + "/mode").c_str(), "r");
  if (f != nullptr) {
    char word[64] = {0};
    if (fscanf(f, "%63s", word) == 1) mode = word;
    fclose(f);
  }
  Fact("inherited", inherited);
  Fact("environment", environment);
  if (mode == "exit") return 3;
  if (mode == "no-dispatch") {
    sleep(60);
    return 0;
  }
  // The image serves either of two services, as a shared process would, and
  // stands in for Linewarden in the remover's tests.
  char first[] = "TestService";
  char second[] = "OtherService";
  char third[] = "Linewarden";
  SERVICE_TABLE_ENTRYA table[] = {
      {first, Main}, {second, Main}, {third, Main}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherA(table);
  Fact("dispatcher", std::to_string(ok) + " " + std::to_string(ok ? 0 : GetLastError()));
  return ok ? 0 : 1;
}
