// StartServiceA's side of a start: the image run as a daemon on the
// manager's root, with only what the start hands over, or the Win32 error
// of what kept it from starting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "layer/scm/service_test.h"
#include "platform/posix/layer.h"
#include "platform/posix/testing.h"
#include "platform/win32.h"
#include "support/wait_for.h"

namespace {

using lwtest::Dword;
using lwtest::Outcome;
using lwtest::kServicesKey;

class ServiceLauncherTest : public lwtest::ServiceTest {};

TEST_F(ServiceLauncherTest, StartRunsTheImageAsADaemonOnTheManagersRoot) {
  SC_HANDLE service = Install();
  ASSERT_NE(service, nullptr);
  LPCSTR args[] = {"alpha", "beta"};
  ASSERT_TRUE(StartServiceA(service, 2, args)) << GetLastError();
  SERVICE_STATUS s = WaitForState(service, SERVICE_RUNNING);
  EXPECT_EQ(s.dwControlsAccepted, 7u);
  auto facts = Facts();
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(root.path().c_str(), resolved), nullptr);
  EXPECT_EQ(facts["root"], resolved);
  EXPECT_EQ(facts["main-name"], "TestService");
  EXPECT_EQ(facts["main-argc"], "3");
  EXPECT_EQ(facts["main-on-dispatcher-thread"], "0");
  EXPECT_NE(facts["session"], std::to_string(getsid(0)));
  EXPECT_NE(facts["session"], facts["pid"]);  // no session leader: never a terminal
  EXPECT_EQ(facts["terminal"], "0");
  EXPECT_EQ(facts["pid"], std::to_string(ServicePid()));
  // The registration and status checks, from inside the service.
  EXPECT_EQ(facts["register-other"], "0 1060");
  EXPECT_EQ(facts["status-state-0"], "0 13");
  EXPECT_EQ(facts["status-state-8"], "0 13");
  EXPECT_EQ(facts["status-other-handle"], "0 6");

  struct stat st;
  ASSERT_EQ(stat((root / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root / "run/testservice.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SetLastError(0xdeadbeef);
  EXPECT_FALSE(StartServiceA(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  CloseServiceHandle(service);
}

// An ImagePath in double quotes names the file between them, blanks and
// all, in the drive form or the Unix form; that very file runs.
TEST_F(ServiceLauncherTest, StartRunsTheImageBetweenDoubleQuotes) {
  char resolved[PATH_MAX];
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
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string(),
              copy)
        << image;
    SERVICE_STATUS s;
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s))
        << image << " " << GetLastError();
    WaitForState(service, SERVICE_STOPPED);
    lwtest::WaitFor([&] { return !LockHeld(); });
    EXPECT_FALSE(LockHeld()) << image << ": the service process outlived its stop";
    ASSERT_TRUE(DeleteService(service)) << image << " " << GetLastError();
    CloseServiceHandle(service);
  }
}

// An ImagePath that is not one whole quoted path or one unquoted path
// without a blank could name more than one file; it is never started, and
// neither is a file planted where one reading of it would point (the part
// before a blank, or before an inner quote).
TEST_F(ServiceLauncherTest, AnImagePathOfAnyOtherQuotingIsNeverStarted) {
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(root.path().c_str(), resolved), nullptr);
  const std::string base = resolved;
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
  EXPECT_TRUE(FactLines().empty()) << "a test service image ran";
}

// The service gets the standard three on /dev/null, its connection to the
// manager and its lock, and nothing else of the process that started it,
// even descriptors left open across exec; the layer's own descriptors in the
// service are closed on exec.
TEST_F(ServiceLauncherTest, TheServiceInheritsOnlyWhatTheStartHandsOver) {
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  int strayPipe[2];
  ASSERT_EQ(pipe(strayPipe), 0);
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  ASSERT_NO_FATAL_FAILURE(WaitForFact("inheritable"));
  auto facts = Facts();
  EXPECT_EQ(facts["inherited"], "0 1 2 3 4");
  EXPECT_EQ(facts["inheritable"], "");
  ASSERT_NE(facts["pid"], "");
  char link[64];
  char target[256] = "";
  snprintf(link, sizeof link, "/proc/%s/fd/0", facts["pid"].c_str());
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
TEST_F(ServiceLauncherTest, TheServiceGetsACleanEnvironment) {
  const char* path = getenv("PATH");
  const std::string previousPath = path != nullptr ? path : "/usr/bin:/bin";
  ASSERT_EQ(setenv("LD_PRELOAD_TRAP", "/tmp/evil.so", 1), 0);
  ASSERT_EQ(setenv("PATH", "/home/someone/bin:/usr/bin", 1), 0);
  SC_HANDLE service = nullptr;
  InstallRunning(&service);
  unsetenv("LD_PRELOAD_TRAP");
  setenv("PATH", previousPath.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(WaitForFact("environment"));
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(root.path().c_str(), resolved), nullptr);
  EXPECT_EQ(Facts()["environment"],
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin;"
            "LINEWARDEN_ROOT=" + std::string(resolved) + ";LINEWARDEN_SCM_CONNECTION=3");
  CloseServiceHandle(service);
}
TEST_F(ServiceLauncherTest, StartFailuresGiveTheWin32Error) {
  struct Case {
    const char* what;
    const char* mode;
    std::string image;
    const char* dependencies;
    DWORD error;
    DWORD startTimeoutMs;  // 0: the manager's own
  };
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
    lw::testing::SetServiceStartTimeout(c.startTimeoutMs);
    SetMode(c.mode);
    SC_HANDLE service = Install("TestService", c.dependencies, c.image);
    ASSERT_NE(service, nullptr) << c.what << " " << GetLastError();
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(StartServiceA(service, 0, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_FALSE(LockHeld()) << c.what << ": a process outlives the failed start";
    SERVICE_STATUS s = WaitForState(service, SERVICE_STOPPED);
    EXPECT_NE(s.dwWin32ExitCode, 0u) << c.what;
    ASSERT_TRUE(DeleteService(service)) << c.what << " " << GetLastError();
    CloseServiceHandle(service);
  }
}

TEST_F(ServiceLauncherTest, ADependencyThatRunsIsSatisfied) {
  SC_HANDLE other = Install("OtherService", "Tcpip\0");
  SC_HANDLE service = Install("TestService", "Tcpip\0OtherService\0");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartServiceA(other, 0, nullptr)) << GetLastError();
  WaitForState(other, SERVICE_RUNNING);
  EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  WaitForState(service, SERVICE_RUNNING);
  CloseServiceHandle(service);
  CloseServiceHandle(other);
}

}  // namespace
