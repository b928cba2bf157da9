#include "support/log_hold.h"

#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lwtest {
namespace {

// SQLite's write lock in the shared memory file of a database in WAL mode:
// the first of its lock bytes, which every writer takes exclusively.
constexpr off_t kWalWriteLockByte = 120;

// In the child: takes the hold, or returns why it cannot.
std::string Take(const std::string& database, LogHold::Kind kind, sqlite3** db, int* fd) {
  if (kind == LogHold::kExclusiveTransaction) {
    if (sqlite3_open_v2(database.c_str(), db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      return "cannot open " + database + ": " + sqlite3_errmsg(*db);
    }
    sqlite3_busy_timeout(*db, 10000);
    if (sqlite3_exec(*db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return "cannot begin a transaction on " + database + ": " + sqlite3_errmsg(*db);
    }
    return "";
  }
  const std::string shm = database + "-shm";
  *fd = open(shm.c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd < 0) return "cannot open " + shm + ": " + strerror(errno);
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kWalWriteLockByte;
  lock.l_len = 1;
  if (fcntl(*fd, F_SETLKW, &lock) != 0) return "cannot lock " + shm + ": " + strerror(errno);
  return "";
}

}  // namespace

LogHold::LogHold(const std::string& database, Kind kind, uid_t uid, gid_t gid) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    why_ = "no pipe";
    return;
  }
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    why_ = "no pipe";
    return;
  }
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    std::string failed;
    if (uid != static_cast<uid_t>(-1) &&
        (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
         setresuid(uid, uid, uid) != 0)) {
      failed = "cannot become uid " + std::to_string(uid);
    }
    sqlite3* db = nullptr;
    int fd = -1;
    if (failed.empty()) failed = Take(database, kind, &db, &fd);
    // One byte for a hold in place, else the reason.
    std::string word = failed.empty() ? std::string(1, '+') : failed;
    if (write(ready[1], word.data(), word.size()) < 0) _exit(2);
    close(ready[1]);
    if (!failed.empty()) _exit(1);
    char byte;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);  // the hold ends with the process: its locks go with it
  }
  close(ready[1]);
  close(release[0]);
  if (child < 0) {
    close(ready[0]);
    close(release[1]);
    why_ = "no fork";
    return;
  }
  std::string said;
  char chunk[256];
  ssize_t n;
  while ((n = read(ready[0], chunk, sizeof chunk)) > 0) {
    said.append(chunk, static_cast<size_t>(n));
    if (said == "+") break;
  }
  close(ready[0]);
  if (said == "+") {
    pid_ = child;
    release_ = release[1];
    return;
  }
  close(release[1]);
  waitpid(child, nullptr, 0);
  why_ = said.empty() ? "the holder ended without a word" : said;
}

void LogHold::Release() {
  if (pid_ <= 0) return;
  close(release_);
  release_ = -1;
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

LogHold::~LogHold() { Release(); }

}  // namespace lwtest
