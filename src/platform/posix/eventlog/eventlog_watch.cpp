// The event log's change watch (platform/event_log_reading.h): an inotify
// watch on the machine root that wakes on the changes of eventlog.db and
// its write-ahead log.
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/event_log_reading.h"
#include "platform/posix/layer.h"

namespace lw {
namespace eventlog {

ChangeWatch::~ChangeWatch() {
  if (fd >= 0) close(fd);
}

DWORD ChangeWatch::Open() {
  std::shared_ptr<const RootFolder> root = OpenMachineRoot(RootUse::kRead);
  if (!root) return GetLastError();
  fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return ErrnoToWin32(errno);
  // A watch on the folder sees the database and its log being created as
  // well as written; changes to other files of the root are sorted out below.
  if (inotify_add_watch(fd, root->path.c_str(),
                        IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE |
                            IN_DONT_FOLLOW | IN_ONLYDIR) < 0) {
    DWORD error = ErrnoToWin32(errno);
    close(fd);
    fd = -1;
    return error;
  }
  return ERROR_SUCCESS;
}

bool ChangeWatch::Wait(int milliseconds) {
  if (fd < 0) return false;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int left = -1;
    if (milliseconds >= 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
      left = spent >= milliseconds ? 0 : static_cast<int>(milliseconds - spent);
    }
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, left);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) return false;
    bool relevant = false;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (e->len > 0 && strncmp(e->name, kEventLogFileName, sizeof kEventLogFileName - 1) == 0) {
          const char* tail = e->name + sizeof kEventLogFileName - 1;
          if (*tail == '\0' || strcmp(tail, "-wal") == 0) relevant = true;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    if (relevant) return true;
    if (left == 0) return false;
  }
}

}  // namespace eventlog
}  // namespace lw
