// Another process's hold on a database of a machine root, for the tests of
// what the layer does while it cannot write: a transaction that keeps the
// writers out (a backup, a stalled writer), or a read lock on the shared
// memory file's write lock, which anyone who may read that file can take.
// The hold is taken by a child process and lasts until Release() or the end
// of the object.
#ifndef LINEWARDEN_TESTS_SUPPORT_LOG_HOLD_H
#define LINEWARDEN_TESTS_SUPPORT_LOG_HOLD_H

#include <sys/types.h>

#include <string>

namespace lwtest {

class LogHold {
 public:
  enum Kind {
    kExclusiveTransaction,  // SQLite's BEGIN EXCLUSIVE on the database
    kSharedMemoryLock,      // a read lock on the write lock's byte of `database`-shm
  };

  // Holds `database` (its path) as `kind` says, as the user `uid` (-1: as
  // this process's user); returns once the hold is in place, or with ok()
  // false and why() saying what failed.
  LogHold(const std::string& database, Kind kind, uid_t uid = static_cast<uid_t>(-1),
          gid_t gid = static_cast<gid_t>(-1));
  ~LogHold();
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

  bool ok() const { return pid_ > 0; }
  // The holder's process id while the hold lasts.
  pid_t pid() const { return pid_; }
  const std::string& why() const { return why_; }
  // Lets the hold go and waits for the holder to end.
  void Release();

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // the write end of the pipe whose close releases the hold
  std::string why_;
};

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_LOG_HOLD_H
