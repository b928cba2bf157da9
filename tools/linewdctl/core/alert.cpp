// `events --follow --exec`: the program run per event and the cursor file;
// see alert.h.
#include "core/alert.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "core/event_text.h"
#include "core/time_text.h"

extern char** environ;

namespace ctl {
namespace {

const char* const kEventVariables[] = {"LW_RECORD", "LW_SOURCE", "LW_TIME",  "LW_TYPE",
                                       "LW_EVENT_ID", "LW_LOG",  "LW_TEXT",  "LW_HOST",
                                       "LW_STATE", "LW_DOWN_SECONDS", "LW_REPLAY", "LW_JSON"};

// The signals that would end the follower while a program runs, and so
// leave the event it handles unrecorded: a restart would run it again.
sigset_t HeldSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

bool OurVariable(const char* entry) {
  for (const char* name : kEventVariables) {
    size_t n = strlen(name);
    if (strncmp(entry, name, n) == 0 && entry[n] == '=') return true;
  }
  return false;
}

// The name of this machine, for LW_JSON: one receiver may hear from many.
const std::string& MachineName() {
  static const std::string name = [] {
    char text[256] = "";
    if (gethostname(text, sizeof text - 1) != 0) text[0] = '\0';
    return std::string(text);
  }();
  return name;
}

// The follower's environment with the event's variables in place of any of
// the same names.
std::vector<std::string> AlertEnvironment(const lw::eventlog::EventRecord& e,
                                          const AlertFacts& facts) {
  std::vector<std::string> env;
  for (char** p = environ; *p != nullptr; ++p) {
    if (!OurVariable(*p)) env.push_back(*p);
  }
  const char* type = EventTypeName(e.type);
  env.push_back("LW_RECORD=" + std::to_string(e.record));
  env.push_back("LW_TIME=" + IsoUtcTime(e.timeGenerated));
  env.push_back(std::string("LW_TYPE=") + (type != nullptr ? type : std::to_string(e.type).c_str()));
  env.push_back("LW_EVENT_ID=" + std::to_string(EventViewerId(e.eventId)));
  env.push_back("LW_SOURCE=" + e.source);
  env.push_back("LW_LOG=" + e.log);
  env.push_back("LW_TEXT=" + EventMessage(e));
  env.push_back("LW_HOST=" + facts.host);
  env.push_back(std::string("LW_STATE=") + facts.state);
  env.push_back("LW_DOWN_SECONDS=" +
                (facts.downSeconds < 0 ? std::string() : std::to_string(facts.downSeconds)));
  env.push_back(std::string("LW_REPLAY=") + (facts.replay ? "1" : "0"));
  env.push_back("LW_JSON=" + AlertJson(e, facts, MachineName()));
  return env;
}

long long MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits up to timeoutMs for the child to end and takes its status. Sleeps
// on a process descriptor; where the kernel has none, it looks every 20 ms.
bool WaitForChild(pid_t pid, long long timeoutMs, int* status) {
  long long deadline = MonotonicMs() + timeoutMs;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    long long left = deadline - MonotonicMs();
    if (left <= 0) {
      if (pidfd >= 0) close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    } else {
      struct timespec step = {0, 20 * 1000000L};
      nanosleep(&step, nullptr);
    }
  }
  if (pidfd >= 0) close(pidfd);
  return true;
}

// The folder that holds path.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool TrustedFolder(const std::string& path, std::string* problem) {
  std::string folder = FolderOf(path);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    *problem = "cannot reach the folder " + folder + " of the cursor file: " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *problem = "the folder " + folder +
               " of the cursor file is not only yours to change; keep the cursor in a folder of "
               "your own";
    return false;
  }
  return true;
}

}  // namespace

bool ReadCursor(const std::string& path, bool* exists, int64_t* record, std::string* problem) {
  if (!TrustedFolder(path, problem)) return false;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *exists = false;
      return true;
    }
    *problem = "cannot open the cursor file " + path + ": " +
               (errno == ELOOP ? "it is a symbolic link" : strerror(errno));
    return false;
  }
  struct stat st;
  char text[32] = "";
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    n = read(fd, text, sizeof text - 1);
  } else {
    close(fd);
    *problem = "the cursor file " + path + " is not a file that only you can change";
    return false;
  }
  close(fd);
  // A record number and an optional line feed, as WriteCursor leaves it.
  if (n > 0 && text[n - 1] == '\n') --n;
  long long value = 0;
  bool ok = n > 0 && n <= 18;
  for (ssize_t i = 0; ok && i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') ok = false;
    value = value * 10 + (text[i] - '0');
  }
  if (!ok) {
    *problem = "the cursor file " + path + " does not hold a record number";
    return false;
  }
  *exists = true;
  *record = value;
  return true;
}

bool WriteCursor(const std::string& path, int64_t record, std::string* problem) {
  std::string fresh = path + ".new";
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left by a follower that ended between its open and its rename; the
    // folder is ours alone, so the file is too.
    unlink(fresh.c_str());
    fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    *problem = "cannot write the cursor file " + fresh + ": " + strerror(errno);
    return false;
  }
  std::string text = std::to_string(record) + "\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  int saved = errno;
  close(fd);
  if (ok && rename(fresh.c_str(), path.c_str()) == 0) return true;
  if (ok) saved = errno;
  unlink(fresh.c_str());
  *problem = "cannot write the cursor file " + path + ": " + strerror(saved);
  return false;
}

namespace {

// What the keeper tells the follower through its pipe: why the program did
// not start (an errno), or how it ended (a wait status).
struct KeeperReport {
  int spawnError;
  int status;
};

// The keeper, in the child of the follower's fork: leads a process group,
// asks the kernel for SIGTERM when the follower dies, starts the program in
// that group and waits for it. SIGTERM, whether the follower's death or
// anyone else's, kills the whole group, the keeper with it. Only
// async-signal-safe calls and posix_spawn; argv and envp were made before
// the fork.
[[noreturn]] void Keep(char* const argv[], char* const envp[], int report, pid_t follower) {
  setpgid(0, 0);
  // An ignored SIGCHLD, inherited from whoever started the follower, would
  // have the kernel reap the program unseen.
  struct sigaction deflt = {};
  deflt.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &deflt, nullptr);
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A follower that died before the request took effect sends nothing.
  if (getppid() != follower) kill(0, SIGKILL);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults = HeldSignals();
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  KeeperReport r = {posix_spawnp(&pid, argv[0], &actions, &attr, argv, envp), 0};
  while (r.spawnError == 0) {
    int signal = sigwaitinfo(&waited, nullptr);
    if (signal == SIGTERM) kill(0, SIGKILL);
    if (signal == SIGCHLD && waitpid(pid, &r.status, WNOHANG) == pid) break;
  }
  ssize_t written = write(report, &r, sizeof r);
  _exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 1);
}

}  // namespace

bool LockCursor(const std::string& cursor, std::string* problem) {
  if (!TrustedFolder(cursor, problem)) return false;
  std::string path = cursor + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *problem = "cannot open the lock " + path + ": " +
               (errno == ELOOP ? "it is a symbolic link" : strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    *problem = "the lock " + path + " is not a file that only you can change";
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      *problem = "cannot lock " + path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    ReportProblem("another follower of this cursor, or the alert program of one, holds " + path +
                  "; waiting for it to end");
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        *problem = "cannot lock " + path + ": " + strerror(errno);
        close(fd);
        return false;
      }
    }
  }
  // Kept open for the life of the process, and by each keeper it forks.
  return true;
}

bool RunAlert(const std::vector<std::string>& command, const lw::eventlog::EventRecord& e,
              const AlertFacts& facts, int timeoutSeconds) {
  sigset_t held = HeldSignals();
  sigprocmask(SIG_BLOCK, &held, nullptr);

  std::vector<std::string> env = AlertEnvironment(e, facts);
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& s : command) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);

  const std::string what = command[0] + " for record " + std::to_string(e.record);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    ReportProblem("cannot run " + what + ": " + strerror(errno));
    return false;
  }
  pid_t follower = getpid();
  pid_t keeper = fork();
  if (keeper == 0) {
    close(pipeFds[0]);
    Keep(argv.data(), envp.data(), pipeFds[1], follower);
  }
  int forkError = errno;
  close(pipeFds[1]);
  if (keeper < 0) {
    close(pipeFds[0]);
    ReportProblem("cannot run " + what + ": " + strerror(forkError));
    return false;
  }
  // Also here, so that a time-out that comes before the keeper has run
  // still finds the group.
  setpgid(keeper, keeper);
  int keeperStatus = 0;
  bool ended = WaitForChild(keeper, static_cast<long long>(timeoutSeconds) * 1000, &keeperStatus);
  if (!ended) {
    kill(-keeper, SIGKILL);
    waitpid(keeper, &keeperStatus, 0);
  }
  KeeperReport r = {0, 0};
  ssize_t n = read(pipeFds[0], &r, sizeof r);
  close(pipeFds[0]);
  if (!ended) {
    ReportProblem(what + " ran longer than " + std::to_string(timeoutSeconds) +
                  (timeoutSeconds == 1 ? " second" : " seconds") + " and was killed");
    return false;
  }
  if (n != static_cast<ssize_t>(sizeof r)) {
    ReportProblem(what + " was ended with its process group before it reported");
    return false;
  }
  if (r.spawnError != 0) {
    ReportProblem("cannot run " + what + ": " + strerror(r.spawnError));
    return false;
  }
  int status = r.status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status)) {
    ReportProblem(what + " exited with status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    ReportProblem(what + " was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                  strsignal(WTERMSIG(status)) + ")");
  }
  return false;
}

void ReleaseHeldSignals() {
  sigset_t held = HeldSignals();
  sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

}  // namespace ctl
