// What the two sides of the scm family share: the files of a running service
// under <root>/run/, the status record it publishes, the liveness lock, and
// the messages of the start connection and of the control socket.
//
// Per service, with the name folded to lower case and escaped (see
// ServiceFileStem):
//   run/<stem>.lock    held (flock, exclusive) by the service process for its
//                      whole life; it holds the process id as text
//   run/<stem>.status  the status that the service reported last
//   run/<stem>.sock    the control socket, mode 0600
//   run/<stem>.ends    the processes that ended without their stopped report
//                      and that no supervisor has taken yet (service_ends.h)
// The folder run/ has mode 0700, so only the machine's owner reaches them;
// the files are opened by path without following a link at their end, the
// folders above them having passed the trust rule.
#ifndef LINEWARDEN_PLATFORM_POSIX_SERVICE_FILES_H
#define LINEWARDEN_PLATFORM_POSIX_SERVICE_FILES_H

#include <stdint.h>

#include <string>

#include "platform/posix/layer.h"

namespace lw {
namespace scm {

// HKEY_LOCAL_MACHINE\<kServicesKey>\<name> is a service's key.
extern const char kServicesKey[];

// The environment variable that tells a started service which descriptor is
// its connection to the manager that started it, and the descriptor of the
// liveness lock the process inherits.
extern const char kConnectionVariable[];
constexpr int kConnectionFd = 3;
constexpr int kLockFd = 4;

// Service names: 1 to 256 characters, no slash, backslash or control
// character (the characters that Windows refuses as well).
constexpr size_t kMaxServiceName = 256;
bool ValidServiceName(const char* name);

// The escaped, lower-case stem of the run/ files of a service.
std::string ServiceFileStem(const std::string& name);

struct ServiceFiles {
  std::string run;
  std::string lock;
  std::string status;
  std::string socket;
  std::string ends;
};
ServiceFiles FilesOf(const std::string& root, const std::string& name);

// Creates run/ with mode 0700 (and the root if needed), both checked by the
// trust rule (machine_root.h). 0 or an errno value: EACCES for a refusal.
int EnsureRunFolder(const std::string& root);

// ---------------------------------------------------------------------------
// The published status: the record of the last report, for when the service
// process cannot be asked (before it listens, after it has ended). The
// starter writes the first one as a new file renamed into place; the
// service process then overwrites that same file in place on every report,
// which needs no free block, so a full disk never costs the last state.
// A check word tells a record that was read while being overwritten.
// ---------------------------------------------------------------------------
constexpr uint32_t kStatusMagic = 0x4c575353;  // "LWSS"

struct PublishedStatus {
  uint32_t magic = kStatusMagic;
  uint32_t pid = 0;
  SERVICE_STATUS status{};
  uint32_t check = 0;
};

bool ReadPublishedStatus(const std::string& path, PublishedStatus* out);
// Both 0 or an errno value. The first makes a new file and renames it over
// `path`; the second overwrites the record in the open file `fd`.
int WritePublishedStatus(const std::string& path, const PublishedStatus& record);
int OverwritePublishedStatus(int fd, const PublishedStatus& record);

// True while a process holds the service's liveness lock. A lock file that is
// missing or that nobody holds means the service does not run.
bool ServiceProcessAlive(const std::string& lockPath);

// ---------------------------------------------------------------------------
// The start connection: a stream socket pair between StartServiceA and the
// process it starts.
// ---------------------------------------------------------------------------
constexpr uint32_t kStartMagic = 0x4c575354;  // "LWST"

// Manager to service, then the root and the name (without their NULs).
struct StartHello {
  uint32_t magic;
  uint32_t rootLength;
  uint32_t nameLength;
};

// Service (or the forks before it) to manager.
enum StartNoteKind : uint32_t {
  kNotePid = 1,     // value: the service process id (sent by the fork before it)
  kNoteExecFailed,  // value: the errno of the failed exec
  kNoteReady,       // value: 0; ServiceMain has been started
  kNoteRefused,     // value: the Win32 error for which the dispatcher gave up
};

struct StartNote {
  uint32_t magic;
  uint32_t kind;
  uint32_t value;
};

// ---------------------------------------------------------------------------
// The control socket: one request and one reply per connection. A request
// is a control for the handler, or kQueryStatus, which the dispatcher
// answers from the status it holds without the handler.
// ---------------------------------------------------------------------------
constexpr uint32_t kControlMagic = 0x4c575343;  // "LWSC"
constexpr uint32_t kQueryStatus = 0xffffffffu;

struct ControlRequest {
  uint32_t magic;
  uint32_t control;
};

struct ControlReply {
  uint32_t magic;
  uint32_t error;  // 0, or the Win32 error of the refusal
  SERVICE_STATUS status;
  uint32_t pid;  // the service process
};

// Asks the service listening at `socketPath` for its status. False when it
// cannot be asked (it does not listen, it ends, it did not answer within
// `timeoutMs`); errno then says why (EACCES for a socket of another owner).
bool QueryRunningService(const std::string& socketPath, int timeoutMs, SERVICE_STATUS* status,
                         DWORD* pid);

// The checks of a control against the last status that the service reported,
// as the service manager makes them: 0 when the control may go to the
// handler, else ERROR_SERVICE_CANNOT_ACCEPT_CTRL or
// ERROR_INVALID_SERVICE_CONTROL.
DWORD CheckControlAgainstStatus(DWORD control, const SERVICE_STATUS& status);

// Whole-buffer I/O on a stream socket, waiting at most `timeoutMs` for each
// piece (-1: without limit). 0 on success, else an errno value (ETIMEDOUT,
// EPIPE at the peer's end).
int ReadFull(int fd, void* buffer, size_t size, int timeoutMs);
int WriteFull(int fd, const void* buffer, size_t size);

// Binds or connects a Unix stream socket at `path`. Paths longer than a
// socket address holds are reached through the folder's descriptor. The
// result is the socket, or -1 with errno set.
int ListenUnix(const std::string& path);
int ConnectUnix(const std::string& path);

}  // namespace scm
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_SERVICE_FILES_H
