// What the scm family's tests share: a manager opened on each test's own
// machine root, the small service of test_service.cpp installed and
// started on it, and what that service writes down of its life.
#ifndef LINEWARDEN_TESTS_LAYER_SCM_SERVICE_TEST_H
#define LINEWARDEN_TESTS_LAYER_SCM_SERVICE_TEST_H

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/layer.h"
#include "platform/posix/testing.h"
#include "platform/win32.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace lwtest {

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";

// The 7036 texts of a start, a pause, a continue and a stop of TestService.
inline const std::vector<std::string> kPauseContinueStop = {
    "The TestService service entered the running state.",
    "The TestService service entered the paused state.",
    "The TestService service entered the running state.",
    "The TestService service entered the stopped state.",
};

struct Outcome {
  BOOL result;
  DWORD error;
};

class ServiceTest : public lwtest::RootTest {
 protected:
  void SetUp() override {
    SetLastError(0);
    manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
  }

  void TearDown() override {
    lw::testing::SetServiceStartTimeout(0);
    // A test that failed half-way leaves no service process behind.
    std::error_code ignored;
    for (auto& entry : std::filesystem::directory_iterator(root / "run", ignored)) {
      if (entry.path().extension() != ".lock") continue;
      std::ifstream in(entry.path());
      long pid = 0;
      if (in >> pid && pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
    }
    if (manager != nullptr) CloseServiceHandle(manager);
  }

  SC_HANDLE Install(const char* name = "TestService", const char* dependencies = "Tcpip\0",
                    const std::string& image = "") {
    std::string path = image.empty() ? lw::UnixToDosPath(LW_TEST_SERVICE_IMAGE) : image;
    return CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                          dependencies, nullptr, nullptr);
  }

  void SetMode(const std::string& mode) { std::ofstream(root / "mode") << mode << "\n"; }

  // Every "key=value" line the test service wrote; the last value per key.
  std::vector<std::string> FactLines() {
    std::vector<std::string> lines;
    std::ifstream in(root / "facts");
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  std::map<std::string, std::string> Facts() {
    std::map<std::string, std::string> facts;
    for (const std::string& line : FactLines()) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return facts;
  }

  // The controls the handler got, in order.
  std::vector<std::string> Controls() {
    std::vector<std::string> controls;
    for (const std::string& line : FactLines()) {
      if (line.rfind("control=", 0) == 0) controls.push_back(line.substr(8));
    }
    return controls;
  }

  // Installs the test service and starts it; returns once it runs.
  void InstallRunning(SC_HANDLE* service) {
    *service = Install();
    ASSERT_NE(*service, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceA(*service, 0, nullptr)) << GetLastError();
    WaitForState(*service, SERVICE_RUNNING);
  }

  // Waits, without a time limit that matters to the test, for the state.
  SERVICE_STATUS WaitForState(SC_HANDLE service, DWORD state) {
    SERVICE_STATUS s{};
    if (!lwtest::WaitFor([&] {
          EXPECT_TRUE(QueryServiceStatus(service, &s));
          return s.dwCurrentState == state;
        })) {
      ADD_FAILURE() << "state " << s.dwCurrentState << " instead of " << state;
    }
    return s;
  }

  // Waits until the test service has written the fact: its ServiceMain
  // runs, so the dispatcher has taken over SIGTERM.
  void WaitForFact(const std::string& key) {
    lwtest::WaitFor([&] { return Facts().count(key) != 0; });
    ASSERT_EQ(Facts().count(key), 1u) << key;
  }

  // True while a process holds the service's liveness lock.
  bool LockHeld(const char* name = "testservice") {
    int fd = open((root / (std::string("run/") + name + ".lock")).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
  }

  pid_t ServicePid(const char* name = "testservice") {
    std::ifstream in(root / (std::string("run/") + name + ".lock"));
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  // Sends `signal` to the running test service's process, whose id it gives.
  void SignalService(int signal, pid_t* pid) {
    *pid = ServicePid();
    ASSERT_GT(*pid, 1);
    ASSERT_EQ(kill(*pid, signal), 0);
  }

  bool KeyExists(const std::string& path) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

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
    return std::string(data, size);
  }

  SC_HANDLE manager = nullptr;
};

inline std::string Dword(DWORD value) {
  return std::string(reinterpret_cast<const char*>(&value), 4);
}

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_LAYER_SCM_SERVICE_TEST_H
