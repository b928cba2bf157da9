// The scm family on the real registry, real processes and sockets, each test
// on its own machine root, with the small service of test_service.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_log_reading.h"
#include "platform/posix/layer.h"
#include "platform/posix/testing.h"
#include "platform/service_supervision.h"
#include "platform/win32.h"
#include "support/skip.h"
#include "support/small_tmpfs.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace {

// Drives the Win32 service control calls end to end: a test writes a service into the registry,
// starts its image as a separate process and watches it from outside. Two files directly under the
// machine root link the sides: tests set the service's behaviour in "mode" before a start and read
// what it saw and did from "facts". A control's outcome therefore shows twice, in the
// SERVICE_STATUS that ControlService fills in and in the control= lines of the facts. Under "run",
// the lock file names the service process and tells by its flock whether that process lives, and
// the socket beside it carries the controls.
const char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";

struct Outcome {
  BOOL result;
  DWORD error;
};

// Fixture with one all-access manager handle on the test's own root and the helpers that read the
// service's files. Googletest builds a new instance for each test, so no handle passes from one
// test to the next. The helpers look under `root`; a test that points LINEWARDEN_ROOT elsewhere
// cannot use them for that service.
class ServiceTest : public lwtest::RootTest {
 protected:
  void SetUp() override {
    // Earlier tests leave 0xdeadbeef or an expected failure in the thread's last error. Clearing
    // it keeps such a leftover out of the message below.
    SetLastError(0);
    manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // A fatal failure here skips the test body but not TearDown, which therefore has to cope with
    // a null manager.
    ASSERT_NE(manager, nullptr) << GetLastError();
  }

  void TearDown() override {
    // 0 restores the manager's own limit. StartFailuresGiveTheWin32Error sets 300 ms for one row,
    // and an assertion that ends it in that row would otherwise pass the short limit on to later
    // tests.
    lw::testing::SetServiceStartTimeout(0);
    // A test that failed half-way leaves no service process behind.
    std::error_code ignored;
    // With an error_code the iterator does not throw when "run" cannot be opened, for instance
    // because the test started no service; it equals the end iterator and the loop has no rounds.
    for (auto& entry : std::filesystem::directory_iterator(root / "run", ignored)) {
      if (entry.path().extension() != ".lock") continue;
      std::ifstream in(entry.path());
      long pid = 0;
      // An empty or garbled file must not lead to a signal: kill takes 0 as the caller's own
      // process group and -1 as every process it may signal, and 1 is init. A failed extraction or
      // a number below 2 is therefore passed over.
      if (in >> pid && pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
    }
    // Null when SetUp failed, or when a test closed the handle itself and had not yet opened
    // another.
    if (manager != nullptr) CloseServiceHandle(manager);
  }

  // Creates the service and returns its handle, or null with the reason in GetLastError; callers
  // check for themselves. `dependencies` is a list that ends in an empty string: in "Tcpip\0" the
  // written zero ends the name and the literal's implicit zero ends the list. Null means no
  // dependencies. An empty `image` selects the built test service, and any other text goes to the
  // registry as given, quotes included.
  SC_HANDLE Install(const char* name = "TestService", const char* dependencies = "Tcpip\0",
                    const std::string& image = "") {
    std::string path = image.empty() ? lw::UnixToDosPath(LW_TEST_SERVICE_IMAGE) : image;
    return CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                          dependencies, nullptr, nullptr);
  }

  // The stream is a temporary that dies at the end of the statement, so the file is written out
  // and closed before the caller's next line, which may start the service.
  void SetMode(const std::string& mode) { std::ofstream(root / "mode") << mode << "\n"; }

  // Every "key=value" line the test service wrote; the last value per key.
  std::vector<std::string> FactLines() {
    std::vector<std::string> lines;
    // Until the service has written something there is no file. The stream then fails to open and
    // the result is empty, which checks such as Controls().empty() count on.
    std::ifstream in(root / "facts");
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  // Reads the file afresh at each call, so the map is a snapshot. For a fact that the service
  // writes late, WaitForFact has to come first.
  std::map<std::string, std::string> Facts() {
    std::map<std::string, std::string> facts;
    for (const std::string& line : FactLines()) {
      // Splits at the first '=' because values can hold more of them:
      // "environment=PATH=/usr/local/sbin:..." gives the key "environment" and keeps "PATH=..."
      // whole as its value.
      size_t eq = line.find('=');
      if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return facts;
  }

  // The controls the handler got, in order.
  std::vector<std::string> Controls() {
    std::vector<std::string> controls;
    for (const std::string& line : FactLines()) {
      // A search from the back that may start no later than position 0 is a test for the prefix. 8
      // is the length of "control=", so "control=200" yields "200". Facts() would keep just the
      // last of these lines, hence the separate walk.
      if (line.rfind("control=", 0) == 0) controls.push_back(line.substr(8));
    }
    return controls;
  }

  // Installs the test service and starts it; returns once it runs.
  void InstallRunning(SC_HANDLE* service) {
    *service = Install();
    // A fatal assertion needs a void function, so the handle goes out through the pointer. It also
    // leaves this helper alone and not the test, which is why callers that must not go on wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(*service, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceA(*service, 0, nullptr)) << GetLastError();
    WaitForState(*service, SERVICE_RUNNING);
  }

  // Waits, without a time limit that matters to the test, for the state.
  SERVICE_STATUS WaitForState(SC_HANDLE service, DWORD state) {
    SERVICE_STATUS s{};
    // 2000 rounds of 5 ms make at least ten seconds. When they run out, the failure is recorded
    // without ending the test, and the caller gets the last status read, whose state is then not
    // the one it asked for.
    for (int i = 0; i < 2000; ++i) {
      EXPECT_TRUE(QueryServiceStatus(service, &s));
      if (s.dwCurrentState == state) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "state " << s.dwCurrentState << " instead of " << state;
    return s;
  }

  // Waits until the test service has written the fact: its ServiceMain
  // runs, so the dispatcher has taken over SIGTERM.
  void WaitForFact(const std::string& key) {
    // Parses the whole facts file again each round, for the same ten seconds or so, and stops as
    // soon as the key is there. The key may come from an earlier run of the service, so a test
    // that starts it repeatedly has to delete the file in between.
    for (int i = 0; i < 2000 && Facts().count(key) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(Facts().count(key), 1u) << key;
  }

  // True while a process holds the service's liveness lock.
  bool LockHeld(const char* name = "testservice") {
    // No lock file counts as not held, which is what a test expects when the service was never
    // launched.
    int fd = open((root / (std::string("run/") + name + ".lock")).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Asks for a shared lock without waiting. EWOULDBLOCK means that another open of the file
    // holds it exclusively, so a service process is alive; other errors count as not held. If the
    // lock is granted, the close below gives it back. errno has to be read before that close,
    // which could change it.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
  }

  // Reads the process id from the lock file, or gives 0 if the file is missing, empty or no
  // number. The file can outlast a killed process, so a number here does not show that the process
  // lives; LockHeld answers that.
  pid_t ServicePid(const char* name = "testservice") {
    std::ifstream in(root / (std::string("run/") + name + ".lock"));
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  // Sends `signal` to the running test service's process, whose id it gives.
  void SignalService(int signal, pid_t* pid) {
    *pid = ServicePid();
    // With 0 from an unreadable lock file, the kill below would signal the test's own process
    // group.
    ASSERT_GT(*pid, 1);
    ASSERT_EQ(kill(*pid, signal), 0);
  }

  // Tries to open the key for reading; any failure counts as absence, not just a missing key.
  bool KeyExists(const std::string& path) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

  // Returns the stored bytes as they are, closing zeros included, so that a comparison covers the
  // length too. A missing key or value comes back as a text in angle brackets, which then shows up
  // in the failed comparison. Data of more than 512 bytes also reads as "<no value>", because the
  // query fails for want of room. Without the key, `type` stays untouched.
  std::string Value(const std::string& keyPath, const char* name, DWORD* type) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return "<no key>";
    }
    char data[512];
    DWORD size = sizeof data;
    LONG status = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<LPBYTE>(data), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return "<no value>";
    // Built from the size that the query returned, not up to the first zero: a REG_MULTI_SZ has
    // zeros between its strings.
    return std::string(data, size);
  }

  // TearDown closes this handle unless it is null, so a test that closes it early must set it to
  // null at once.
  SC_HANDLE manager = nullptr;
};

// The number's four bytes in memory order, to compare with the raw data of a REG_DWORD: on a
// little-endian machine Dword(0x10) is the bytes 10 00 00 00.
std::string Dword(DWORD value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

TEST_F(ServiceTest, CreateServiceWritesTheServiceKeyByteForByte) {
  SC_HANDLE service =
      CreateServiceA(manager, "TestService", "Test Display", SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     "Z:\\opt\\test\\image", nullptr, nullptr, "Tcpip\0", nullptr, nullptr);
  ASSERT_NE(service, nullptr) << GetLastError();
  const std::string key = std::string(kServicesKey) + "TestService";
  struct Expected {
    const char* name;
    DWORD type;
    std::string data;
  };
  // The strings carry explicit lengths because a std::string made from a bare literal ends at its
  // first zero. The image path is 17 characters and a zero, 18 bytes; the dependency list is five
  // letters, the zero that ends the name and the zero that ends the list, 7 bytes. ObjectName is
  // expected as LocalSystem though the call passed no account.
  const Expected expected[] = {
      {"Type", REG_DWORD, Dword(0x10)},
      {"Start", REG_DWORD, Dword(2)},
      {"ErrorControl", REG_DWORD, Dword(1)},
      {"ImagePath", REG_EXPAND_SZ, std::string("Z:\\opt\\test\\image\0", 18)},
      {"DisplayName", REG_SZ, std::string("Test Display\0", 13)},
      {"ObjectName", REG_SZ, std::string("LocalSystem\0", 12)},
      {"DependOnService", REG_MULTI_SZ, std::string("Tcpip\0\0", 7)},
  };
  for (const Expected& e : expected) {
    // Starts as a number that is no registry type, so a query that leaves it alone fails the check
    // below.
    DWORD type = 0xdeadbeef;
    EXPECT_EQ(Value(key, e.name, &type), e.data) << e.name;
    EXPECT_EQ(type, e.type) << e.name;
  }
  EXPECT_TRUE(CloseServiceHandle(service));
}

// The second create differs in case, "testservice" against "TestService", and must still meet the
// existing service. It also brings another image and no dependencies, so a refused call that wrote
// anyway would show in ImagePath.
TEST_F(ServiceTest, SecondCreateFailsAndLeavesTheFirstUntouched) {
  SC_HANDLE first = Install();
  ASSERT_NE(first, nullptr);
  // The marker makes the error check mean something: a call that fails without setting an error
  // leaves 0xdeadbeef behind instead of a fitting code from an earlier call. The tests below use
  // it the same way.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(Install("testservice", nullptr, "Z:\\elsewhere"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  DWORD type;
  // The extra zero is the string's terminator, which Value keeps.
  EXPECT_EQ(Value(std::string(kServicesKey) + "TestService", "ImagePath", &type),
            lw::UnixToDosPath(LW_TEST_SERVICE_IMAGE) + std::string(1, '\0'));
  CloseServiceHandle(first);
}

TEST_F(ServiceTest, AKeyWithoutTypeIsNoService) {
  HKEY key;
  // Creating the deep key also creates the missing TestService key above it, with no values at
  // all. That makes a key in the services database that describes no service; Install must later
  // fill it in and leave its subkey alone.
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE,
                          (std::string(kServicesKey) + "TestService\\Parameters").c_str(), &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenServiceA(manager, "TestService", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  SC_HANDLE service = Install();
  EXPECT_NE(service, nullptr) << GetLastError();
  EXPECT_TRUE(KeyExists(std::string(kServicesKey) + "TestService\\Parameters"));
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, CallsOnWrongHandlesAndNamesFail) {
  SC_HANDLE service = Install();
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS s;
  // Stands for a handle that was never opened. The other kind of mistake, a live handle of the
  // wrong kind, is covered by the rows that swap `manager` and `service`.
  SC_HANDLE bogus = reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(0x7ffc));
  // Each call is wrapped so that it yields a BOOL; the rows that create or open compare the
  // returned handle with null, and one loop can then expect FALSE throughout.
  struct Case {
    const char* what;
    std::function<BOOL()> call;
    DWORD error;
  };
  // The control rows also fix the order of the checks. The service was never started, yet 5, 0 and
  // 256 give ERROR_INVALID_PARAMETER, so the code is judged before the state; the valid code 4
  // gets as far as ERROR_SERVICE_NOT_ACTIVE.
  const Case cases[] = {
      {"open unknown", [&] { return OpenServiceA(manager, "Nope", SERVICE_ALL_ACCESS) != nullptr; },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"open on a service handle",
       [&] { return OpenServiceA(service, "TestService", SERVICE_ALL_ACCESS) != nullptr; },
       ERROR_INVALID_HANDLE},
      {"create on a bogus handle",
       [&] {
         return CreateServiceA(bogus, "X", "X", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "Z:\\x", nullptr,
                               nullptr, nullptr, nullptr, nullptr) != nullptr;
       },
       ERROR_INVALID_HANDLE},
      {"create one that exists", [&] { return Install() != nullptr; }, ERROR_SERVICE_EXISTS},
      {"create with a slash",
       [&] {
         return CreateServiceA(manager, "a/b", "a", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "Z:\\x", nullptr,
                               nullptr, nullptr, nullptr, nullptr) != nullptr;
       },
       ERROR_INVALID_NAME},
      {"query a manager handle", [&] { return QueryServiceStatus(manager, &s); },
       ERROR_INVALID_HANDLE},
      {"query a bogus handle", [&] { return QueryServiceStatus(bogus, &s); }, ERROR_INVALID_HANDLE},
      {"start a bogus handle", [&] { return StartServiceA(bogus, 0, nullptr); },
       ERROR_INVALID_HANDLE},
      {"delete a bogus handle", [&] { return DeleteService(bogus); }, ERROR_INVALID_HANDLE},
      {"close a bogus handle", [&] { return CloseServiceHandle(bogus); }, ERROR_INVALID_HANDLE},
      {"control with shutdown", [&] { return ControlService(service, 5, &s); },
       ERROR_INVALID_PARAMETER},
      {"control with 0", [&] { return ControlService(service, 0, &s); }, ERROR_INVALID_PARAMETER},
      {"control with 256", [&] { return ControlService(service, 256, &s); },
       ERROR_INVALID_PARAMETER},
      {"control a stopped service", [&] { return ControlService(service, 4, &s); },
       ERROR_SERVICE_NOT_ACTIVE},
  };
  for (const Case& c : cases) {
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_TRUE(CloseServiceHandle(service));
  SetLastError(0xdeadbeef);
  // The first close ended the handle, so the same value must now be refused like one that was
  // never opened.
  EXPECT_FALSE(CloseServiceHandle(service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The manager for creation needs write access to the machine root; merely
// connecting does not.
TEST_F(ServiceTest, CreationNeedsWriteAccessToTheRoot) {
  // Opens the root to other users for reading, so that write access is what the child lacks. With
  // 0700 it could not even enter the root, and the plain connect at the end would fail as well.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  // Giving up the user id cannot be undone, so a child process does it. Assertions that fail in
  // the child would not reach the parent's test result; the child reports by exit code instead,
  // with a number of its own for each step, 10 to 16, and 0 for success.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Permission bits do not hold root back, so a root run turns into an unprivileged user, while
    // an ordinary owner takes the write bit from its own directory.
    if (geteuid() == 0) {
      // The group ids go first: once the user id is given up, the process may no longer change
      // them.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    } else if (chmod(root.path().c_str(), 0555) != 0) {
      _exit(11);
    }
    SetLastError(0xdeadbeef);
    if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE) != nullptr) _exit(12);
    if (GetLastError() != ERROR_ACCESS_DENIED) _exit(13);
    SetLastError(0xdeadbeef);
    if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) != nullptr) _exit(14);
    if (GetLastError() != ERROR_ACCESS_DENIED) _exit(15);
    if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT) == nullptr) _exit(16);
    // Ends the child on the spot. Were it to return, it would run the rest of the test and the
    // fixture's TearDown a second time.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // If a signal ended the child, WEXITSTATUS would carry no meaning.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The mode belongs to the directory and not to the process, so the child's 0555 may still be in
  // force; this undoes it along with the 0755 above.
  chmod(root.path().c_str(), 0700);
}

// Each call needs its right on the handle, whatever the caller may do on
// the machine.
TEST_F(ServiceTest, CallsNeedTheirRightOnTheServiceHandle) {
  SC_HANDLE all = Install();
  ASSERT_NE(all, nullptr);
  ASSERT_TRUE(StartServiceA(all, 0, nullptr));
  WaitForState(all, SERVICE_RUNNING);
  // Two handles with one right each. The rows below use whichever handle lacks the right that the
  // call needs, so even interrogate is refused on the query handle and the status query on the
  // interrogate handle.
  SC_HANDLE query = OpenServiceA(manager, "TestService", SERVICE_QUERY_STATUS);
  SC_HANDLE control = OpenServiceA(manager, "TestService", SERVICE_INTERROGATE);
  ASSERT_NE(query, nullptr);
  ASSERT_NE(control, nullptr);
  SERVICE_STATUS s;
  struct Case {
    const char* what;
    std::function<BOOL()> call;
  };
  const Case cases[] = {
      {"stop", [&] { return ControlService(query, SERVICE_CONTROL_STOP, &s); }},
      {"pause", [&] { return ControlService(control, SERVICE_CONTROL_PAUSE, &s); }},
      {"user code", [&] { return ControlService(control, 200, &s); }},
      {"interrogate", [&] { return ControlService(query, SERVICE_CONTROL_INTERROGATE, &s); }},
      {"start", [&] { return StartServiceA(query, 0, nullptr); }},
      {"delete", [&] { return DeleteService(control); }},
      {"query", [&] { return QueryServiceStatus(control, &s); }},
  };
  for (const Case& c : cases) {
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.what;
  }
  EXPECT_TRUE(QueryServiceStatus(query, &s));
  EXPECT_TRUE(ControlService(control, SERVICE_CONTROL_INTERROGATE, &s));
  // "4" is the one permitted interrogate. Had a refused call got through to the handler, "1", "2",
  // "200" or a second "4" would stand here too.
  EXPECT_TRUE(Controls() == std::vector<std::string>{"4"});
  CloseServiceHandle(query);
  CloseServiceHandle(control);
  CloseServiceHandle(all);
}

// Someone who may not write the machine root may not control its services,
// nor reach their control sockets, nor read the private services database.
TEST_F(ServiceTest, OnlyTheMachinesOwnerControlsAService) {
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("to run a part of the test as another user"));
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  // Lets the other user enter the root, so that the refusals below come from the services and the
  // "run" folder and not from the root's own mode.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (m == nullptr) _exit(11);
    SetLastError(0xdeadbeef);
    if (OpenServiceA(m, "TestService", SERVICE_STOP) != nullptr) _exit(12);
    if (GetLastError() != ERROR_ACCESS_DENIED) _exit(13);
    SetLastError(0xdeadbeef);
    if (OpenServiceA(m, "TestService", SERVICE_QUERY_STATUS) != nullptr) _exit(14);
    if (GetLastError() != ERROR_ACCESS_DENIED) _exit(15);
    std::string socket = root.path() + "/run/testservice.sock";
    // The reason counts, not just the failure: EACCES shows that "run" itself keeps the user out,
    // whereas ENOENT would mean that the folder could be searched and the socket was merely
    // absent.
    if (access(socket.c_str(), F_OK) == 0 || errno != EACCES) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  chmod(root.path().c_str(), 0700);
  EXPECT_TRUE(Controls().empty());
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, AServiceNeverStartedIsStopped) {
  SC_HANDLE service = Install();
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS s;
  // Fills the struct with a pattern, so that a field the call does not write reads 0xeeeeeeee
  // instead of happening to be zero. Later status checks do the same.
  memset(&s, 0xee, sizeof s);
  ASSERT_TRUE(QueryServiceStatus(service, &s));
  EXPECT_EQ(s.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(s.dwControlsAccepted, 0u);
  // Tells a service that never ran from one that ran and stopped without error, which would read
  // 0.
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));
  EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(s.dwCheckPoint, 0u);
  EXPECT_EQ(s.dwWaitHint, 0u);
  CloseServiceHandle(service);
}

// The subkeys go two levels deep, because a registry key with subkeys cannot be removed by a plain
// delete of the key; the whole tree has to go, and the Services key above it has to stay.
TEST_F(ServiceTest, DeletingAStoppedServiceRemovesItsKeyAndSubkeys) {
  SC_HANDLE service = Install();
  ASSERT_NE(service, nullptr);
  HKEY key;
  ASSERT_EQ(
      RegCreateKeyA(HKEY_LOCAL_MACHINE,
                    (std::string(kServicesKey) + "TestService\\Parameters\\Deeper").c_str(), &key),
      ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_TRUE(DeleteService(service));
  EXPECT_FALSE(KeyExists(std::string(kServicesKey) + "TestService"));
  EXPECT_FALSE(KeyExists(std::string(kServicesKey) + "TestService\\Parameters"));
  EXPECT_TRUE(KeyExists("SYSTEM\\CurrentControlSet\\Services"));
  SetLastError(0xdeadbeef);
  // The handle outlives the service. A call on it must now find that the service is gone, instead
  // of failing as an invalid handle.
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenServiceA(manager, "TestService", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, StartRunsTheImageAsADaemonOnTheManagersRoot) {
  SC_HANDLE service = Install();
  ASSERT_NE(service, nullptr);
  LPCSTR args[] = {"alpha", "beta"};
  ASSERT_TRUE(StartServiceA(service, 2, args)) << GetLastError();
  SERVICE_STATUS s = WaitForState(service, SERVICE_RUNNING);
  // 7 is SERVICE_ACCEPT_STOP (1), PAUSE_CONTINUE (2) and SHUTDOWN (4) together.
  EXPECT_EQ(s.dwControlsAccepted, 7u);
  auto facts = Facts();
  char resolved[PATH_MAX];
  // The service reports its root with symbolic links resolved, so the expected path is resolved
  // too; a temporary folder behind a link would otherwise fail the comparison.
  ASSERT_NE(realpath(root.path().c_str(), resolved), nullptr);
  EXPECT_EQ(facts["root"], resolved);
  EXPECT_EQ(facts["main-name"], "TestService");
  // The service's name comes first in the arguments, followed by "alpha" and "beta".
  EXPECT_EQ(facts["main-argc"], "3");
  EXPECT_EQ(facts["main-on-dispatcher-thread"], "0");
  EXPECT_NE(facts["session"], std::to_string(getsid(0)));
  EXPECT_NE(facts["session"], facts["pid"]);  // no session leader: never a terminal
  EXPECT_EQ(facts["terminal"], "0");
  // The lock file must name the very process that wrote the facts, not some process in between
  // that launched it; signals sent through ServicePid depend on that.
  EXPECT_EQ(facts["pid"], std::to_string(ServicePid()));
  // The registration and status checks, from inside the service.
  EXPECT_EQ(facts["register-other"], "0 1060");
  // These facts pair a call's result with its error. States run from 1 to 7, so 0 and 8 lie just
  // outside and give 13, ERROR_INVALID_DATA; 6 is ERROR_INVALID_HANDLE for a handle that is not
  // the service's own.
  EXPECT_EQ(facts["status-state-0"], "0 13");
  EXPECT_EQ(facts["status-state-8"], "0 13");
  EXPECT_EQ(facts["status-other-handle"], "0 6");

  struct stat st;
  ASSERT_EQ(stat((root / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root / "run/testservice.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // On Linux, connecting to a Unix socket takes write permission on it, so 0600 inside a 0700
  // folder leaves the controls to the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SetLastError(0xdeadbeef);
  EXPECT_FALSE(StartServiceA(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  CloseServiceHandle(service);
}

// An ImagePath in double quotes names the file between them, blanks and
// all, in the drive form or the Unix form; that very file runs.
TEST_F(ServiceTest, StartRunsTheImageBetweenDoubleQuotes) {
  char resolved[PATH_MAX];
  // Resolved because /proc/<pid>/exe, read below, gives the path without symbolic links.
  ASSERT_NE(realpath(root.path().c_str(), resolved), nullptr);
  const std::string folder = std::string(resolved) + "/Program Files";
  std::filesystem::create_directories(folder);
  const std::string copy = folder + "/test service";
  std::filesystem::copy_file(LW_TEST_SERVICE_IMAGE, copy);
  const std::string dos = lw::UnixToDosPath(copy);
  ASSERT_EQ(dos.rfind("Z:\\", 0), 0u) << dos;
  const std::string images[] = {"\"" + dos + "\"", "\"" + copy + "\""};
  SetMode("normal");
  for (const std::string& image : images) {
    SC_HANDLE service = Install("TestService", "Tcpip\0", image);
    ASSERT_NE(service, nullptr) << image << " " << GetLastError();
    SetLastError(0xdeadbeef);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << image << " " << GetLastError();
    WaitForState(service, SERVICE_RUNNING);
    pid_t pid = ServicePid();
    ASSERT_GT(pid, 1) << image;
    std::error_code ec;
    // The kernel's own account of which file the process executes, so a start that picked another
    // file would show here.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string(),
              copy)
        << image;
    SERVICE_STATUS s;
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s))
        << image << " " << GetLastError();
    WaitForState(service, SERVICE_STOPPED);
    // A service can read as stopped while its process is still ending. Deleting it then might do
    // no more than mark it, and the next round's Install would meet the old key; the wait for the
    // lock rules that out.
    for (int i = 0; i < 2000 && LockHeld(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(LockHeld()) << image << ": the service process outlived its stop";
    ASSERT_TRUE(DeleteService(service)) << image << " " << GetLastError();
    CloseServiceHandle(service);
  }
}

// An ImagePath that is not one whole quoted path or one unquoted path
// without a blank could name more than one file; it is never started, and
// neither is a file planted where one reading of it would point (the part
// before a blank, or before an inner quote).
TEST_F(ServiceTest, AnImagePathOfAnyOtherQuotingIsNeverStarted) {
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(root.path().c_str(), resolved), nullptr);
  const std::string base = resolved;
  // The full path and the planted "Program" both exist and can run, so a start that fails does so
  // over the quoting and not for want of a file. The error says the same: ERROR_PATH_NOT_FOUND,
  // where a missing image gives ERROR_FILE_NOT_FOUND.
  std::filesystem::create_directories(base + "/Program Files");
  std::filesystem::copy_file(LW_TEST_SERVICE_IMAGE, base + "/Program Files/test service");
  std::filesystem::copy_file(LW_TEST_SERVICE_IMAGE, base + "/Program");
  const std::string whole = lw::UnixToDosPath(base + "/Program Files/test service");
  const std::string planted = lw::UnixToDosPath(base + "/Program");
  const std::string images[] = {
      whole,                                    // an unquoted blank
      base + "/Program Files/test service",     // the same in the Unix form
      "\"" + planted + "\" Files\\test service",  // quoted up to the blank only
      "\"" + planted + "\"\"",                   // a quote after the closing one
      "\"" + planted + "\"x\"",                  // a quote inside
      planted + "\"",                           // a quote at the end alone
      "\"\"",                                   // nothing between the quotes
  };
  SetMode("normal");
  for (const std::string& image : images) {
    SC_HANDLE service = Install("TestService", "Tcpip\0", image);
    ASSERT_NE(service, nullptr) << image << " " << GetLastError();
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(StartServiceA(service, 0, nullptr)) << image;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << image;
    EXPECT_FALSE(LockHeld()) << image;
    ASSERT_TRUE(DeleteService(service)) << image << " " << GetLastError();
    CloseServiceHandle(service);
  }
  // Checked once for all rounds, as nothing deletes the facts in between: an image that ran in one
  // of them would have left lines here.
  EXPECT_TRUE(FactLines().empty()) << "a test service image ran";
}

// The service gets the standard three on /dev/null, its connection to the
// manager and its lock, and nothing else of the process that started it,
// even descriptors left open across exec; the layer's own descriptors in the
// service are closed on exec.
TEST_F(ServiceTest, TheServiceInheritsOnlyWhatTheStartHandsOver) {
  // Opened without O_CLOEXEC, like the pipe below, so a plain fork and exec would hand these on,
  // and they would appear as further numbers in the "inherited" fact.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  int strayPipe[2];
  ASSERT_EQ(pipe(strayPipe), 0);
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  // Needed because the map gives an empty string for a missing key as well: without the wait, the
  // comparison of "inheritable" with "" would also pass before the service had written the line.
  ASSERT_NO_FATAL_FAILURE(WaitForFact("inheritable"));
  auto facts = Facts();
  // 0 to 2 are the standard three and 3 is the connection, the number that
  // LINEWARDEN_SCM_CONNECTION names in the next test; that leaves 4 for the lock.
  EXPECT_EQ(facts["inherited"], "0 1 2 3 4");
  EXPECT_EQ(facts["inheritable"], "");
  ASSERT_NE(facts["pid"], "");
  char link[64];
  char target[256] = "";
  snprintf(link, sizeof link, "/proc/%s/fd/0", facts["pid"].c_str());
  // readlink adds no terminating zero, so one byte of the buffer is held back for the one written
  // below.
  ssize_t n = readlink(link, target, sizeof target - 1);
  ASSERT_GT(n, 0);
  target[n] = '\0';
  EXPECT_STREQ(target, "/dev/null");
  close(stray);
  close(strayPipe[0]);
  close(strayPipe[1]);
  CloseServiceHandle(service);
}

// A service starts with the system's environment, not its starter's: a
// standard PATH, the machine root and its connection to the manager.
TEST_F(ServiceTest, TheServiceGetsACleanEnvironment) {
  const char* path = getenv("PATH");
  // Copied before the setenv below, which may overwrite or free the text that getenv pointed to.
  const std::string previousPath = path != nullptr ? path : "/usr/bin:/bin";
  ASSERT_EQ(setenv("LD_PRELOAD_TRAP", "/tmp/evil.so", 1), 0);
  ASSERT_EQ(setenv("PATH", "/home/someone/bin:/usr/bin", 1), 0);
  SC_HANDLE service = nullptr;
  // Not wrapped in ASSERT_NO_FATAL_FAILURE: if the start fails, the test process's environment is
  // still put back below, and the wait for the fact then ends the test.
  InstallRunning(&service);
  unsetenv("LD_PRELOAD_TRAP");
  setenv("PATH", previousPath.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(WaitForFact("environment"));
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(root.path().c_str(), resolved), nullptr);
  // Compares the complete environment in its order, so one more variable, such as LD_PRELOAD_TRAP,
  // fails the test just as a wrong value does.
  EXPECT_EQ(Facts()["environment"],
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin;"
            "LINEWARDEN_ROOT=" + std::string(resolved) + ";LINEWARDEN_SCM_CONNECTION=3");
  CloseServiceHandle(service);
}

// One step in a sequence of controls. The steps go to the same running service and build on each
// other, so `stateAfter` depends on the rows before; `error` counts only where `result` is FALSE.
struct ControlCase {
  DWORD control;
  BOOL result;
  DWORD error;
  DWORD stateAfter;
};

// Each control goes through the handler on the dispatcher's thread, and
// ControlService returns the status the handler left. The service holds
// its stopped report back until the test releases it, so that the stop's
// answer cannot already be the ServiceMain's stopped.
TEST_F(ServiceTest, ControlsReachTheHandlerAndReturnTheStatusAfterIt) {
  SetMode("hold-stop");
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  // Interrogate and the user-defined code 200 must leave the state as the step before set it. Stop
  // comes last because the service takes nothing after it; with its stopped report held back, the
  // answer is SERVICE_STOP_PENDING.
  const ControlCase cases[] = {
      {SERVICE_CONTROL_PAUSE, TRUE, 0, SERVICE_PAUSED},
      {SERVICE_CONTROL_INTERROGATE, TRUE, 0, SERVICE_PAUSED},
      {SERVICE_CONTROL_CONTINUE, TRUE, 0, SERVICE_RUNNING},
      {200, TRUE, 0, SERVICE_RUNNING},
      {SERVICE_CONTROL_STOP, TRUE, 0, SERVICE_STOP_PENDING},
  };
  for (const ControlCase& c : cases) {
    SERVICE_STATUS s;
    memset(&s, 0xee, sizeof s);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(ControlService(service, c.control, &s), c.result) << c.control;
    if (c.result) {
      // A successful call must leave the last error as it was, so the marker is still there.
      EXPECT_EQ(GetLastError(), 0xdeadbeefu) << c.control;
    } else {
      EXPECT_EQ(GetLastError(), c.error) << c.control;
    }
    EXPECT_EQ(s.dwCurrentState, c.stateAfter) << c.control;
  }
  std::vector<std::string> expected = {"2", "4", "3", "200", "1"};
  EXPECT_EQ(Controls(), expected);
  EXPECT_EQ(Facts()["handler-on-dispatcher-thread"], "1");

  // Creates an empty file and closes it at once; its mere existence lets the service go on to its
  // stopped report.
  std::ofstream(root / "release");
  SERVICE_STATUS s = WaitForState(service, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  // The dispatcher returns only after the service has stopped, so seeing SERVICE_STOPPED does not
  // yet mean that this fact has been written.
  WaitForFact("dispatcher");
  EXPECT_EQ(Facts()["dispatcher"], "1 0");
  EXPECT_EQ(Facts()["main-returns"], "1");
  memset(&s, 0xee, sizeof s);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &s));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // A service that ends in order removes its socket file; a killed one leaves it behind.
  EXPECT_EQ(access((root / "run/testservice.sock").c_str(), F_OK), -1);
  CloseServiceHandle(service);
}

// What the service does not accept, or cannot accept in its state, never
// reaches its handler; the status is filled in all the same.
TEST_F(ServiceTest, ControlsAreCheckedAgainstTheLastStatus) {
  struct Case {
    const char* mode;
    DWORD waitFor;
    DWORD control;
    DWORD error;
  };
  // Two refusals with two errors: a running service that did not declare pause and continue gives
  // ERROR_INVALID_SERVICE_CONTROL, while one still starting takes no control at all, not even
  // interrogate, and gives ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
  const Case cases[] = {
      {"stop-only", SERVICE_RUNNING, SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},
      {"stop-only", SERVICE_RUNNING, SERVICE_CONTROL_CONTINUE, ERROR_INVALID_SERVICE_CONTROL},
      {"pending", SERVICE_START_PENDING, SERVICE_CONTROL_INTERROGATE,
       ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {"pending", SERVICE_START_PENDING, SERVICE_CONTROL_STOP, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
  };
  SC_HANDLE service = Install();
  ASSERT_NE(service, nullptr);
  for (const Case& c : cases) {
    SetMode(c.mode);
    // Without this, the previous round's lines would satisfy WaitForFact at once, before the new
    // process had got that far.
    unlink((root / "facts").c_str());
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    WaitForState(service, c.waitFor);
    // The SIGTERM below must find the dispatcher in charge of it. Any earlier, the signal's
    // default action would end the process without a stopped report, and the exit code would not
    // be 0.
    WaitForFact("status-other-handle");
    SERVICE_STATUS s;
    memset(&s, 0xee, sizeof s);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ControlService(service, c.control, &s)) << c.mode << " " << c.control;
    EXPECT_EQ(GetLastError(), c.error) << c.mode << " " << c.control;
    EXPECT_EQ(s.dwCurrentState, c.waitFor) << c.mode << " " << c.control;
    EXPECT_TRUE(Controls().empty()) << c.mode << " " << c.control;
    // SIGTERM ends it: the shutdown control only where it is accepted.
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(SignalService(SIGTERM, &pid));
    SERVICE_STATUS after = WaitForState(service, SERVICE_STOPPED);
    EXPECT_EQ(after.dwWin32ExitCode, 0u);
  }
  CloseServiceHandle(service);
}

// Between its stopped report and the end of its process a service reads as
// it will once the process has gone: stopped, with the reported exit codes
// and no control accepted.
TEST_F(ServiceTest, AServiceThatReportedStoppedReadsStoppedWhileItsProcessEnds) {
  SetMode("linger");
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  SERVICE_STATUS s;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  ASSERT_NO_FATAL_FAILURE(WaitForFact("stopped-reported"));
  pid_t pid = ServicePid();
  ASSERT_GT(pid, 1);
  // The same checks run twice, first with the process alive and then after it was killed, since
  // the answer must not change when the process goes.
  for (bool ended : {false, true}) {
    if (ended) {
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      // Signal 0 delivers nothing and just asks whether the process exists. A killed process still
      // counts as existing until it has been reaped, hence the loop.
      for (int i = 0; i < 2000 && kill(pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      EXPECT_EQ(kill(pid, 0), 0);  // the process still lives
    }
    memset(&s, 0xee, sizeof s);
    ASSERT_TRUE(QueryServiceStatus(service, &s));
    EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << ended;
    EXPECT_EQ(s.dwControlsAccepted, 0u) << ended;
    // The service's own report has to win: a process killed without one reads
    // ERROR_PROCESS_ABORTED, as AKilledServiceIsStoppedAndStartsAgain shows.
    EXPECT_EQ(s.dwWin32ExitCode, 1234u) << ended;
    EXPECT_EQ(s.dwServiceSpecificExitCode, 0u) << ended;
    EXPECT_EQ(s.dwCheckPoint, 0u) << ended;
    EXPECT_EQ(s.dwWaitHint, 0u) << ended;
  }
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, SigtermDeliversShutdownThenTheProcessEnds) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(SignalService(SIGTERM, &pid));
  SERVICE_STATUS s = WaitForState(service, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  // 5 is SERVICE_CONTROL_SHUTDOWN, which ControlService refuses to send; here the signal brings it
  // about.
  EXPECT_EQ(Controls(), std::vector<std::string>{"5"});
  // Stopped means the liveness lock is free: the process has ended, and
  // without returning from its dispatcher.
  EXPECT_EQ(Facts().count("dispatcher"), 0u);
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, AKilledServiceIsStoppedAndStartsAgain) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(SignalService(SIGKILL, &pid));
  SERVICE_STATUS s = WaitForState(service, SERVICE_STOPPED);
  // The process had no chance to report, so this exit code is supplied for it from the outside.
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  EXPECT_EQ(s.dwControlsAccepted, 0u);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  // The stale socket and lock file of the killed process block nothing.
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  WaitForState(service, SERVICE_RUNNING);
  EXPECT_NE(ServicePid(), pid);
  SERVICE_STATUS after;
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &after));
  EXPECT_EQ(after.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  CloseServiceHandle(service);
}

// Each end of a service process without its stopped report goes to one
// taker alone, whoever notices it: of several takers at once, one gets it;
// an end that a start noticed, before it wrote over the status, waits for
// the next take, before a later end that the take noticed itself.
TEST_F(ServiceTest, EachFailureIsTakenOnceWhoeverNoticesIt) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  pid_t first = 0;
  ASSERT_NO_FATAL_FAILURE(SignalService(SIGKILL, &first));
  WaitForState(service, SERVICE_STOPPED);
  // One result list per thread, made before the threads start: each thread writes to its own
  // element without a lock, and the references stay valid because the outer vector does not grow.
  std::vector<std::vector<DWORD>> taken(4);
  std::vector<std::thread> takers;
  for (std::vector<DWORD>& pids : taken) {
    takers.emplace_back([this, &pids] {
      SC_HANDLE own = OpenServiceA(manager, "TestService", SERVICE_QUERY_STATUS);
      EXPECT_EQ(lw::scm::TakeServiceFailures(own, &pids), static_cast<DWORD>(ERROR_SUCCESS));
      CloseServiceHandle(own);
    });
  }
  // Joined before the lists are read; only then are the threads' writes complete and visible here.
  for (std::thread& t : takers) t.join();
  std::vector<DWORD> all;
  for (const std::vector<DWORD>& pids : taken) all.insert(all.end(), pids.begin(), pids.end());
  // It does not matter which thread got the failure. Together the lists must hold the one process
  // id once: a double take would give two entries, a lost one none.
  EXPECT_EQ(all, std::vector<DWORD>{static_cast<DWORD>(first)});

  pid_t ends[2] = {0, 0};
  // Nothing is taken between the rounds. The second start therefore writes over the status that
  // showed the first end, and that end has to be kept elsewhere for the take below.
  for (pid_t& pid : ends) {
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    WaitForState(service, SERVICE_RUNNING);
    ASSERT_NO_FATAL_FAILURE(SignalService(SIGKILL, &pid));
    WaitForState(service, SERVICE_STOPPED);
  }
  std::vector<DWORD> pids;
  EXPECT_EQ(lw::scm::TakeServiceFailures(service, &pids), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(pids, (std::vector<DWORD>{static_cast<DWORD>(ends[0]), static_cast<DWORD>(ends[1])}));
  // `pids` still holds two ids at this point, so the empty list afterwards shows both that nothing
  // was left to take and that the call replaces the old contents.
  EXPECT_EQ(lw::scm::TakeServiceFailures(service, &pids), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(pids.empty());
  SERVICE_STATUS s{};
  EXPECT_TRUE(QueryServiceStatus(service, &s));
  // Taking the failures does not alter the status, which still tells how the last process ended.
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));

  // The right to read the configuration is not enough; the takers above managed with
  // SERVICE_QUERY_STATUS alone.
  SC_HANDLE configOnly = OpenServiceA(manager, "TestService", SERVICE_QUERY_CONFIG);
  EXPECT_EQ(lw::scm::TakeServiceFailures(configOnly, &pids), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(configOnly);
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, ARunningServiceDeletedGoesOnUntilItStops) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  // While the process runs, a delete succeeds but just marks the service: the key stays, controls
  // still work, and a second delete is told of the mark.
  ASSERT_TRUE(DeleteService(service));
  EXPECT_TRUE(KeyExists(std::string(kServicesKey) + "TestService"));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  SERVICE_STATUS s;
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &s));
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s));
  WaitForState(service, SERVICE_STOPPED);
  SC_HANDLE again = nullptr;
  // The key goes some time after the stopped report, so the name is opened again until that fails.
  // Each handle that still opens is closed before the next try.
  for (int i = 0; i < 2000; ++i) {
    again = OpenServiceA(manager, "TestService", SERVICE_ALL_ACCESS);
    if (again == nullptr) break;
    CloseServiceHandle(again);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(again, nullptr);
  // This error stems from the failed open that ended the loop, so no other Win32 call may come
  // between the two.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(KeyExists(std::string(kServicesKey) + "TestService"));
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, ADeletedServiceWhoseProcessWasKilledIsGone) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  ASSERT_TRUE(DeleteService(service));
  kill(ServicePid(), SIGKILL);
  // The killed process can do nothing about its own marked key, so whoever notices the end has to
  // remove it. That is why the open below must fail at the first try, without a loop as in the
  // test before.
  WaitForState(service, SERVICE_STOPPED);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenServiceA(manager, "TestService", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(KeyExists(std::string(kServicesKey) + "TestService"));
  // The name is free again.
  SC_HANDLE fresh = Install();
  EXPECT_NE(fresh, nullptr) << GetLastError();
  CloseServiceHandle(fresh);
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, StartFailuresGiveTheWin32Error) {
  struct Case {
    const char* what;
    const char* mode;
    std::string image;
    const char* dependencies;
    DWORD error;
    DWORD startTimeoutMs;  // 0: the manager's own
  };
  // The errors tell the causes apart: a file missing on Z: gives ERROR_FILE_NOT_FOUND, while
  // another drive or a missing closing quote gives ERROR_PATH_NOT_FOUND. OtherService is never
  // installed here, so the last row fails over its dependency. Only the first row waits for its
  // limit, and 300 ms keeps that short.
  const Case cases[] = {
      {"no dispatcher in time", "no-dispatch", "", "Tcpip\0", ERROR_SERVICE_REQUEST_TIMEOUT, 300},
      {"ends before connecting", "exit", "", "Tcpip\0", ERROR_PROCESS_ABORTED, 0},
      {"no image", "normal", "Z:\\no\\such\\image", "Tcpip\0", ERROR_FILE_NOT_FOUND, 0},
      {"another drive", "normal", "C:\\image.exe", "Tcpip\0", ERROR_PATH_NOT_FOUND, 0},
      {"another drive in quotes", "normal", "\"C:\\Program Files\\image.exe\"", "Tcpip\0",
       ERROR_PATH_NOT_FOUND, 0},
      {"no closing quote", "normal", "\"Z:\\no\\end", "Tcpip\0", ERROR_PATH_NOT_FOUND, 0},
      {"a dependency that does not run", "normal", "", "Tcpip\0OtherService\0",
       ERROR_SERVICE_DEPENDENCY_FAIL, 0},
  };
  for (const Case& c : cases) {
    // Set in each round, so that the first row's 300 ms do not carry over to the rest.
    lw::testing::SetServiceStartTimeout(c.startTimeoutMs);
    SetMode(c.mode);
    SC_HANDLE service = Install("TestService", c.dependencies, c.image);
    ASSERT_NE(service, nullptr) << c.what << " " << GetLastError();
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(StartServiceA(service, 0, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    // Asked once, without waiting: when StartServiceA returns its failure, the process that it
    // launched must already be gone.
    EXPECT_FALSE(LockHeld()) << c.what << ": a process outlives the failed start";
    SERVICE_STATUS s = WaitForState(service, SERVICE_STOPPED);
    EXPECT_NE(s.dwWin32ExitCode, 0u) << c.what;
    // The rounds share one service name, so the next Install would otherwise fail with
    // ERROR_SERVICE_EXISTS.
    ASSERT_TRUE(DeleteService(service)) << c.what << " " << GetLastError();
    CloseServiceHandle(service);
  }
}

TEST_F(ServiceTest, ADependencyThatRunsIsSatisfied) {
  SC_HANDLE other = Install("OtherService", "Tcpip\0");
  // Both services run the same image under different names. Tcpip is installed by no test here and
  // yet does not stand in the way, whereas OtherService has to be running.
  SC_HANDLE service = Install("TestService", "Tcpip\0OtherService\0");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(service, nullptr);
  // The dependency is started by hand and first: the test above shows that a start with
  // OtherService not running fails.
  ASSERT_TRUE(StartServiceA(other, 0, nullptr)) << GetLastError();
  WaitForState(other, SERVICE_RUNNING);
  EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  WaitForState(service, SERVICE_RUNNING);
  CloseServiceHandle(service);
  CloseServiceHandle(other);
}

// A client of the control socket that connects and says nothing.
int SilentClient(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf ends the text with a zero and cuts a path that is too long for sun_path, in which
  // case the connect below would not find the socket.
  snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  // -1 stands for either failure: a failed socket call skips this branch and its own -1 is
  // returned. A descriptor of 0 or more belongs to the caller, who closes it.
  if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True while the service keeps the silent client's connection open.
bool StillConnected(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  // With a timeout of 0, poll returns at once: 0 if nothing has happened, 1 if data or a hang-up
  // is waiting. True thus also means that the service has sent nothing.
  return poll(&p, 1, 0) == 0;
}

// Clients that connect and send nothing hold only their own connections: a
// query, a control and the shutdown are all served while they wait.
TEST_F(ServiceTest, SilentClientsHoldUpNoControl) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  int silent[3];
  for (int& fd : silent) {
    fd = SilentClient(root / "run/testservice.sock");
    ASSERT_GE(fd, 0) << strerror(errno);
  }
  SERVICE_STATUS s;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &s)) << GetLastError();
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_PAUSE, &s)) << GetLastError();
  ASSERT_TRUE(QueryServiceStatus(service, &s));
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_PAUSED));
  // The clients must still be connected after the controls were answered. Had the service dropped
  // them first, the controls might simply have waited for their turn.
  for (int fd : silent) EXPECT_TRUE(StillConnected(fd)) << "served only after a silent client";
  EXPECT_EQ(Controls(), (std::vector<std::string>{"4", "2"}));

  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(SignalService(SIGTERM, &pid));
  WaitForState(service, SERVICE_STOPPED);
  EXPECT_EQ(Controls(), (std::vector<std::string>{"4", "2", "5"}));
  EXPECT_TRUE(lwtest::WaitFor([&] { return kill(pid, 0) != 0; }, 3))
      << "the process outlived its shutdown";
  for (int fd : silent) {
    // The connection ended with the process, long before the five seconds
    // that the service gives a client for its request.
    EXPECT_FALSE(StillConnected(fd));
    close(fd);
  }
  CloseServiceHandle(service);
}

// The manager's 7036 events in the System log, one for each state that
// ends a change, in the order of the changes.
TEST_F(ServiceTest, EachStateChangeWritesEvent7036ToTheSystemLog) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  SERVICE_STATUS s;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_PAUSE, &s));
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_PAUSE, &s));  // no change, no event
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_CONTINUE, &s));
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &s));
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s));
  WaitForState(service, SERVICE_STOPPED);
  // By the time the dispatcher has returned, the service is past its stopped report, so the log is
  // not read while the service is still at work on its last change.
  WaitForFact("dispatcher");

  std::vector<lw::eventlog::EventRecord> events;
  ASSERT_EQ(lw::eventlog::ReadEvents(0, "", &events), static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<std::string> texts;
  for (const auto& e : events) {
    EXPECT_EQ(e.log, "System");
    EXPECT_EQ(e.source, "Service Control Manager");
    EXPECT_EQ(e.type, EVENTLOG_INFORMATION_TYPE);
    // The low 16 bits, 0x1B7C, are 7036; the leading 4 sets the severity bits to informational.
    EXPECT_EQ(e.eventId, 0x40001B7Cu);
    ASSERT_EQ(e.strings.size(), 1u);
    texts.push_back(e.strings[0]);
  }
  // Five controls and one start make four events: the second pause and the interrogate change no
  // state and add none.
  const std::vector<std::string> expected = {
      "The TestService service entered the running state.",
      "The TestService service entered the paused state.",
      "The TestService service entered the running state.",
      "The TestService service entered the stopped state.",
  };
  EXPECT_EQ(texts, expected);
  DWORD type = 0;
  const std::string source =
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Service Control Manager";
  // 7 is error (1), warning (2) and information (4) together.
  EXPECT_EQ(Value(source, "TypesSupported", &type), Dword(7));
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  CloseServiceHandle(service);
}

// A full disk takes nothing from the status: every report is taken and
// answered from the running service, the last one (stopped) is still
// recorded for after the process, and a stop ends the process.
TEST_F(ServiceTest, AFullDiskNeitherWedgesNorFalsifiesTheStatus) {
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("to mount a tmpfs"));
  // 2 << 20 bytes are 2 MiB, small enough to fill quickly yet enough for the registry and the
  // service's files.
  lwtest::SmallTmpfs disk(2 << 20);
  ASSERT_TRUE(disk.ok()) << disk.why();
  // The calls that follow find their machine root through this variable, while the fixture's
  // `root` still names the old one. The test therefore opens its own manager and reads the lock
  // file itself instead of calling Install and ServicePid.
  ASSERT_EQ(setenv("LINEWARDEN_ROOT", disk.path().c_str(), 1), 0);
  SC_HANDLE full = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(full, nullptr) << GetLastError();
  std::string image = lw::UnixToDosPath(LW_TEST_SERVICE_IMAGE);
  SC_HANDLE service = CreateServiceA(full, "TestService", "TestService", SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                     "Tcpip\0", nullptr, nullptr);
  ASSERT_NE(service, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  WaitForState(service, SERVICE_RUNNING);
  const std::string lock = disk.path() + "/run/testservice.lock";
  long pid = 0;
  std::ifstream(lock) >> pid;
  ASSERT_GT(pid, 1);
  // Filled only once the service runs, because the start itself has to write to the root.
  ASSERT_TRUE(disk.Fill());

  struct Step {
    DWORD control;
    DWORD after;
  };
  const Step steps[] = {
      {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED},
      {SERVICE_CONTROL_INTERROGATE, SERVICE_PAUSED},
      {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING},
      {SERVICE_CONTROL_INTERROGATE, SERVICE_RUNNING},
  };
  for (const Step& step : steps) {
    SERVICE_STATUS s;
    ASSERT_TRUE(ControlService(service, step.control, &s)) << step.control << " " << GetLastError();
    EXPECT_EQ(s.dwCurrentState, step.after) << step.control;
    // Asked a second time by another route: the control's answer comes from the handler's report,
    // and a plain query must agree with it although nothing new fits on the disk.
    ASSERT_TRUE(QueryServiceStatus(service, &s));
    EXPECT_EQ(s.dwCurrentState, step.after) << step.control;
    EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0) << step.control;
  }
  SERVICE_STATUS s;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  EXPECT_TRUE(lwtest::WaitFor([&] { return kill(static_cast<pid_t>(pid), 0) != 0; }, 5))
      << "the service process lives on after its stop";
  ASSERT_TRUE(QueryServiceStatus(service, &s));
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // Were the report lost, the ended process would read as one that died without reporting, with
  // ERROR_PROCESS_ABORTED.
  EXPECT_EQ(s.dwWin32ExitCode, 0u) << "the stopped report was lost to the full disk";
  // TearDown searches the fixture's own root and would not find this process, so it is ended here
  // if it still lives.
  if (kill(static_cast<pid_t>(pid), 0) == 0) kill(static_cast<pid_t>(pid), SIGKILL);
  CloseServiceHandle(service);
  CloseServiceHandle(full);
  setenv("LINEWARDEN_ROOT", root.path().c_str(), 1);
}

// A machine root deleted under a running service and installed anew: the
// orphan stops on its own, and neither marks the new instance stopped, nor
// takes its control socket, nor writes to its log.
TEST_F(ServiceTest, AServiceWhoseRootWasDeletedStopsAndLeavesTheNewRootAlone) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  pid_t orphan = ServicePid();
  ASSERT_GT(orphan, 1);
  // The root goes at once, while the service may still be writing the
  // event of its start.
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  // If an assertion fails before the manager is opened again, TearDown must not close the old
  // handle a second time.
  manager = nullptr;
  std::filesystem::remove_all(root.path());
  // The new root has the same path as the old one, so a path that the orphan still uses now leads
  // into the new installation; that is the danger the checks below look for.
  ASSERT_TRUE(std::filesystem::create_directory(root.path()));
  chmod(root.path().c_str(), 0700);

  manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr) << GetLastError();
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  pid_t fresh = ServicePid();
  EXPECT_NE(fresh, orphan);
  // Waits for the orphan's end before looking at the new instance, so that whatever it does on its
  // way out has already been done.
  EXPECT_TRUE(lwtest::WaitFor([&] { return kill(orphan, 0) != 0; }, 5)) << "the orphan lives on";
  if (kill(orphan, 0) == 0) kill(orphan, SIGKILL);

  SERVICE_STATUS s;
  // An end recorded by path would have landed in the new root and would show here as a stopped
  // service, though its process runs.
  ASSERT_TRUE(QueryServiceStatus(service, &s));
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // Goes through the socket file, so it fails if the orphan removed or replaced that file as it
  // ended.
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &s)) << GetLastError();
  std::vector<lw::eventlog::EventRecord> events;
  ASSERT_EQ(lw::eventlog::ReadEvents(0, "", &events), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(events.size(), 1u) << "an event of the orphan in the new log: "
                               << (events.empty() ? "" : events.back().strings[0]);
  EXPECT_EQ(events[0].strings, std::vector<std::string>{
                                   "The TestService service entered the running state."});
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s));
  WaitForState(service, SERVICE_STOPPED);
  CloseServiceHandle(service);
}

TEST(ServiceDispatcherTest, AProcessNotStartedAsAServiceCannotConnect) {
  // An array and not a literal, because the table's name field is a pointer to writable
  // characters.
  char name[] = "TestService";
  // The entry of two nulls ends the table. The main function can be empty, as the dispatcher must
  // fail before it calls one.
  SERVICE_TABLE_ENTRYA table[] = {{name, [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(RegisterServiceCtrlHandlerA("TestService", [](DWORD) {}), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_RUNNING;
  SetLastError(0xdeadbeef);
  // The registration above gave no handle, so this number belongs to none. Type and state are
  // valid, so the refusal is down to the handle; a bad state would give ERROR_INVALID_DATA, the 13
  // in the service's facts.
  EXPECT_FALSE(SetServiceStatus(0x4c570010, &s));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
