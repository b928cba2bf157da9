// The launcher of the scm family: StartServiceA's part of the start
// protocol (service_files.h). It forks the service as a daemon with the
// connection and the liveness lock on fixed descriptors, sends the hello
// and waits for the notes until ServiceMain runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/posix/scm/service_files.h"
#include "platform/posix/scm/service_launcher.h"
#include "platform/posix/testing.h"

namespace lw {
namespace scm {
namespace {

constexpr DWORD kDefaultStartTimeoutMs = 30000;
std::atomic<DWORD> startTimeoutMs{kDefaultStartTimeoutMs};

// A service gets the system's environment, as on Windows, not its
// starter's: a root service must not run with the LD_ settings or the shell
// variables of whoever typed sc start.
const char kServicePath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The path between the quotes of one whole quoted path, or the whole of an
// unquoted one; false for any other use of quotes and for an unquoted blank,
// which the service manager of Windows reads as the end of the program's
// name (C:\Program Files\x starts a planted C:\Program.exe).
bool UnquotedPath(const std::string& image, std::string* path) {
  if (!image.empty() && image.front() == '"') {
    if (image.size() < 3 || image.back() != '"') return false;
    *path = image.substr(1, image.size() - 2);
    return path->find('"') == std::string::npos;
  }
  if (image.find_first_of(" \t\"") != std::string::npos) return false;
  *path = image;
  return true;
}

// ---------------------------------------------------------------------------
// Starting a process as a service
// ---------------------------------------------------------------------------

bool SendAll(int fd, const void* data, size_t size) { return WriteFull(fd, data, size) == 0; }

// The child side of the start: own session, a second fork so that the
// service is no session leader and can never gain a terminal, the standard
// descriptors on /dev/null, the connection on descriptor 3 and the lock on
// descriptor 4, then exec. Only async-signal-safe calls from here on.
[[noreturn]] void RunChild(int connection, int lockFd, const char* image, char* const* argv,
                           char* const* envp) {
  setsid();
  pid_t service = fork();
  if (service != 0) {
    StartNote note = {kStartMagic, kNotePid, static_cast<uint32_t>(service)};
    if (service < 0) note = {kStartMagic, kNoteExecFailed, static_cast<uint32_t>(errno)};
    ssize_t ignored = write(connection, &note, sizeof note);
    (void)ignored;
    _exit(0);
  }
  int high = fcntl(connection, F_DUPFD, 10);
  int highLock = fcntl(lockFd, F_DUPFD, 10);
  int devnull = open("/dev/null", O_RDWR);
  if (high < 0 || highLock < 0 || devnull < 0) _exit(127);
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
  dup2(high, kConnectionFd);
  dup2(highLock, kLockFd);
  close_range(kLockFd + 1, ~0u, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  umask(022);
  if (chdir("/") != 0) _exit(127);
  execve(image, argv, envp);
  StartNote note = {kStartMagic, kNoteExecFailed, static_cast<uint32_t>(errno)};
  ssize_t ignored = write(kConnectionFd, &note, sizeof note);
  (void)ignored;
  _exit(127);
}

// Reads the next note of the start connection before `deadline`.
int NextNote(int fd, std::chrono::steady_clock::time_point deadline, StartNote* note) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  if (left <= 0) return ETIMEDOUT;
  int err =
      ReadFull(fd, note, sizeof *note, static_cast<int>(left > INT_MAX ? INT_MAX : left));
  if (err == 0 && note->magic != kStartMagic) return EPROTO;
  return err;
}

// Kills the started process and waits (a few seconds at most) until it has
// ended, so that its liveness lock is free when the start returns. The
// process is first pinned by a pidfd and then checked to run the image, so
// that a process id reused meanwhile is never signalled.
void EndProcess(pid_t pid, const std::string& image) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  ssize_t n = readlink(link, target, sizeof target - 1);
  char resolved[PATH_MAX];
  if (realpath(image.c_str(), resolved) == nullptr) {
    snprintf(resolved, sizeof resolved, "%s", image.c_str());
  }
  if (n < 0 || std::string(target, static_cast<size_t>(n)) != resolved ||
      syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) {
    close(pidfd);
    return;
  }
  struct pollfd ended = {pidfd, POLLIN, 0};
  while (poll(&ended, 1, 5000) < 0 && errno == EINTR) {
  }
  close(pidfd);
}

void PublishFinal(const ServiceFiles& files, DWORD type, DWORD error) {
  PublishedStatus record;
  record.status.dwServiceType = type;
  record.status.dwCurrentState = SERVICE_STOPPED;
  record.status.dwWin32ExitCode = error;
  WritePublishedStatus(files.status, record);
}

}  // namespace

DWORD Launch(const std::string& root, const std::string& name, DWORD type, const StartPlan& plan,
             int lockFd) {
  ServiceFiles files = FilesOf(root, name);
  PublishedStatus first;
  first.status.dwServiceType = type;
  first.status.dwCurrentState = SERVICE_START_PENDING;
  first.status.dwWaitHint = 2000;
  int err = WritePublishedStatus(files.status, first);
  if (err != 0) return ErrnoToWin32(err);

  // Everything the child needs is built here: after fork it may not allocate.
  std::vector<char*> argv = {const_cast<char*>(plan.image.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return ErrnoToWin32(errno);
  pid_t child = fork();
  if (child < 0) {
    err = errno;
    close(pair[0]);
    close(pair[1]);
    return ErrnoToWin32(err);
  }
  if (child == 0) RunChild(pair[1], lockFd, plan.image.c_str(), argv.data(), envp.data());
  close(pair[1]);
  int connection = pair[0];
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }

  // The hello: the root the service is to run on, its name, its arguments.
  StartHello hello = {kStartMagic, static_cast<uint32_t>(root.size()),
                           static_cast<uint32_t>(name.size())};
  std::string payload = root + name;
  uint32_t count = static_cast<uint32_t>(plan.args.size());
  payload.append(reinterpret_cast<const char*>(&count), sizeof count);
  for (const std::string& a : plan.args) {
    uint32_t length = static_cast<uint32_t>(a.size());
    payload.append(reinterpret_cast<const char*>(&length), sizeof length);
    payload += a;
  }
  bool sent = SendAll(connection, &hello, sizeof hello) &&
              SendAll(connection, payload.data(), payload.size());

  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(StartTimeoutMs());
  pid_t service = 0;
  DWORD result = 0;
  for (;;) {
    StartNote note;
    err = NextNote(connection, deadline, &note);
    if (err == ETIMEDOUT) {
      result = ERROR_SERVICE_REQUEST_TIMEOUT;
      break;
    }
    if (err != 0) {
      // The process ended, or talks nonsense, before its ServiceMain ran.
      result = ERROR_PROCESS_ABORTED;
      break;
    }
    if (note.kind == kNotePid) {
      service = static_cast<pid_t>(note.value);
      continue;
    }
    if (note.kind == kNoteReady) break;
    if (note.kind == kNoteExecFailed) {
      result = ErrnoToWin32(static_cast<int>(note.value));
      break;
    }
    result = note.value != 0 ? note.value : ERROR_PROCESS_ABORTED;  // kNoteRefused
    break;
  }
  if (result == 0 && !sent) result = ERROR_PROCESS_ABORTED;
  close(connection);
  if (result != 0) {
    // A service that did not come up in time holds the lock and answers no
    // control: it is ended, as the service manager ends it.
    if (service > 0 && result == ERROR_SERVICE_REQUEST_TIMEOUT) EndProcess(service, plan.image);
    PublishFinal(files, type, result);
  }
  return result;
}

DWORD StartTimeoutMs() { return startTimeoutMs.load(); }

bool ImageToUnix(const std::string& image, std::string* out) {
  std::string path;
  if (!UnquotedPath(image, &path)) return false;
  if (path.size() >= 2 && path[1] == ':') {
    if (path[0] != 'Z' && path[0] != 'z') return false;
    *out = DosToUnixPath(path);
    return true;
  }
  if (!path.empty() && path[0] == '/') {
    *out = path;
    return true;
  }
  return false;
}

std::vector<std::string> ServiceEnvironment(const std::string& root) {
  return {kServicePath, std::string("LINEWARDEN_ROOT=") + root,
          std::string(kConnectionVariable) + "=" + std::to_string(kConnectionFd)};
}

}  // namespace scm

namespace testing {

void SetServiceStartTimeout(DWORD milliseconds) {
  scm::startTimeoutMs.store(milliseconds == 0 ? scm::kDefaultStartTimeoutMs : milliseconds);
}

}  // namespace testing
}  // namespace lw
