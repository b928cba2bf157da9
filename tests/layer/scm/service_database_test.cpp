// The services database: services made, opened, queried, refused and
// deleted as the manager keeps them in the registry.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "layer/scm/service_test.h"
#include "platform/posix/layer.h"
#include "platform/win32.h"
#include "support/skip.h"
#include "support/wait_for.h"

namespace {

using lwtest::Dword;
using lwtest::Outcome;
using lwtest::kServicesKey;

// Runs the Win32 service calls against the machine root that the fixture sets up, and checks their
// results against the registry keys under kServicesKey. Tests mostly make TestService through
// Install or InstallRunning, act on it through `manager` or a service handle, then read back with
// Value, KeyExists or QueryServiceStatus. The last error is set to 0xdeadbeef before a call
// expected to fail, so an old error can't pass for the new one. Tests that need another user's
// view fork a child, which reports through its exit code. Handles and root modes that a test
// changes are put back at its end.
class ServiceDatabaseTest : public lwtest::ServiceTest {};

TEST_F(ServiceDatabaseTest, CreateServiceWritesTheServiceKeyByteForByte) {
  // The literal "Tcpip\0" ends in two NULs, its own and the compiler's, which is how a list of one
  // dependency must end. The account argument is null, and the table below expects LocalSystem for
  // it.
  SC_HANDLE service =
      CreateServiceA(manager, "TestService", "Test Display", SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     "Z:\\opt\\test\\image", nullptr, nullptr, "Tcpip\0", nullptr, nullptr);
  ASSERT_NE(service, nullptr) << GetLastError();
  const std::string key = std::string(kServicesKey) + "TestService";
  struct Expected {
    const char* name;
    DWORD type;
    // The raw bytes of the value, terminators included.
    std::string data;
  };
  // The strings are built with a length because a plain conversion would stop at the first NUL.
  // Each length counts the terminator: the image path has 17 characters and one NUL, so 18; the
  // dependency list has 5 characters, the NUL that ends the entry and the NUL that ends the list,
  // so 7.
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
    // Starts at a value that is no registry type, so a type that was never written shows up in the
    // comparison.
    DWORD type = 0xdeadbeef;
    EXPECT_EQ(Value(key, e.name, &type), e.data) << e.name;
    EXPECT_EQ(type, e.type) << e.name;
  }
  EXPECT_TRUE(CloseServiceHandle(service));
}

TEST_F(ServiceDatabaseTest, SecondCreateFailsAndLeavesTheFirstUntouched) {
  SC_HANDLE first = Install();
  ASSERT_NE(first, nullptr);
  SetLastError(0xdeadbeef);
  // The name differs from the first only in case and must still collide. The other image path
  // would show in the check below if the refused call had written anything.
  EXPECT_EQ(Install("testservice", nullptr, "Z:\\elsewhere"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  DWORD type;
  // The stored value keeps its terminating NUL, so one is added to the expected path.
  EXPECT_EQ(Value(std::string(kServicesKey) + "TestService", "ImagePath", &type),
            lw::UnixToDosPath(LW_TEST_SERVICE_IMAGE) + std::string(1, '\0'));
  CloseServiceHandle(first);
}

TEST_F(ServiceDatabaseTest, AKeyWithoutTypeIsNoService) {
  HKEY key;
  // RegCreateKeyA makes the missing parents too, so TestService now exists as a bare key with a
  // subkey but no values of its own.
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE,
                          (std::string(kServicesKey) + "TestService\\Parameters").c_str(), &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenServiceA(manager, "TestService", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // Creation must take over the bare key instead of reporting a duplicate, and must leave the
  // subkey alone.
  SC_HANDLE service = Install();
  EXPECT_NE(service, nullptr) << GetLastError();
  EXPECT_TRUE(KeyExists(std::string(kServicesKey) + "TestService\\Parameters"));
  CloseServiceHandle(service);
}

TEST_F(ServiceDatabaseTest, CallsOnWrongHandlesAndNamesFail) {
  SC_HANDLE service = Install();
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS s;
  // A number that no call here returned as a handle.
  SC_HANDLE bogus = reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(0x7ffc));
  struct Case {
    const char* what;
    // Calls that return a handle are compared with nullptr, so one EXPECT_FALSE serves for every
    // row.
    std::function<BOOL()> call;
    DWORD error;
  };
  // The service is never started here, so the order of the checks shows: control codes 5, 0 and
  // 256 give ERROR_INVALID_PARAMETER although the service is stopped, while the valid code 4 gets
  // as far as ERROR_SERVICE_NOT_ACTIVE.
  const Case cases[] = {
      {"open unknown", [&] { return OpenServiceA(manager, "Nope", SERVICE_ALL_ACCESS) != nullptr; },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"open on a service handle",
       [&] { return OpenServiceA(service, "TestService", SERVICE_ALL_ACCESS) != nullptr; },
       ERROR_INVALID_HANDLE},
      {"create on a bogus handle",
       [&] {
         // The other arguments are valid, so only the handle can be the cause of the error.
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
  // The first close ended the handle, so a second one must be refused like a bogus handle.
  EXPECT_FALSE(CloseServiceHandle(service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The manager for creation needs write access to the machine root; merely
// connecting does not.
TEST_F(ServiceDatabaseTest, CreationNeedsWriteAccessToTheRoot) {
  // Others may now enter and read the root but not write it, so the child's refusals come from the
  // missing write access alone.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  // Giving up the user ID can't be undone, so it happens in a child. The child leaves by _exit,
  // which skips the exit handlers and the fixture's cleanup that belong to the parent.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Mode bits don't hold root back, so root becomes an unprivileged user. Any other user owns
    // the folder and takes away its own write permission instead.
    if (geteuid() == 0) {
      // The group goes first, because after the user change the process may no longer change its
      // group.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    } else if (chmod(root.path().c_str(), 0555) != 0) {
      _exit(11);
    }
    SetLastError(0xdeadbeef);
    // Each step has its own exit code, so a failure in the parent's check names the step: 12 means
    // the manager was opened for creation, 13 that the refusal had the wrong error.
    if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE) != nullptr) _exit(12);
    if (GetLastError() != ERROR_ACCESS_DENIED) _exit(13);
    SetLastError(0xdeadbeef);
    if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) != nullptr) _exit(14);
    if (GetLastError() != ERROR_ACCESS_DENIED) _exit(15);
    if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT) == nullptr) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The mode lives on the folder, not in the child, so a 0555 set there would still be in force
  // here.
  chmod(root.path().c_str(), 0700);
}

// Each call needs its right on the handle, whatever the caller may do on
// the machine.
TEST_F(ServiceDatabaseTest, CallsNeedTheirRightOnTheServiceHandle) {
  SC_HANDLE all = Install();
  ASSERT_NE(all, nullptr);
  ASSERT_TRUE(StartServiceA(all, 0, nullptr));
  WaitForState(all, SERVICE_RUNNING);
  // Each of these two handles has exactly the right the other lacks, so neither can do the other's
  // work.
  SC_HANDLE query = OpenServiceA(manager, "TestService", SERVICE_QUERY_STATUS);
  SC_HANDLE control = OpenServiceA(manager, "TestService", SERVICE_INTERROGATE);
  ASSERT_NE(query, nullptr);
  ASSERT_NE(control, nullptr);
  SERVICE_STATUS s;
  struct Case {
    const char* what;
    std::function<BOOL()> call;
  };
  // The service is running and the codes are valid, which leaves the missing right as the reason
  // for each refusal.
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
  // The service saw one control, the permitted interrogate with code 4, so the refused ones never
  // reached it.
  EXPECT_TRUE(Controls() == std::vector<std::string>{"4"});
  CloseServiceHandle(query);
  CloseServiceHandle(control);
  CloseServiceHandle(all);
}

// Someone who may not write the machine root may not control its services,
// nor reach their control sockets, nor read the private services database.
TEST_F(ServiceDatabaseTest, OnlyTheMachinesOwnerControlsAService) {
  // Only root can switch to another user in the child.
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("to run a part of the test as another user"));
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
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
    // Even a right that changes nothing is refused to this user, though connecting to the manager
    // worked.
    if (OpenServiceA(m, "TestService", SERVICE_QUERY_STATUS) != nullptr) _exit(14);
    if (GetLastError() != ERROR_ACCESS_DENIED) _exit(15);
    std::string socket = root.path() + "/run/testservice.sock";
    // EACCES shows that the way to the socket is barred. ENOENT would mean the folder could be
    // searched and the name was just not there, which proves nothing about access.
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

TEST_F(ServiceDatabaseTest, AServiceNeverStartedIsStopped) {
  SC_HANDLE service = Install();
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS s;
  // Filled with non-zero bytes, so the fields expected to be 0 pass only if the query wrote them.
  memset(&s, 0xee, sizeof s);
  ASSERT_TRUE(QueryServiceStatus(service, &s));
  EXPECT_EQ(s.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(s.dwControlsAccepted, 0u);
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));
  EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(s.dwCheckPoint, 0u);
  EXPECT_EQ(s.dwWaitHint, 0u);
  CloseServiceHandle(service);
}

TEST_F(ServiceDatabaseTest, DeletingAStoppedServiceRemovesItsKeyAndSubkeys) {
  SC_HANDLE service = Install();
  ASSERT_NE(service, nullptr);
  HKEY key;
  // Two levels below the service key, so the deletion has to go down the whole tree.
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
  // The handle is still open, so the error is about the vanished service and not about the handle.
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenServiceA(manager, "TestService", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  CloseServiceHandle(service);
}
TEST_F(ServiceDatabaseTest, ARunningServiceDeletedGoesOnUntilItStops) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  ASSERT_TRUE(DeleteService(service));
  // Deleting a running service only marks it: the key stays, a second delete reports the mark, and
  // the handle still controls the service.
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
  // The key may go a little after the stopped state shows, so the open is retried until it fails.
  // A handle from a successful try is closed at once.
  lwtest::WaitFor([&] {
    again = OpenServiceA(manager, "TestService", SERVICE_ALL_ACCESS);
    if (again == nullptr) return true;
    CloseServiceHandle(again);
    return false;
  });
  EXPECT_EQ(again, nullptr);
  // This is the error left by the last, failing open of the loop above.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(KeyExists(std::string(kServicesKey) + "TestService"));
  CloseServiceHandle(service);
}

TEST_F(ServiceDatabaseTest, ADeletedServiceWhoseProcessWasKilledIsGone) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  ASSERT_TRUE(DeleteService(service));
  // SIGKILL gives the process no chance to report its stop or clean up after itself.
  kill(ServicePid(), SIGKILL);
  WaitForState(service, SERVICE_STOPPED);
  SetLastError(0xdeadbeef);
  // There is no retry here, unlike after an orderly stop: once the stopped state has been seen,
  // the very next open must fail.
  EXPECT_EQ(OpenServiceA(manager, "TestService", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(KeyExists(std::string(kServicesKey) + "TestService"));
  // The name is free again.
  SC_HANDLE fresh = Install();
  // This works while the handle to the deleted service is still open, so an old handle doesn't
  // hold the name.
  EXPECT_NE(fresh, nullptr) << GetLastError();
  CloseServiceHandle(fresh);
  CloseServiceHandle(service);
}

}  // namespace
