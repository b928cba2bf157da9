// The service manager side of the scm family: the services database in the
// registry (as Windows keeps it), and starting, querying, controlling and
// deleting services.
//
// A service is installed when its key (HKEY_LOCAL_MACHINE, then
// SYSTEM\CurrentControlSet\Services\<name>) holds a Type value; a key
// without one (a Parameters key written before the installation, say) is no
// service. A service runs while
// its process holds the liveness lock in run/; what it reported last is in
// its status file there (service_files.h).
//
// Limitations: only the local machine and its one database exist; ImagePath
// is used as it stands (no %VARIABLE% expansion); a dependency other than
// "Tcpip" (the network stack, always running) must already run, it is not
// started on demand.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/posix/scm/service_ends.h"
#include "platform/posix/scm/service_events.h"
#include "platform/posix/scm/service_files.h"
#include "platform/posix/scm/service_launcher.h"
#include "platform/service_supervision.h"

namespace lw {
namespace {

using scm::FilesOf;
using scm::PublishedStatus;
using scm::ServiceFiles;

// How long ControlService waits for the handler to return, and a query for
// the dispatcher to answer (it answers between controls); a query that
// gets no answer in time reads the status file instead.
constexpr DWORD kControlTimeoutMs = 30000;
constexpr int kQueryTimeoutMs = 2000;

constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;
constexpr DWORD kWriteDac = 0x00040000u;
constexpr DWORD kWriteOwner = 0x00080000u;

// The rights that change the machine: they need write access to its root.
constexpr DWORD kManagerWriteRights = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK |
                                      SC_MANAGER_MODIFY_BOOT_CONFIG | kWriteDac | kWriteOwner |
                                      DELETE;
constexpr DWORD kServiceWriteRights =
    SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
    SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | DELETE | kWriteDac | kWriteOwner;

DWORD MapManagerAccess(DWORD access) {
  if (access & kGenericRead)
    access |= SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (access & kGenericWrite) access |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & kGenericExecute) access |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (access & kGenericAll) access |= SC_MANAGER_ALL_ACCESS;
  return access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
}

DWORD MapServiceAccess(DWORD access) {
  if (access & kGenericRead)
    access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
              SERVICE_INTERROGATE;
  if (access & kGenericWrite) access |= SERVICE_CHANGE_CONFIG;
  if (access & kGenericExecute)
    access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (access & kGenericAll) access |= SERVICE_ALL_ACCESS;
  return access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
}

struct ManagerObject : HandleObject {
  ManagerObject() : HandleObject(HandleKind::ScManager) {}
  std::string root;
  DWORD access = 0;
};

struct ServiceObject : HandleObject {
  ServiceObject() : HandleObject(HandleKind::Service) {}
  std::string root;
  std::string name;
  DWORD access = 0;
};

std::shared_ptr<ManagerObject> Manager(SC_HANDLE handle) {
  return LookupAs<ManagerObject>(reinterpret_cast<HANDLE>(handle), HandleKind::ScManager);
}

std::shared_ptr<ServiceObject> Service(SC_HANDLE handle) {
  return LookupAs<ServiceObject>(reinterpret_cast<HANDLE>(handle), HandleKind::Service);
}

std::string KeyOf(const std::string& name) { return std::string(scm::kServicesKey) + "\\" + name; }

bool CanWrite(const std::string& root) { return access(root.c_str(), W_OK | X_OK) == 0; }

// ---------------------------------------------------------------------------
// The services database
// ---------------------------------------------------------------------------

bool ReadDword(HKEY key, const char* value, DWORD* out) {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof data) {
    return false;
  }
  *out = data;
  return true;
}

// A string value as it is stored (REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ),
// without the NULs at its end for the first two.
bool ReadBytes(HKEY key, const char* value, std::string* out, DWORD* typeOut) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  std::string data(size, '\0');
  if (size > 0 && RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(&data[0]),
                                   &size) != ERROR_SUCCESS) {
    return false;
  }
  data.resize(size);
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    size_t end = data.find('\0');
    if (end != std::string::npos) data.resize(end);
  }
  *out = data;
  if (typeOut != nullptr) *typeOut = type;
  return true;
}

// The service's key opened with `access`; ERROR_SERVICE_DOES_NOT_EXIST when
// there is no key or the key holds no Type (it is no service).
LONG OpenServiceKey(const std::string& name, REGSAM access, HKEY* key) {
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyOf(name).c_str(), 0, access, key);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (status != ERROR_SUCCESS) return status;
  DWORD type;
  if (!ReadDword(*key, "Type", &type)) {
    RegCloseKey(*key);
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  return ERROR_SUCCESS;
}

// FailureActions (REG_BINARY) holds a service's recovery as Windows keeps
// it: the reset period, the reboot message, the command, the action count
// and the actions' place (the two texts always 0 here, the place always 20),
// each a 32-bit word, then the actions as (type, delay in ms) pairs.
const char kFailureActionsValue[] = "FailureActions";
constexpr size_t kFailureHeaderWords = 5;

std::string PackFailureActions(DWORD resetPeriod, const SC_ACTION* actions, DWORD count) {
  std::vector<uint32_t> words = {resetPeriod, 0, 0, count, kFailureHeaderWords * 4};
  for (DWORD i = 0; i < count; ++i) {
    words.push_back(static_cast<uint32_t>(actions[i].Type));
    words.push_back(actions[i].Delay);
  }
  return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4);
}

// False for a value of another shape, which then counts as no actions.
bool UnpackFailureActions(const std::string& blob, DWORD* resetPeriod,
                          std::vector<SC_ACTION>* actions) {
  if (blob.size() < kFailureHeaderWords * 4 || blob.size() % 4 != 0) return false;
  std::vector<uint32_t> words(blob.size() / 4);
  memcpy(words.data(), blob.data(), blob.size());
  uint32_t count = words[3];
  if (words.size() != kFailureHeaderWords + 2 * static_cast<size_t>(count)) return false;
  *resetPeriod = words[0];
  for (uint32_t i = 0; i < count; ++i) {
    SC_ACTION a;
    a.Type = static_cast<SC_ACTION_TYPE>(words[kFailureHeaderWords + 2 * i]);
    a.Delay = words[kFailureHeaderWords + 2 * i + 1];
    actions->push_back(a);
  }
  return true;
}

bool MarkedForDelete(HKEY key) {
  DWORD flag = 0;
  return ReadDword(key, "DeleteFlag", &flag) && flag != 0;
}

// Serialises the changes of the database between processes: creation and
// deletion. Held for the object's life.
class DatabaseLock {
 public:
  explicit DatabaseLock(const std::string& root) {
    if (scm::EnsureRunFolder(root) != 0) return;
    fd_ = open(scm::FilesOf(root, "").run.append("/services.lock").c_str(),
               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DatabaseLock() {
    if (fd_ >= 0) close(fd_);
  }
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

 private:
  int fd_ = -1;
};

// Removes the key, with every subkey, and the files of a service. 0 or the
// registry's error.
LONG DropService(const std::string& root, const std::string& name) {
  LONG status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, KeyOf(name).c_str());
  if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  ServiceFiles files = FilesOf(root, name);
  unlink(files.status.c_str());
  unlink(files.socket.c_str());
  unlink(files.ends.c_str());
  return status;
}

// A service that was deleted while it ran is dropped as soon as its process
// is found gone (its dispatcher drops it itself when it ends normally).
void ReclaimIfDeleted(const std::string& root, const std::string& name) {
  HKEY key;
  if (OpenServiceKey(name, KEY_READ, &key) != ERROR_SUCCESS) return;
  bool marked = MarkedForDelete(key);
  RegCloseKey(key);
  if (!marked || scm::ServiceProcessAlive(FilesOf(root, name).lock)) return;
  DatabaseLock lock(root);
  DropService(root, name);
}

// ---------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------

// What the manager knows of a service right now: while its process lives,
// the status it holds (asked over its control socket), or else, before it
// listens and after it has ended, its status file. A service that has not
// reported stopped is that status; a stopped one accepts no control and
// carries the exit codes of its stopped report, or ERROR_PROCESS_ABORTED for
// a process that ended without one (none for one that ended while its stop
// was pending: it did what it was asked), or ERROR_SERVICE_NEVER_STARTED. A
// service that has reported stopped reads the same while its process is
// still ending as after.
SERVICE_STATUS CurrentStatus(const std::string& root, const std::string& name, DWORD type,
                             bool* alive, DWORD* pid) {
  ServiceFiles files = FilesOf(root, name);
  *alive = scm::ServiceProcessAlive(files.lock);
  PublishedStatus record;
  DWORD livePid = 0;
  bool known = *alive && scm::QueryRunningService(files.socket, kQueryTimeoutMs, &record.status,
                                                  &livePid);
  if (known) {
    record.pid = livePid;
  } else {
    known = scm::ReadPublishedStatus(files.status, &record);
  }
  bool stopped = known && record.status.dwCurrentState == SERVICE_STOPPED;
  if (pid != nullptr) *pid = known && *alive && !stopped ? record.pid : 0;
  if (*alive && known && !stopped) return record.status;
  SERVICE_STATUS s{};
  s.dwServiceType = type;
  s.dwCurrentState = SERVICE_STOPPED;
  if (stopped) {
    s.dwWin32ExitCode = record.status.dwWin32ExitCode;
    s.dwServiceSpecificExitCode = record.status.dwServiceSpecificExitCode;
  } else if (*alive) {
    // Between the start's lock and its first record.
    s.dwCurrentState = SERVICE_START_PENDING;
  } else if (!known) {
    s.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
  } else if (record.status.dwCurrentState != SERVICE_STOP_PENDING) {
    s.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  }
  return s;
}

DWORD ServiceType(const std::string& name) {
  HKEY key;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  if (OpenServiceKey(name, KEY_READ, &key) == ERROR_SUCCESS) {
    ReadDword(key, "Type", &type);
    RegCloseKey(key);
  }
  return type;
}

bool IsTcpip(const std::string& name) { return strcasecmp(name.c_str(), "Tcpip") == 0; }

// 0 when every dependency runs, else ERROR_SERVICE_DEPENDENCY_FAIL.
DWORD CheckDependencies(const std::string& root, const std::string& list) {
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\0', at);
    if (end == std::string::npos) end = list.size();
    std::string dependency = list.substr(at, end - at);
    at = end + 1;
    if (dependency.empty()) break;
    if (IsTcpip(dependency) || dependency[0] == '+') continue;  // the network; a load group
    // A dependency that is still starting is waited for, as long as a start
    // may take.
    bool alive;
    SERVICE_STATUS s = CurrentStatus(root, dependency, 0, &alive, nullptr);
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(scm::StartTimeoutMs());
    while (alive && s.dwCurrentState == SERVICE_START_PENDING &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      s = CurrentStatus(root, dependency, 0, &alive, nullptr);
    }
    if (!alive || s.dwCurrentState != SERVICE_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  return 0;
}

}  // namespace
}  // namespace lw

// ---------------------------------------------------------------------------
// The public calls
// ---------------------------------------------------------------------------

// Only the local machine (NULL or empty) and its active database (NULL or
// "ServicesActive") exist. Rights that change the machine are granted only
// to a caller who may write its root.
SC_HANDLE WINAPI OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD access) {
  lw::LayerCall call;
  if (machineName != nullptr && *machineName != '\0') {
    return lw::Fail(ERROR_INVALID_NAME, static_cast<SC_HANDLE>(nullptr));
  }
  if (databaseName != nullptr && strcasecmp(databaseName, "ServicesActive") != 0) {
    return lw::Fail(ERROR_INVALID_NAME, static_cast<SC_HANDLE>(nullptr));
  }
  DWORD granted = lw::MapManagerAccess(access) | SC_MANAGER_CONNECT;
  // Only a caller who may change the machine makes its root; one who only
  // looks finds a missing root reported as such.
  bool changes = (granted & lw::kManagerWriteRights) != 0;
  std::shared_ptr<const lw::RootFolder> root =
      lw::OpenMachineRoot(changes ? lw::RootUse::kCreate : lw::RootUse::kRead);
  if (!root) return static_cast<SC_HANDLE>(nullptr);  // last error set
  if (changes && !lw::CanWrite(root->path)) {
    return lw::Fail(ERROR_ACCESS_DENIED, static_cast<SC_HANDLE>(nullptr));
  }
  auto manager = std::make_shared<lw::ManagerObject>();
  manager->root = root->path;  // every link above it resolved
  manager->access = granted;
  return reinterpret_cast<SC_HANDLE>(lw::InsertHandle(manager));
}

SC_HANDLE WINAPI CreateServiceA(SC_HANDLE managerHandle, LPCSTR serviceName, LPCSTR displayName,
                                DWORD access, DWORD serviceType, DWORD startType,
                                DWORD errorControl, LPCSTR binaryPathName, LPCSTR loadOrderGroup,
                                LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                                LPCSTR password) {
  lw::LayerCall call;
  (void)password;  // the layer has no accounts: every service runs as its starter
  const SC_HANDLE none = nullptr;
  auto manager = lw::Manager(managerHandle);
  if (!manager) return lw::Fail(ERROR_INVALID_HANDLE, none);
  if ((manager->access & SC_MANAGER_CREATE_SERVICE) == 0)
    return lw::Fail(ERROR_ACCESS_DENIED, none);
  if (!lw::scm::ValidServiceName(serviceName)) return lw::Fail(ERROR_INVALID_NAME, none);
  DWORD kind = serviceType & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
  if ((kind != SERVICE_WIN32_OWN_PROCESS && kind != SERVICE_WIN32_SHARE_PROCESS) ||
      startType > SERVICE_DISABLED || startType < SERVICE_AUTO_START ||
      errorControl > SERVICE_ERROR_CRITICAL || binaryPathName == nullptr ||
      *binaryPathName == '\0' || (tagId != nullptr)) {
    return lw::Fail(ERROR_INVALID_PARAMETER, none);
  }
  std::string name = serviceName;
  lw::ReclaimIfDeleted(manager->root, name);
  lw::DatabaseLock lock(manager->root);
  HKEY key;
  LONG status = lw::OpenServiceKey(name, KEY_READ, &key);
  if (status == ERROR_SUCCESS) {
    bool marked = lw::MarkedForDelete(key);
    RegCloseKey(key);
    return lw::Fail(marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS, none);
  }
  if (status != ERROR_SERVICE_DOES_NOT_EXIST) return lw::Fail(static_cast<DWORD>(status), none);

  status = RegCreateKeyA(HKEY_LOCAL_MACHINE, lw::KeyOf(name).c_str(), &key);
  if (status != ERROR_SUCCESS) return lw::Fail(static_cast<DWORD>(status), none);
  auto setDword = [&](const char* value, DWORD data) {
    return RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                          sizeof data);
  };
  auto setText = [&](const char* value, DWORD type, const char* text) {
    return RegSetValueExA(key, value, 0, type, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(strlen(text) + 1));
  };
  const char* account = serviceStartName != nullptr ? serviceStartName : "LocalSystem";
  LONG results[8] = {
      setDword("Type", serviceType),
      setDword("Start", startType),
      setDword("ErrorControl", errorControl),
      setText("ImagePath", REG_EXPAND_SZ, binaryPathName),
      setText("DisplayName", REG_SZ, displayName != nullptr ? displayName : serviceName),
      setText("ObjectName", REG_SZ, account),
      ERROR_SUCCESS,
      ERROR_SUCCESS,
  };
  if (loadOrderGroup != nullptr && *loadOrderGroup != '\0') {
    results[6] = setText("Group", REG_SZ, loadOrderGroup);
  }
  if (dependencies != nullptr && *dependencies != '\0') {
    // The list's byte count runs up to and including its closing pair of NULs.
    const char* p = dependencies;
    while (*p != '\0') p += strlen(p) + 1;
    results[7] = RegSetValueExA(key, "DependOnService", 0, REG_MULTI_SZ,
                                reinterpret_cast<const BYTE*>(dependencies),
                                static_cast<DWORD>(p - dependencies + 1));
  }
  RegCloseKey(key);
  for (LONG r : results) {
    if (r != ERROR_SUCCESS) {
      lw::DropService(manager->root, name);
      return lw::Fail(static_cast<DWORD>(r), none);
    }
  }
  // A new service has no history: the status and the failures of an older
  // one go.
  unlink(lw::FilesOf(manager->root, name).status.c_str());
  unlink(lw::FilesOf(manager->root, name).ends.c_str());
  // The manager's own source, for the events of this service's life.
  lw::scm::RegisterManagerSource();

  auto service = std::make_shared<lw::ServiceObject>();
  service->root = manager->root;
  service->name = name;
  service->access = lw::MapServiceAccess(access);
  return reinterpret_cast<SC_HANDLE>(lw::InsertHandle(service));
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE managerHandle, LPCSTR serviceName, DWORD access) {
  lw::LayerCall call;
  const SC_HANDLE none = nullptr;
  auto manager = lw::Manager(managerHandle);
  if (!manager) return lw::Fail(ERROR_INVALID_HANDLE, none);
  if (serviceName == nullptr || *serviceName == '\0') return lw::Fail(ERROR_INVALID_NAME, none);
  if (!lw::scm::ValidServiceName(serviceName)) return lw::Fail(ERROR_SERVICE_DOES_NOT_EXIST, none);
  std::string name = serviceName;
  lw::ReclaimIfDeleted(manager->root, name);
  HKEY key;
  LONG status = lw::OpenServiceKey(name, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return lw::Fail(static_cast<DWORD>(status), none);
  RegCloseKey(key);
  DWORD granted = lw::MapServiceAccess(access);
  if ((granted & lw::kServiceWriteRights) != 0 && !lw::CanWrite(manager->root)) {
    return lw::Fail(ERROR_ACCESS_DENIED, none);
  }
  auto service = std::make_shared<lw::ServiceObject>();
  service->root = manager->root;
  service->name = name;
  service->access = granted;
  return reinterpret_cast<SC_HANDLE>(lw::InsertHandle(service));
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE object) {
  lw::LayerCall call;
  HANDLE h = reinterpret_cast<HANDLE>(object);
  if (lw::RemoveHandle(h, lw::HandleKind::Service) ||
      lw::RemoveHandle(h, lw::HandleKind::ScManager)) {
    return TRUE;
  }
  return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE serviceHandle, LPSERVICE_STATUS status) {
  lw::LayerCall call;
  auto service = lw::Service(serviceHandle);
  if (!service) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  if ((service->access & SERVICE_QUERY_STATUS) == 0) return lw::Fail(ERROR_ACCESS_DENIED, FALSE);
  if (status == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::string run = service->root + "/run";
  if (access(run.c_str(), F_OK) == 0 && access(run.c_str(), R_OK | X_OK) != 0) {
    return lw::Fail(ERROR_ACCESS_DENIED, FALSE);
  }
  bool alive;
  *status = lw::CurrentStatus(service->root, service->name, lw::ServiceType(service->name), &alive,
                              nullptr);
  return TRUE;
}

// Starts the image from its ImagePath as a daemon on this manager's machine
// root and returns once the process has connected and its ServiceMain has
// been started (see service_runtime.cpp for the other side).
BOOL WINAPI StartServiceA(SC_HANDLE serviceHandle, DWORD argc, LPCSTR* argv) {
  lw::LayerCall call;
  auto service = lw::Service(serviceHandle);
  if (!service) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  if ((service->access & SERVICE_START) == 0) return lw::Fail(ERROR_ACCESS_DENIED, FALSE);
  const std::string& root = service->root;
  const std::string& name = service->name;
  lw::ReclaimIfDeleted(root, name);

  HKEY key;
  LONG status = lw::OpenServiceKey(name, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return lw::Fail(static_cast<DWORD>(status), FALSE);
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  std::string image, dependencies;
  lw::ReadDword(key, "Type", &type);
  lw::ReadDword(key, "Start", &start);
  bool marked = lw::MarkedForDelete(key);
  bool hasImage = lw::ReadBytes(key, "ImagePath", &image, nullptr);
  lw::ReadBytes(key, "DependOnService", &dependencies, nullptr);
  RegCloseKey(key);
  if (marked) return lw::Fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
  if (start == SERVICE_DISABLED) return lw::Fail(ERROR_SERVICE_DISABLED, FALSE);

  lw::scm::StartPlan plan;
  if (!hasImage || !lw::scm::ImageToUnix(image, &plan.image))
    return lw::Fail(ERROR_PATH_NOT_FOUND, FALSE);
  for (DWORD i = 0; i < argc; ++i)
    plan.args.emplace_back(argv != nullptr && argv[i] ? argv[i] : "");

  int err = lw::scm::EnsureRunFolder(root);
  if (err != 0) return lw::Fail(lw::ErrnoToWin32(err), FALSE);
  lw::ServiceFiles files = lw::FilesOf(root, name);
  int lockFd = open(files.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) return lw::Fail(lw::ErrnoToWin32(errno), FALSE);
  // Someone who only looks (ServiceProcessAlive) holds the lock shared for a
  // moment; a service that has reported stopped is about to end. Both are
  // waited out briefly before the service counts as running.
  bool locked = false;
  for (int attempt = 0; attempt < 300 && !locked; ++attempt) {
    if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      locked = true;
      break;
    }
    lw::PublishedStatus record;
    bool stopping = lw::scm::ReadPublishedStatus(files.status, &record) &&
                    record.status.dwCurrentState == SERVICE_STOPPED;
    if (!stopping && attempt >= 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!locked) {
    close(lockFd);
    return lw::Fail(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
  }
  // The start writes over the status: an end of the last process that no
  // one has noted yet is noted first, for the supervisor.
  lw::scm::NoteProcessEnd(root, name);
  DWORD failure = lw::CheckDependencies(root, dependencies);
  // The image is started only when the rule trusts it and every folder
  // above it for the user who starts it: a file that another user could
  // change would run with this user's rights.
  std::string trustedImage;
  if (failure == 0) failure = lw::CheckTrustedFile(plan.image, &trustedImage);
  if (failure == 0) plan.image = trustedImage;
  if (failure == 0 && access(plan.image.c_str(), X_OK) != 0) failure = lw::ErrnoToWin32(errno);
  if (failure == 0) {
    plan.env = lw::scm::ServiceEnvironment(root);
    failure = lw::scm::Launch(root, name, type, plan, lockFd);
  }
  close(lockFd);  // the service process holds the lock through its own copy
  if (failure != 0) return lw::Fail(failure, FALSE);
  return TRUE;
}

// Controls go to the service's control socket; the service checks them
// against the status it reported last, runs its handler on the
// dispatcher's thread and answers with the status after it. The status is
// filled in for success and for the three refusals of the service's state.
BOOL WINAPI ControlService(SC_HANDLE serviceHandle, DWORD control, LPSERVICE_STATUS status) {
  lw::LayerCall call;
  auto service = lw::Service(serviceHandle);
  if (!service) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  DWORD needed = 0;
  if (control == SERVICE_CONTROL_STOP) {
    needed = SERVICE_STOP;
  } else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE ||
             (control >= 6 && control <= 10)) {
    needed = SERVICE_PAUSE_CONTINUE;
  } else if (control == SERVICE_CONTROL_INTERROGATE) {
    needed = SERVICE_INTERROGATE;
  } else if (control >= 128 && control <= 255) {
    needed = SERVICE_USER_DEFINED_CONTROL;
  } else {
    return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);  // shutdown is the system's own
  }
  if ((service->access & needed) == 0) return lw::Fail(ERROR_ACCESS_DENIED, FALSE);
  if (status == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);

  DWORD type = lw::ServiceType(service->name);
  bool alive;
  SERVICE_STATUS now = lw::CurrentStatus(service->root, service->name, type, &alive, nullptr);
  if (!alive || now.dwCurrentState == SERVICE_STOPPED) {
    // Gone, or about to go: a service that has reported stopped takes no
    // more controls.
    lw::ReclaimIfDeleted(service->root, service->name);
    *status = now;
    return lw::Fail(ERROR_SERVICE_NOT_ACTIVE, FALSE);
  }
  DWORD refusal = lw::scm::CheckControlAgainstStatus(control, now);
  if (refusal != 0) {
    *status = now;
    return lw::Fail(refusal, FALSE);
  }
  lw::ServiceFiles files = lw::FilesOf(service->root, service->name);
  int fd = lw::scm::ConnectUnix(files.socket);
  if (fd < 0) {
    // The process lives but listens no more (or not yet): it is ending.
    DWORD error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    *status = lw::CurrentStatus(service->root, service->name, type, &alive, nullptr);
    return lw::Fail(error, FALSE);
  }
  lw::scm::ControlRequest request = {lw::scm::kControlMagic, control};
  lw::scm::ControlReply reply{};
  int err = lw::scm::WriteFull(fd, &request, sizeof request);
  if (err == 0) err = lw::scm::ReadFull(fd, &reply, sizeof reply, lw::kControlTimeoutMs);
  close(fd);
  if (err == ETIMEDOUT) return lw::Fail(ERROR_SERVICE_REQUEST_TIMEOUT, FALSE);
  if (err != 0 || reply.magic != lw::scm::kControlMagic) {
    // The process ended while it handled the control (a stop, usually).
    *status = lw::CurrentStatus(service->root, service->name, type, &alive, nullptr);
    if (!alive) return lw::Fail(ERROR_SERVICE_NOT_ACTIVE, FALSE);
    return lw::Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, FALSE);
  }
  *status = reply.status;
  if (reply.error != 0) return lw::Fail(reply.error, FALSE);
  return TRUE;
}

// A service that does not run is removed at once, key, subkeys and files. A
// running one is marked (DeleteFlag, as Windows marks it) and goes on; its
// dispatcher removes it when it has stopped, or whoever next finds its
// process gone.
BOOL WINAPI DeleteService(SC_HANDLE serviceHandle) {
  lw::LayerCall call;
  auto service = lw::Service(serviceHandle);
  if (!service) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  if ((service->access & DELETE) == 0) return lw::Fail(ERROR_ACCESS_DENIED, FALSE);
  lw::DatabaseLock lock(service->root);
  HKEY key;
  LONG status = lw::OpenServiceKey(service->name, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) return lw::Fail(static_cast<DWORD>(status), FALSE);
  if (lw::MarkedForDelete(key)) {
    RegCloseKey(key);
    return lw::Fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
  }
  if (lw::scm::ServiceProcessAlive(lw::FilesOf(service->root, service->name).lock)) {
    DWORD flag = 1;
    status = RegSetValueExA(key, "DeleteFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag),
                            sizeof flag);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return lw::Fail(static_cast<DWORD>(status), FALSE);
    return TRUE;
  }
  RegCloseKey(key);
  status = lw::DropService(service->root, service->name);
  if (status != ERROR_SUCCESS) return lw::Fail(static_cast<DWORD>(status), FALSE);
  return TRUE;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE serviceHandle, SC_STATUS_TYPE infoLevel, LPBYTE buffer,
                                 DWORD bufferSize, LPDWORD bytesNeeded) {
  lw::LayerCall call;
  auto service = lw::Service(serviceHandle);
  if (!service) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  if (infoLevel != SC_STATUS_PROCESS_INFO) return lw::Fail(ERROR_INVALID_LEVEL, FALSE);
  if ((service->access & SERVICE_QUERY_STATUS) == 0) return lw::Fail(ERROR_ACCESS_DENIED, FALSE);
  if (bytesNeeded == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
  *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (buffer == nullptr || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) {
    return lw::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  std::string run = service->root + "/run";
  if (access(run.c_str(), F_OK) == 0 && access(run.c_str(), R_OK | X_OK) != 0) {
    return lw::Fail(ERROR_ACCESS_DENIED, FALSE);
  }
  bool alive;
  DWORD pid = 0;
  SERVICE_STATUS s = lw::CurrentStatus(service->root, service->name,
                                       lw::ServiceType(service->name), &alive, &pid);
  SERVICE_STATUS_PROCESS out{};
  out.dwServiceType = s.dwServiceType;
  out.dwCurrentState = s.dwCurrentState;
  out.dwControlsAccepted = s.dwControlsAccepted;
  out.dwWin32ExitCode = s.dwWin32ExitCode;
  out.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
  out.dwCheckPoint = s.dwCheckPoint;
  out.dwWaitHint = s.dwWaitHint;
  out.dwProcessId = s.dwCurrentState == SERVICE_STOPPED ? 0 : pid;
  memcpy(buffer, &out, sizeof out);
  return TRUE;
}

// The strings follow the record in the caller's buffer, which must hold
// both: ERROR_INSUFFICIENT_BUFFER, with the size wanted, otherwise.
BOOL WINAPI QueryServiceConfigA(SC_HANDLE serviceHandle, LPQUERY_SERVICE_CONFIGA config,
                                DWORD bufferSize, LPDWORD bytesNeeded) {
  lw::LayerCall call;
  auto service = lw::Service(serviceHandle);
  if (!service) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  if ((service->access & SERVICE_QUERY_CONFIG) == 0) return lw::Fail(ERROR_ACCESS_DENIED, FALSE);
  if (bytesNeeded == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
  HKEY key;
  LONG status = lw::OpenServiceKey(service->name, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return lw::Fail(static_cast<DWORD>(status), FALSE);
  QUERY_SERVICE_CONFIGA record{};
  std::string image, group, dependencies, account, display;
  lw::ReadDword(key, "Type", &record.dwServiceType);
  lw::ReadDword(key, "Start", &record.dwStartType);
  lw::ReadDword(key, "ErrorControl", &record.dwErrorControl);
  lw::ReadBytes(key, "ImagePath", &image, nullptr);
  lw::ReadBytes(key, "Group", &group, nullptr);
  lw::ReadBytes(key, "DependOnService", &dependencies, nullptr);
  lw::ReadBytes(key, "ObjectName", &account, nullptr);
  if (!lw::ReadBytes(key, "DisplayName", &display, nullptr)) display = service->name;
  RegCloseKey(key);
  // The dependency list ends in two NULs, however it was stored.
  while (!dependencies.empty() && dependencies.back() == '\0') dependencies.pop_back();
  dependencies.append(2, '\0');
  if (dependencies.size() == 2) dependencies.resize(1);
  const std::string* texts[] = {&image, &group, &dependencies, &account, &display};
  size_t needed = sizeof record;
  for (const std::string* t : texts) needed += t->size() + (t == &dependencies ? 0 : 1);
  *bytesNeeded = static_cast<DWORD>(needed);
  if (config == nullptr || bufferSize < needed) return lw::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  char* at = reinterpret_cast<char*>(config) + sizeof record;
  LPSTR* fields[] = {&record.lpBinaryPathName, &record.lpLoadOrderGroup, &record.lpDependencies,
                     &record.lpServiceStartName, &record.lpDisplayName};
  for (size_t i = 0; i < 5; ++i) {
    *fields[i] = at;
    memcpy(at, texts[i]->data(), texts[i]->size());
    at += texts[i]->size();
    if (texts[i] != &dependencies) *at++ = '\0';
  }
  memcpy(config, &record, sizeof record);
  return TRUE;
}

// Only the failure actions (SERVICE_CONFIG_FAILURE_ACTIONS) are kept, and of
// them only restarts: the layer reboots no machine and runs no command, so
// a reboot message, a command or an action of those kinds is refused with
// ERROR_NOT_SUPPORTED rather than kept and never carried out. As on
// Windows, no action list (lpsaActions NULL) leaves the actions and the
// reset period as they were, and an empty one removes them.
BOOL WINAPI ChangeServiceConfig2A(SC_HANDLE serviceHandle, DWORD infoLevel, LPVOID info) {
  lw::LayerCall call;
  auto service = lw::Service(serviceHandle);
  if (!service) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  if (infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS) return lw::Fail(ERROR_INVALID_LEVEL, FALSE);
  if ((service->access & SERVICE_CHANGE_CONFIG) == 0) return lw::Fail(ERROR_ACCESS_DENIED, FALSE);
  if (info == nullptr) return TRUE;
  const SERVICE_FAILURE_ACTIONSA* actions = static_cast<const SERVICE_FAILURE_ACTIONSA*>(info);
  if ((actions->lpRebootMsg != nullptr && *actions->lpRebootMsg != '\0') ||
      (actions->lpCommand != nullptr && *actions->lpCommand != '\0')) {
    return lw::Fail(ERROR_NOT_SUPPORTED, FALSE);
  }
  if (actions->lpsaActions == nullptr) return TRUE;
  for (DWORD i = 0; i < actions->cActions; ++i) {
    SC_ACTION_TYPE type = actions->lpsaActions[i].Type;
    if (type != SC_ACTION_NONE && type != SC_ACTION_RESTART) {
      return lw::Fail(ERROR_NOT_SUPPORTED, FALSE);
    }
    if (type == SC_ACTION_RESTART && (service->access & SERVICE_START) == 0) {
      return lw::Fail(ERROR_ACCESS_DENIED, FALSE);
    }
  }
  HKEY key;
  LONG status = lw::OpenServiceKey(service->name, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) return lw::Fail(static_cast<DWORD>(status), FALSE);
  if (actions->cActions == 0) {
    status = RegDeleteValueA(key, lw::kFailureActionsValue);
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  } else {
    std::string blob = lw::PackFailureActions(actions->dwResetPeriod, actions->lpsaActions,
                                              actions->cActions);
    status = RegSetValueExA(key, lw::kFailureActionsValue, 0, REG_BINARY,
                            reinterpret_cast<const BYTE*>(blob.data()),
                            static_cast<DWORD>(blob.size()));
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return lw::Fail(static_cast<DWORD>(status), FALSE);
  return TRUE;
}

// The record, then its actions, in the caller's buffer; no reboot message
// and no command (NULL), as the layer keeps none.
BOOL WINAPI QueryServiceConfig2A(SC_HANDLE serviceHandle, DWORD infoLevel, LPBYTE buffer,
                                 DWORD bufferSize, LPDWORD bytesNeeded) {
  lw::LayerCall call;
  auto service = lw::Service(serviceHandle);
  if (!service) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  if (infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS) return lw::Fail(ERROR_INVALID_LEVEL, FALSE);
  if ((service->access & SERVICE_QUERY_CONFIG) == 0) return lw::Fail(ERROR_ACCESS_DENIED, FALSE);
  if (bytesNeeded == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
  HKEY key;
  LONG status = lw::OpenServiceKey(service->name, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return lw::Fail(static_cast<DWORD>(status), FALSE);
  std::string blob;
  DWORD type = 0;
  bool stored = lw::ReadBytes(key, lw::kFailureActionsValue, &blob, &type) && type == REG_BINARY;
  RegCloseKey(key);
  DWORD resetPeriod = 0;
  std::vector<SC_ACTION> list;
  if (stored) lw::UnpackFailureActions(blob, &resetPeriod, &list);
  size_t needed = sizeof(SERVICE_FAILURE_ACTIONSA) + list.size() * sizeof(SC_ACTION);
  *bytesNeeded = static_cast<DWORD>(needed);
  if (buffer == nullptr || bufferSize < needed) return lw::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  SERVICE_FAILURE_ACTIONSA record{};
  record.dwResetPeriod = resetPeriod;
  record.cActions = static_cast<DWORD>(list.size());
  if (!list.empty()) {
    SC_ACTION* at = reinterpret_cast<SC_ACTION*>(buffer + sizeof record);
    memcpy(at, list.data(), list.size() * sizeof(SC_ACTION));
    record.lpsaActions = at;
  }
  memcpy(buffer, &record, sizeof record);
  return TRUE;
}

// The installed services of the asked type and state, in the order of
// their names, each record at the front of the buffer and its two names
// from the back. What does not fit is left for the next call, from
// *resumeHandle on: ERROR_MORE_DATA, with the bytes the rest needs.
BOOL WINAPI EnumServicesStatusA(SC_HANDLE managerHandle, DWORD serviceType, DWORD serviceState,
                                LPENUM_SERVICE_STATUSA services, DWORD bufferSize,
                                LPDWORD bytesNeeded, LPDWORD servicesReturned,
                                LPDWORD resumeHandle) {
  lw::LayerCall call;
  auto manager = lw::Manager(managerHandle);
  if (!manager) return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  if ((manager->access & SC_MANAGER_ENUMERATE_SERVICE) == 0) {
    return lw::Fail(ERROR_ACCESS_DENIED, FALSE);
  }
  if (bytesNeeded == nullptr || servicesReturned == nullptr ||
      (serviceType & SERVICE_WIN32) == 0 || serviceState == 0 ||
      (serviceState & ~static_cast<DWORD>(SERVICE_STATE_ALL)) != 0) {
    return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  struct Entry {
    std::string name;
    std::string display;
    SERVICE_STATUS status;
  };
  std::vector<Entry> entries;
  HKEY servicesKey;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, lw::scm::kServicesKey, 0, KEY_READ, &servicesKey) ==
      ERROR_SUCCESS) {
    char name[lw::scm::kMaxServiceName + 1];
    LONG listed;
    for (DWORD i = 0;
         (listed = RegEnumKeyA(servicesKey, i, name, sizeof name)) != ERROR_NO_MORE_ITEMS; ++i) {
      // A key whose name is longer than a service's may be is no service;
      // the next one still may be.
      if (listed == ERROR_MORE_DATA) continue;
      if (listed != ERROR_SUCCESS) break;
      HKEY key;
      if (!lw::scm::ValidServiceName(name) ||
          lw::OpenServiceKey(name, KEY_READ, &key) != ERROR_SUCCESS) {
        continue;
      }
      DWORD type = 0;
      lw::ReadDword(key, "Type", &type);
      Entry e{name, name, {}};
      lw::ReadBytes(key, "DisplayName", &e.display, nullptr);
      RegCloseKey(key);
      if ((type & serviceType & SERVICE_WIN32) == 0) continue;
      bool alive;
      e.status = lw::CurrentStatus(manager->root, name, type, &alive, nullptr);
      bool active = e.status.dwCurrentState != SERVICE_STOPPED;
      if (!(serviceState & (active ? SERVICE_ACTIVE : SERVICE_INACTIVE))) continue;
      entries.push_back(e);
    }
    RegCloseKey(servicesKey);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  size_t first = resumeHandle != nullptr ? *resumeHandle : 0;
  auto sizeOf = [](const Entry& e) {
    return sizeof(ENUM_SERVICE_STATUSA) + e.name.size() + 1 + e.display.size() + 1;
  };
  char* front = reinterpret_cast<char*>(services);
  size_t used = 0;
  size_t k = first;
  DWORD returned = 0;
  for (; k < entries.size(); ++k) {
    const Entry& e = entries[k];
    if (services == nullptr || used + sizeOf(e) > bufferSize) break;
    used += sizeOf(e);
    ++returned;
  }
  // Lay out what fits: records from the front, names from the back.
  char* end = front + bufferSize;
  for (DWORD i = 0; i < returned; ++i) {
    const Entry& e = entries[first + i];
    ENUM_SERVICE_STATUSA record{};
    end -= e.display.size() + 1;
    memcpy(end, e.display.c_str(), e.display.size() + 1);
    record.lpDisplayName = end;
    end -= e.name.size() + 1;
    memcpy(end, e.name.c_str(), e.name.size() + 1);
    record.lpServiceName = end;
    record.ServiceStatus = e.status;
    memcpy(front + i * sizeof record, &record, sizeof record);
  }
  *servicesReturned = returned;
  size_t rest = 0;
  for (size_t j = k; j < entries.size(); ++j) rest += sizeOf(entries[j]);
  *bytesNeeded = static_cast<DWORD>(rest);
  if (k < entries.size()) {
    if (resumeHandle != nullptr) *resumeHandle = static_cast<DWORD>(k);
    return lw::Fail(ERROR_MORE_DATA, FALSE);
  }
  if (resumeHandle != nullptr) *resumeHandle = 0;
  return TRUE;
}

// The supervisor's one call beyond Win32 (platform/service_supervision.h):
// an end that nobody has noted yet is noted here, then the failures kept
// for the service are handed over.
DWORD lw::scm::TakeServiceFailures(SC_HANDLE serviceHandle, std::vector<DWORD>* pids) {
  lw::LayerCall call;
  auto service = lw::Service(serviceHandle);
  if (!service) return ERROR_INVALID_HANDLE;
  if (pids == nullptr) return ERROR_INVALID_PARAMETER;
  if ((service->access & SERVICE_QUERY_STATUS) == 0 || !lw::CanWrite(service->root)) {
    return ERROR_ACCESS_DENIED;
  }
  lw::scm::NoticeProcessEnd(service->root, service->name);
  *pids = lw::scm::TakeFailures(service->root, service->name);
  return ERROR_SUCCESS;
}
