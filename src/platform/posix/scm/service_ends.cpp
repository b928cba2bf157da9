// The ends of service processes (service_ends.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/scm/service_ends.h"
#include "platform/posix/scm/service_events.h"
#include "platform/posix/scm/service_files.h"

namespace lw {
namespace scm {
namespace {

constexpr uint32_t kFailureMagic = 0x4c575346;  // "LWSF"

// One kept failure: the process that ended.
struct FailureRecord {
  uint32_t magic;
  uint32_t pid;
};

void LockWhole(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Appends the failure to the list; false when it could not be kept, so
// that the end is noted again at the next look rather than lost. A full
// list counts as kept: the failure is noted in the status all the same.
bool KeepFailure(const std::string& path, uint32_t pid) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  LockWhole(fd);
  struct stat st;
  bool kept = fstat(fd, &st) == 0;
  if (kept && static_cast<size_t>(st.st_size) < kMaxKeptFailures * sizeof(FailureRecord)) {
    FailureRecord record = {kFailureMagic, pid};
    kept = WriteFull(fd, &record, sizeof record) == 0;
  }
  close(fd);
  return kept;
}

// The last report, when it is one that a living process left: neither a
// stopped report nor the mark of an end already noted.
bool LeftByALivingProcess(const ServiceFiles& files, PublishedStatus* record) {
  return ReadPublishedStatus(files.status, record) &&
         record->status.dwCurrentState != SERVICE_STOPPED;
}

}  // namespace

// The failure is kept before the status says stopped: should the status
// not be written, the end is noted again, and a kept failure is never
// dropped for a status that was. The status is overwritten in place, which
// needs no free block.
void NoteProcessEnd(const std::string& root, const std::string& name) {
  ServiceFiles files = FilesOf(root, name);
  PublishedStatus record;
  if (!LeftByALivingProcess(files, &record)) return;
  bool stopping = record.status.dwCurrentState == SERVICE_STOP_PENDING;
  if (!stopping && !KeepFailure(files.ends, record.pid)) return;
  PublishedStatus ended = record;
  ended.status = SERVICE_STATUS{};
  ended.status.dwServiceType = record.status.dwServiceType;
  ended.status.dwCurrentState = SERVICE_STOPPED;
  ended.status.dwWin32ExitCode = stopping ? NO_ERROR : ERROR_PROCESS_ABORTED;
  int fd = open(files.status.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  int err = OverwritePublishedStatus(fd, ended);
  close(fd);
  if (err == 0 && stopping) WriteStateChangeEvent(DisplayNameOf(name), SERVICE_STOPPED);
}

// The status is read first, without the lock: a service that reported
// stopped, or whose end was noted, has nothing to note, and the lock of a
// running service is not tried at every look.
void NoticeProcessEnd(const std::string& root, const std::string& name) {
  ServiceFiles files = FilesOf(root, name);
  PublishedStatus record;
  if (!LeftByALivingProcess(files, &record)) return;
  int fd = open(files.lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) NoteProcessEnd(root, name);
  close(fd);
}

std::vector<DWORD> TakeFailures(const std::string& root, const std::string& name) {
  std::vector<DWORD> pids;
  int fd = open(FilesOf(root, name).ends.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return pids;
  LockWhole(fd);
  FailureRecord record;
  for (off_t at = 0; pread(fd, &record, sizeof record, at) == sizeof record; at += sizeof record) {
    if (record.magic == kFailureMagic) pids.push_back(record.pid);
  }
  if (ftruncate(fd, 0) != 0) pids.clear();  // left for the next take rather than given twice
  close(fd);
  return pids;
}

}  // namespace scm
}  // namespace lw
