// The run/ files of the scm family, the published status and the socket
// helpers that both sides use.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/posix/scm/service_files.h"

namespace lw {
namespace scm {

const char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
const char kConnectionVariable[] = "LINEWARDEN_SCM_CONNECTION";

bool ValidServiceName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  size_t length = 0;
  for (const char* p = name; *p != '\0'; ++p, ++length) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return length <= kMaxServiceName;
}

// Letters, digits, '-' and '_' stand for themselves (letters in lower case,
// as service names are compared without case); every other byte becomes
// %XX, so that no name can reach outside run/ or collide with another.
std::string ServiceFileStem(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string stem;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      stem += static_cast<char>(c);
    } else {
      stem += '%';
      stem += kHex[c >> 4];
      stem += kHex[c & 15];
    }
  }
  return stem;
}

ServiceFiles FilesOf(const std::string& root, const std::string& name) {
  ServiceFiles f;
  f.run = root + "/" + kRunFolderName;
  std::string base = f.run + "/" + ServiceFileStem(name);
  f.lock = base + ".lock";
  f.status = base + ".status";
  f.socket = base + ".sock";
  f.ends = base + ".ends";
  return f;
}

int EnsureRunFolder(const std::string& root) {
  std::shared_ptr<const RootFolder> folder = OpenRootAt(root, RootUse::kCreate);
  DWORD error = folder ? ERROR_SUCCESS : GetLastError();
  int fd = folder ? OpenRootFolder(*folder, kRunFolderName, true, &error) : -1;
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  if (error == ERROR_ACCESS_DENIED) return EACCES;
  return error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ? ENOENT : EIO;
}

namespace {

// FNV-1a over the record up to its check word.
uint32_t CheckOf(const PublishedStatus& record) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&record);
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < offsetof(PublishedStatus, check); ++i) hash = (hash ^ p[i]) * 16777619u;
  return hash;
}

PublishedStatus Sealed(const PublishedStatus& record) {
  PublishedStatus sealed = record;
  sealed.magic = kStatusMagic;
  sealed.check = CheckOf(sealed);
  return sealed;
}

}  // namespace

// A record caught half overwritten fails its check; the writer finishes
// within microseconds, so a few more reads see it whole.
bool ReadPublishedStatus(const std::string& path, PublishedStatus* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool whole = false;
  PublishedStatus record;
  for (int attempt = 0; attempt < 5 && !whole; ++attempt) {
    ssize_t n = pread(fd, &record, sizeof record, 0);
    if (n != static_cast<ssize_t>(sizeof record) || record.magic != kStatusMagic) break;
    whole = record.check == CheckOf(record);
    if (!whole) usleep(1000);
  }
  close(fd);
  if (whole) *out = record;
  return whole;
}

int OverwritePublishedStatus(int fd, const PublishedStatus& record) {
  PublishedStatus sealed = Sealed(record);
  ssize_t n = pwrite(fd, &sealed, sizeof sealed, 0);
  if (n < 0) return errno;
  return n == static_cast<ssize_t>(sizeof sealed) ? 0 : EIO;
}

int WritePublishedStatus(const std::string& path, const PublishedStatus& unsealed) {
  PublishedStatus record = Sealed(unsealed);
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%d.new", static_cast<int>(getpid()));
  std::string temporary = path + suffix;
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = WriteFull(fd, &record, sizeof record);
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) unlink(temporary.c_str());
  return err;
}

// A shared lock succeeds only while nobody holds the exclusive one. It is
// dropped again at once; a starter that meets it at that moment retries.
bool ServiceProcessAlive(const std::string& lockPath) {
  int fd = open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool alive = false;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    alive = (errno == EWOULDBLOCK);
  } else {
    flock(fd, LOCK_UN);
  }
  close(fd);
  return alive;
}

DWORD CheckControlAgainstStatus(DWORD control, const SERVICE_STATUS& status) {
  switch (status.dwCurrentState) {
    case SERVICE_STOPPED:
    case SERVICE_START_PENDING:
    case SERVICE_STOP_PENDING:
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    default:
      break;
  }
  DWORD needed = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      needed = SERVICE_ACCEPT_STOP;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      needed = SERVICE_ACCEPT_PAUSE_CONTINUE;
      break;
    case 6:  // parameter change
      needed = 0x08;
      break;
    case 7:  // the four network binding controls
    case 8:
    case 9:
    case 10:
      needed = 0x10;
      break;
    default:  // interrogate, and the service's own codes
      break;
  }
  if (needed != 0 && (status.dwControlsAccepted & needed) == 0) {
    return ERROR_INVALID_SERVICE_CONTROL;
  }
  return 0;
}

bool QueryRunningService(const std::string& socketPath, int timeoutMs, SERVICE_STATUS* status,
                         DWORD* pid) {
  int fd = ConnectUnix(socketPath);
  if (fd < 0) return false;
  ControlRequest request = {kControlMagic, kQueryStatus};
  ControlReply reply{};
  int err = WriteFull(fd, &request, sizeof request);
  if (err == 0) err = ReadFull(fd, &reply, sizeof reply, timeoutMs);
  close(fd);
  if (err == 0 && (reply.magic != kControlMagic || reply.error != 0)) err = EPROTO;
  if (err != 0) {
    errno = err;
    return false;
  }
  *status = reply.status;
  if (pid != nullptr) *pid = reply.pid;
  return true;
}

int ReadFull(int fd, void* buffer, size_t size, int timeoutMs) {
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (ready == 0) return ETIMEDOUT;
    ssize_t n = read(fd, p, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    if (n == 0) return EPIPE;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int WriteFull(int fd, const void* buffer, size_t size) {
  const char* p = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

namespace {

// Fills `address` for `path`. A path too long for sun_path goes through
// /proc/self/fd/<folder descriptor>/<file>; *folder then holds that
// descriptor, which the caller closes after bind or connect.
bool AddressOf(const std::string& path, struct sockaddr_un* address, int* folder) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  *folder = -1;
  if (path.size() < sizeof address->sun_path) {
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
  }
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    errno = ENAMETOOLONG;
    return false;
  }
  *folder = open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (*folder < 0) return false;
  char shortPath[sizeof address->sun_path];
  int n = snprintf(shortPath, sizeof shortPath, "/proc/self/fd/%d/%s", *folder,
                   path.c_str() + slash + 1);
  if (n < 0 || static_cast<size_t>(n) >= sizeof shortPath) {
    close(*folder);
    *folder = -1;
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(address->sun_path, shortPath, static_cast<size_t>(n) + 1);
  return true;
}

}  // namespace

int ListenUnix(const std::string& path) {
  struct sockaddr_un address;
  int folder;
  if (!AddressOf(path, &address, &folder)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    if (folder >= 0) close(folder);
    errno = err;
    return -1;
  }
  // The socket file gets its mode from the umask at bind time: none but the
  // owner may connect, even before the chmod below.
  mode_t previous = umask(077);
  int bound = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  int err = errno;
  umask(previous);
  if (folder >= 0) close(folder);
  if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
    if (bound == 0) err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int ConnectUnix(const std::string& path) {
  struct sockaddr_un address;
  int folder;
  if (!AddressOf(path, &address, &folder)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = errno;
  if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    err = errno;
    close(fd);
    fd = -1;
  }
  if (folder >= 0) close(folder);
  errno = err;
  return fd;
}

}  // namespace scm
}  // namespace lw
