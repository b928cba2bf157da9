// `events --follow --exec`: the program run per event and the cursor file;
// see alert.h.
#include "core/alert.h"

#include <dirent.h>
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

// The parent that /proc gives for the process of the folder `name` in
// `proc`, or -1. The name in its stat line, which can hold any character,
// ends at the line's last ')': only numbers follow it.
pid_t ParentOf(int proc, const char* name) {
  char path[32];
  size_t n = 0;
  while (name[n] != '\0' && n < sizeof path - sizeof "/stat") {
    path[n] = name[n];
    ++n;
  }
  memcpy(path + n, "/stat", sizeof "/stat");
  int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The pid, a name of at most 15 bytes and the state come well within it.
  char line[256];
  ssize_t got = read(fd, line, sizeof line);
  close(fd);
  ssize_t at = got - 1;
  while (at >= 0 && line[at] != ')') --at;
  // ") S 1234 ..."
  if (at < 0 || at + 4 >= got) return -1;
  pid_t parent = 0;
  for (at += 4; at < got && line[at] >= '0' && line[at] <= '9'; ++at) {
    parent = parent * 10 + (line[at] - '0');
  }
  return parent;
}

// Sends SIGKILL to each child of the keeper that /proc shows: the program
// and every orphan of its that the keeper, a subreaper, has taken over. A
// child's pid cannot become another process's before the keeper reaps it,
// so no stranger is hit. A child that comes while the list is read is found
// the next time.
void KillChildren() {
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  pid_t self = getpid();
  alignas(struct dirent64) char entries[8192];
  ssize_t n;
  while ((n = getdents64(proc, entries, sizeof entries)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const struct dirent64* d = reinterpret_cast<const struct dirent64*>(entries + at);
      at += d->d_reclen;
      pid_t pid = 0;
      const char* c = d->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c == '\0' && pid > 0 && ParentOf(proc, d->d_name) == self) kill(pid, SIGKILL);
    }
  }
  close(proc);
}

// Waits until the program has ended, leaving it unreaped, or SIGTERM
// comes; reaps the orphans that end meanwhile. `waited` holds SIGTERM and
// SIGCHLD, both blocked.
void WaitWhileItRuns(pid_t program, const sigset_t* waited) {
  for (;;) {
    for (;;) {
      siginfo_t info;
      info.si_pid = 0;
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
      if (info.si_pid == program) return;
      waitpid(info.si_pid, nullptr, 0);
    }
    if (sigwaitinfo(waited, nullptr) == SIGTERM) return;
  }
}

// Kills each child of this process, and each that comes to it as an
// orphan, until none is left, and gives the wait status of `program` when
// it is among them. A process that has no child left costs one waitpid:
// /proc is read only while children remain, and a look every 100 ms covers
// one that the list missed.
void KillEveryChild(pid_t program, int* status) {
  sigset_t ended, before;
  sigemptyset(&ended);
  sigaddset(&ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &ended, &before);
  const struct timespec look = {0, 100 * 1000000L};
  for (;;) {
    int s = 0;
    pid_t done = waitpid(-1, &s, WNOHANG);
    if (done > 0 && done == program) *status = s;
    if (done > 0 || (done < 0 && errno == EINTR)) continue;
    if (done < 0) break;  // ECHILD: nothing is left
    KillChildren();
    sigtimedwait(&ended, nullptr, &look);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Takes down the program, its process group and whatever else it started,
// in any session, and gives the program's wait status.
void TakeDown(pid_t program, int* status) {
  // Not reaped yet, the program keeps its pid, which names its group, from
  // being another's.
  kill(-program, SIGKILL);
  KillEveryChild(program, status);
}

// The keeper, in the child of the follower's fork: a process group of its
// own, so that a signal to the follower's group leaves it be, and a child
// subreaper, so that whatever the program starts stays below it, even in a
// session of its own or after a double fork. It asks the kernel for
// SIGTERM when the follower dies, starts the program as the leader of a
// group of its own and waits for it. When the program ends, or SIGTERM
// comes (the follower's death, its time-out, or anyone's), it takes the
// program and all it started down, reports the program's end through the
// pipe and ends last: the cursor's lock, which it holds, is free only once
// nothing of the run is left. Only async-signal-safe calls and
// posix_spawn; argv and envp were made before the fork.
[[noreturn]] void Keep(char* const argv[], char* const envp[], int report, pid_t follower) {
  setpgid(0, 0);
  // An ignored SIGCHLD, inherited from whoever started the follower, would
  // have the kernel reap the program unseen.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &action, nullptr);
  // A report to a follower that has died fails with EPIPE instead.
  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, nullptr);
  // SIGTERM comes held from the follower; SIGCHLD joins it.
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A follower that died before the request took effect sends nothing.
  if (getppid() != follower) _exit(1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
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
  if (r.spawnError == 0) {
    WaitWhileItRuns(pid, &waited);
    TakeDown(pid, &r.status);
  }
  ssize_t written = write(report, &r, sizeof r);
  _exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 1);
}

// How a process ended, from its wait status, as the reports say it.
std::string Ending(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  return "ended";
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
  // Kept only by this process, not by the keeper it forks.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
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
  // Also here, so that a signal to the follower's group that comes before
  // the keeper has run leaves it be.
  setpgid(keeper, keeper);
  int keeperStatus = 0;
  bool ended = WaitForChild(keeper, static_cast<long long>(timeoutSeconds) * 1000, &keeperStatus);
  if (!ended) {
    // The keeper ends once nothing that the program started is left.
    kill(keeper, SIGTERM);
    waitpid(keeper, &keeperStatus, 0);
  }
  // A keeper that was killed itself left the run to the follower, which is
  // a subreaper too; after one that ended as it should, this is one
  // waitpid.
  KillEveryChild(0, nullptr);
  KeeperReport r = {0, 0};
  ssize_t n = read(pipeFds[0], &r, sizeof r);
  close(pipeFds[0]);
  if (!ended) {
    ReportProblem(what + " ran longer than " + std::to_string(timeoutSeconds) +
                  (timeoutSeconds == 1 ? " second" : " seconds") + " and was killed");
    return false;
  }
  if (n != static_cast<ssize_t>(sizeof r)) {
    ReportProblem(what + " was not reported on: its keeper " + Ending(keeperStatus));
    return false;
  }
  if (r.spawnError != 0) {
    ReportProblem("cannot run " + what + ": " + strerror(r.spawnError));
    return false;
  }
  if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) return true;
  ReportProblem(what + " " + Ending(r.status));
  return false;
}

void ReleaseHeldSignals() {
  sigset_t held = HeldSignals();
  sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

}  // namespace ctl
