// The service process side of the scm family: the dispatcher, the handler's
// registration and the status reports.
//
// StartServiceA (service_database.cpp) hands the process it starts a
// connection on descriptor 3, named by LINEWARDEN_SCM_CONNECTION, and the
// liveness lock on descriptor 4. The dispatcher reads the machine root and
// the service's name from the connection, opens the control socket, starts
// ServiceMain on a thread of its own, says so over the connection and then
// serves the control socket on the calling thread until ServiceMain has
// returned, whatever its last report could write. SIGTERM is the system
// shutting down: the handler gets SERVICE_CONTROL_SHUTDOWN, then the process
// ends.
//
// The status lives here, in the process: SetServiceStatus takes a report
// into memory and answers queries from it over the control socket, so no
// report depends on free disk space. The status file is overwritten in
// place as well (service_files.h), for the readers that come after the
// process has ended.
//
// A machine root deleted under the running service (its lock file is no
// longer the one the process holds) is no longer this service's: every
// report from then on is refused, so the service stops as after any refused
// report, and nothing is published, written or unlinked there again.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/posix/eventlog/eventlog_writer.h"
#include "platform/posix/root/machine_root.h"
#include "platform/posix/scm/service_events.h"
#include "platform/posix/scm/service_files.h"

namespace lw {
namespace {

// The one status handle of the process's one service. Any other value is
// refused, as is this one before the handler has been registered.
constexpr SERVICE_STATUS_HANDLE kStatusHandle = 0x4c570010;

// How long the dispatcher waits for the manager's hello, and for a request
// on a connection it accepted. Connections are served side by side, so a
// client that says nothing only holds its own.
constexpr int kHelloTimeoutMs = 30000;
constexpr int kRequestTimeoutMs = 5000;
// At most this many connections wait for their request at once; more are
// closed at once (only the machine's owner can connect at all).
constexpr size_t kMaxPendingClients = 64;
// How often the dispatcher checks that its machine root is still its own.
constexpr int kRootCheckMs = 250;

struct Dispatcher {
  std::mutex reports;  // one report at a time, taken before `lock`
  std::mutex lock;     // guards what follows
  bool active = false;
  std::string name;
  std::string displayName;  // for the manager's events
  std::string root;
  scm::ServiceFiles files;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS last{};
  bool stoppedReported = false;
  bool mainReturned = false;
  bool rootLost = false;
  int statusFd = -1;      // the status file, overwritten in place
  dev_t lockDevice = 0;   // the lock file that the process holds
  ino_t lockInode = 0;
  int wake[2] = {-1, -1};  // written when ServiceMain returns
};

// Never destroyed: ServiceMain's thread and the workers may still run when
// the process ends.
Dispatcher& D() {
  static Dispatcher* d = new Dispatcher;
  return *d;
}

// ServiceMain's arguments: the service's name, then the start arguments.
// Kept for the life of the process.
std::vector<std::string>* mainArguments = nullptr;
std::vector<char*>* mainArgv = nullptr;

void Wake(Dispatcher& d) {
  char one = 1;
  ssize_t ignored = write(d.wake[1], &one, 1);
  (void)ignored;
}

// Records the status in the status file, where that can be done; the
// caller holds d.lock.
void Publish(Dispatcher& d, const SERVICE_STATUS& status) {
  if (d.statusFd < 0 || d.rootLost) return;
  scm::PublishedStatus record;
  record.pid = static_cast<uint32_t>(getpid());
  record.status = status;
  scm::OverwritePublishedStatus(d.statusFd, record);
}

// True once the lock file in the root is gone or another file than the one
// this process holds: the root was deleted, and perhaps made anew.
bool RootLost(const Dispatcher& d) {
  struct stat st;
  return lstat(d.files.lock.c_str(), &st) != 0 || st.st_dev != d.lockDevice ||
         st.st_ino != d.lockInode;
}

void Note(int fd, uint32_t kind, uint32_t value) {
  scm::StartNote note = {scm::kStartMagic, kind, value};
  scm::WriteFull(fd, &note, sizeof note);
}

// A service that was deleted while it ran is removed when it has stopped.
void DropIfDeleted(const std::string& name) {
  std::string path = std::string(scm::kServicesKey) + "\\" + name;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  DWORD type = 0, flag = 0, size = sizeof flag;
  bool marked = RegQueryValueExA(key, "DeleteFlag", nullptr, &type, reinterpret_cast<LPBYTE>(&flag),
                                 &size) == ERROR_SUCCESS &&
                type == REG_DWORD && flag != 0;
  RegCloseKey(key);
  if (marked) RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
}

// The end of the service, before the process ends: no more controls, and a
// deleted service goes with its files. In a root that is no longer its own
// the process touches nothing: the socket and the key there are another's.
void Finish(Dispatcher& d, int listener) {
  if (listener >= 0) close(listener);
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.rootLost || RootLost(d)) return;
  }
  unlink(d.files.socket.c_str());
  DropIfDeleted(d.name);
  std::string path = std::string(scm::kServicesKey) + "\\" + d.name;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
  } else {
    unlink(d.files.status.c_str());
  }
}

void RunServiceMain(LPSERVICE_MAIN_FUNCTIONA main) {
  main(static_cast<DWORD>(mainArgv->size() - 1), mainArgv->data());
  Dispatcher& d = D();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.mainReturned = true;
  }
  Wake(d);
}

// One request that a client has sent whole: a status query is answered
// from the status held here; a control is checked against the last status,
// then the handler runs here, on the dispatcher's thread.
void ServeRequest(Dispatcher& d, int fd, const scm::ControlRequest& request) {
  scm::ControlReply reply{};
  reply.magic = scm::kControlMagic;
  reply.pid = static_cast<uint32_t>(getpid());
  if (request.magic != scm::kControlMagic) return;
  LPHANDLER_FUNCTION handler;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    handler = d.handler;
    reply.status = d.last;
    if (request.control == scm::kQueryStatus) {
      scm::WriteFull(fd, &reply, sizeof reply);
      return;
    }
    reply.error = scm::CheckControlAgainstStatus(request.control, d.last);
    if (reply.error == 0 && handler == nullptr) reply.error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  if (reply.error == 0) {
    handler(request.control);
    std::lock_guard<std::mutex> guard(d.lock);
    reply.status = d.last;
  }
  scm::WriteFull(fd, &reply, sizeof reply);
}

// A connection whose request has not come whole yet.
struct Client {
  int fd;
  std::chrono::steady_clock::time_point deadline;
  scm::ControlRequest request;
  size_t received;
};

// Takes every connection that waits on the listener. Only the owner of the
// machine root (or root) may talk to the service.
void AcceptClients(int listener, std::vector<Client>* clients) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    struct ucred peer;
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != geteuid() && peer.uid != 0) || clients->size() >= kMaxPendingClients) {
      close(fd);
      continue;
    }
    clients->push_back(Client{fd,
                              std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(kRequestTimeoutMs),
                              {},
                              0});
  }
}

// Reads what the client has sent; true when the connection is done with
// (served, closed by the client, or broken).
bool ReadClient(Dispatcher& d, Client& c) {
  char* at = reinterpret_cast<char*>(&c.request) + c.received;
  ssize_t n = read(c.fd, at, sizeof c.request - c.received);
  if (n < 0) return errno != EAGAIN && errno != EINTR;
  if (n == 0) return true;
  c.received += static_cast<size_t>(n);
  if (c.received < sizeof c.request) return false;
  ServeRequest(d, c.fd, c.request);
  return true;
}

// The root has gone from under the service: from now on every report is
// refused. An interrogation makes the service report, so that it stops at
// once rather than at its next report of its own.
void LoseRoot(Dispatcher& d) {
  LPHANDLER_FUNCTION handler;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.rootLost) return;
    d.rootLost = true;
    handler = d.handler;
  }
  if (handler != nullptr) handler(SERVICE_CONTROL_INTERROGATE);
}

// SIGTERM: the shutdown control for a service that accepts it, then the end
// of the process. A service that did not report stopped is recorded as
// stopped by the shutdown.
[[noreturn]] void ShutDown(Dispatcher& d, int listener) {
  LPHANDLER_FUNCTION handler;
  bool accepts;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    handler = d.handler;
    accepts = (d.last.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0 &&
              d.last.dwCurrentState != SERVICE_STOPPED;
  }
  if (handler != nullptr && accepts) handler(SERVICE_CONTROL_SHUTDOWN);
  bool recorded = false;
  std::string displayName;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.stoppedReported) {
      SERVICE_STATUS stopped{};
      stopped.dwServiceType = d.last.dwServiceType;
      stopped.dwCurrentState = SERVICE_STOPPED;
      d.last = stopped;
      Publish(d, stopped);
      recorded = !d.rootLost;
    }
    displayName = d.displayName;
  }
  if (recorded && !RootLost(d)) scm::WriteStateChangeEvent(displayName, SERVICE_STOPPED);
  Finish(d, listener);
  RunOrderlyEnd();
  fflush(nullptr);
  _exit(0);
}

bool ReadHello(int fd, std::string* root, std::string* name, std::vector<std::string>* args) {
  scm::StartHello hello;
  if (scm::ReadFull(fd, &hello, sizeof hello, kHelloTimeoutMs) != 0 ||
      hello.magic != scm::kStartMagic || hello.rootLength == 0 || hello.rootLength > 65536 ||
      hello.nameLength == 0 || hello.nameLength > scm::kMaxServiceName) {
    return false;
  }
  std::string text(hello.rootLength + hello.nameLength, '\0');
  uint32_t count = 0;
  if (scm::ReadFull(fd, &text[0], text.size(), kHelloTimeoutMs) != 0 ||
      scm::ReadFull(fd, &count, sizeof count, kHelloTimeoutMs) != 0 || count > 1024) {
    return false;
  }
  *root = text.substr(0, hello.rootLength);
  *name = text.substr(hello.rootLength);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (scm::ReadFull(fd, &length, sizeof length, kHelloTimeoutMs) != 0 || length > 65536) {
      return false;
    }
    std::string a(length, '\0');
    if (length > 0 && scm::ReadFull(fd, &a[0], length, kHelloTimeoutMs) != 0) return false;
    args->push_back(a);
  }
  return true;
}

// The connection that StartServiceA handed over, or -1 for a process that
// was started in any other way.
int TakeConnection() {
  const char* value = getenv(scm::kConnectionVariable);
  if (value == nullptr || strcmp(value, "3") != 0) return -1;
  unsetenv(scm::kConnectionVariable);
  struct stat st;
  if (fstat(scm::kConnectionFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  fcntl(scm::kConnectionFd, F_SETFD, FD_CLOEXEC);
  return scm::kConnectionFd;
}

}  // namespace
}  // namespace lw

BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable) {
  lw::LayerCall call;
  if (serviceTable == nullptr || serviceTable[0].lpServiceName == nullptr ||
      serviceTable[0].lpServiceProc == nullptr) {
    return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  lw::Dispatcher& d = lw::D();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.active) return lw::Fail(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
  }
  int connection = lw::TakeConnection();
  if (connection < 0) return lw::Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, FALSE);
  std::string root, name;
  std::vector<std::string> args;
  if (!lw::ReadHello(connection, &root, &name, &args)) {
    close(connection);
    return lw::Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, FALSE);
  }
  auto refuse = [&](DWORD error) {
    lw::Note(connection, lw::scm::kNoteRefused, error);
    close(connection);
    return lw::Fail(error, FALSE);
  };
  LPSERVICE_MAIN_FUNCTIONA main = nullptr;
  for (const SERVICE_TABLE_ENTRYA* e = serviceTable; e->lpServiceName != nullptr; ++e) {
    if (strcasecmp(e->lpServiceName, name.c_str()) == 0) main = e->lpServiceProc;
  }
  if (main == nullptr) return refuse(ERROR_SERVICE_DOES_NOT_EXIST);

  // The service runs on the manager's machine root, whatever its own
  // environment said. No other thread runs yet, so setenv is safe here.
  setenv("LINEWARDEN_ROOT", root.c_str(), 1);
  lw::PinMachineRoot(lw::OpenRootAt(root, lw::RootUse::kRead));
  fcntl(lw::scm::kLockFd, F_SETFD, FD_CLOEXEC);
  if (flock(lw::scm::kLockFd, LOCK_EX | LOCK_NB) != 0) return refuse(ERROR_SERVICE_ALREADY_RUNNING);
  char pidText[32];
  int pidLength = snprintf(pidText, sizeof pidText, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(lw::scm::kLockFd, 0) == 0) {
    ssize_t ignored = pwrite(lw::scm::kLockFd, pidText, static_cast<size_t>(pidLength), 0);
    (void)ignored;
  }

  // SIGTERM is taken here, on the dispatcher's thread; every thread created
  // from now on (ServiceMain's, the workers) inherits the blocked mask.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
  int signals = signalfd(-1, &terminate, SFD_CLOEXEC);

  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.active = true;
    d.name = name;
    d.root = root;
    d.files = lw::scm::FilesOf(root, name);
    d.last.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    d.last.dwCurrentState = SERVICE_START_PENDING;
    d.last.dwWaitHint = 2000;
  }
  if (signals < 0 || pipe2(d.wake, O_CLOEXEC) != 0) return refuse(lw::ErrnoToWin32(errno));
  int err = lw::scm::EnsureRunFolder(root);
  if (err != 0) return refuse(lw::ErrnoToWin32(err));
  unlink(d.files.socket.c_str());  // left by a process that was killed
  int listener = lw::scm::ListenUnix(d.files.socket);
  if (listener < 0) return refuse(lw::ErrnoToWin32(errno));
  fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);  // accepted until none waits
  struct stat held;
  if (fstat(lw::scm::kLockFd, &held) != 0) return refuse(lw::ErrnoToWin32(errno));
  std::string displayName = lw::scm::DisplayNameOf(name);
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.lockDevice = held.st_dev;
    d.lockInode = held.st_ino;
    d.displayName = displayName;
    d.statusFd = open(d.files.status.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    lw::Publish(d, d.last);
  }

  lw::mainArguments = new std::vector<std::string>;
  lw::mainArguments->push_back(name);
  for (const std::string& a : args) lw::mainArguments->push_back(a);
  lw::mainArgv = new std::vector<char*>;
  for (std::string& a : *lw::mainArguments) lw::mainArgv->push_back(&a[0]);
  lw::mainArgv->push_back(nullptr);
  try {
    std::thread(lw::RunServiceMain, main).detach();
  } catch (...) {
    close(listener);
    unlink(d.files.socket.c_str());
    return refuse(ERROR_SERVICE_NO_THREAD);
  }
  lw::Note(connection, lw::scm::kNoteReady, 0);
  close(connection);

  std::vector<lw::Client> clients;
  auto nextRootCheck = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(d.lock);
      if (d.mainReturned) break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= nextRootCheck) {
      if (lw::RootLost(d)) {
        close(listener);
        listener = -1;
        lw::LoseRoot(d);
      }
      nextRootCheck = now + std::chrono::milliseconds(lw::kRootCheckMs);
    }
    auto wakeAt = nextRootCheck;
    std::vector<struct pollfd> fds = {{signals, POLLIN, 0}, {d.wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
    for (const lw::Client& c : clients) {
      fds.push_back({c.fd, POLLIN, 0});
      if (c.deadline < wakeAt) wakeAt = c.deadline;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
    if (poll(fds.data(), fds.size(), wait < 0 ? 0 : static_cast<int>(wait) + 1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo info;
      if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        lw::ShutDown(d, listener);
      }
    }
    if (fds[1].revents & POLLIN) {
      char drain[16];
      ssize_t ignored = read(d.wake[0], drain, sizeof drain);
      (void)ignored;
    }
    // The clients polled this round, then the new ones: a client served
    // here may have stopped the service, which the next round sees.
    now = std::chrono::steady_clock::now();
    std::vector<lw::Client> waiting;
    for (size_t k = 0; k < clients.size(); ++k) {
      lw::Client& c = clients[k];
      bool done = (fds[3 + k].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && lw::ReadClient(d, c);
      if (done || now >= c.deadline) {
        close(c.fd);
      } else {
        waiting.push_back(c);
      }
    }
    clients.swap(waiting);
    if (listener >= 0 && (fds[2].revents & POLLIN)) lw::AcceptClients(listener, &clients);
  }
  for (const lw::Client& c : clients) close(c.fd);
  lw::Finish(d, listener);
  return TRUE;
}

// The process's one service may register its handler, under its own name
// (compared without case), as often as it likes; the handle stays the same.
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR serviceName,
                                                         LPHANDLER_FUNCTION handler) {
  lw::LayerCall call;
  lw::Dispatcher& d = lw::D();
  std::lock_guard<std::mutex> guard(d.lock);
  if (!d.active || serviceName == nullptr || strcasecmp(serviceName, d.name.c_str()) != 0) {
    return lw::Fail(ERROR_SERVICE_DOES_NOT_EXIST, SERVICE_STATUS_HANDLE{0});
  }
  if (handler == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, SERVICE_STATUS_HANDLE{0});
  d.handler = handler;
  return lw::kStatusHandle;
}

// Checks the handle and the record and takes the record as the service's
// status, which the dispatcher gives to every query; the status file gets
// it where it can. A change into the running, paused or stopped state is
// written to the System log as the service manager writes it, before the
// new state can be seen, so that whoever saw it finds its event (a process
// killed right after its report would otherwise take the event with it).
// Once the machine root is lost every report is refused.
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) {
  lw::LayerCall call;
  lw::Dispatcher& d = lw::D();
  // Reports come from ServiceMain's thread and the handler's; one at a
  // time, so that their events go to the log in the order of the changes.
  std::lock_guard<std::mutex> ordered(d.reports);
  bool changed;
  std::string displayName;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (statusHandle != lw::kStatusHandle || d.handler == nullptr || d.rootLost) {
      return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (status == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD kind = status->dwServiceType & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
    if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED ||
        (kind != SERVICE_WIN32_OWN_PROCESS && kind != SERVICE_WIN32_SHARE_PROCESS)) {
      return lw::Fail(ERROR_INVALID_DATA, FALSE);
    }
    changed = status->dwCurrentState != d.last.dwCurrentState;
    displayName = d.displayName;
  }
  if (changed && !lw::RootLost(d)) lw::scm::WriteStateChangeEvent(displayName, status->dwCurrentState);
  // A stopped service has said all it will say: its events that wait for
  // the log are written before anyone can see it stopped.
  if (status->dwCurrentState == SERVICE_STOPPED) {
    lw::eventlog::WritePendingEvents(lw::eventlog::kEndWaitMs);
  }
  std::lock_guard<std::mutex> guard(d.lock);
  d.last = *status;
  if (status->dwCurrentState == SERVICE_STOPPED) d.stoppedReported = true;
  lw::Publish(d, *status);
  return TRUE;
}
