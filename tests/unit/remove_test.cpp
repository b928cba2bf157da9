// The remover on the real service database of a fresh machine root, with
// the timing double in place of Sleep. The service it removes is the layer
// tests' service image under the name "Linewarden", which writes each
// control it gets to <root>/facts.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "console_support.h"
#include "doubles/timing_double.h"
#include "support/console_texts.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace {

using lwtest::kRemovedRunning;
using lwtest::kRemovedStopped;

// The test service's image as the service database names it.
std::string TestServiceImage() {
  std::string image = std::string("Z:") + LW_TEST_SERVICE_IMAGE;
  for (char& c : image) c = c == '/' ? '\\' : c;
  return image;
}

class RemoveTest : public lwtest::RootTest {
 protected:
  void SetUp() override {
    lwtest::timing::Reset();
    manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
  }

  void TearDown() override {
    // A test that failed half-way leaves no service process behind.
    std::ifstream lock(root / "run/linewarden.lock");
    long pid = 0;
    if (lock >> pid && pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
    if (manager != nullptr) CloseServiceHandle(manager);
  }

  // The controls that the running test service was handed, in order.
  std::vector<std::string> Controls() {
    std::vector<std::string> controls;
    std::ifstream in(root / "facts");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("control=", 0) == 0) controls.push_back(line.substr(8));
    }
    return controls;
  }

  DWORD State(SC_HANDLE service) {
    SERVICE_STATUS s{};
    return QueryServiceStatus(service, &s) ? s.dwCurrentState : 0;
  }

  bool Gone() {
    SC_HANDLE service = OpenServiceA(manager, "Linewarden", SERVICE_QUERY_STATUS);
    if (service != NULL) CloseServiceHandle(service);
    return service == NULL && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  }

  SC_HANDLE manager = nullptr;
};

TEST_F(RemoveTest, StoppedServiceIsDeletedAtOnce) {
  SC_HANDLE service = lwtest::CreateLinewarden(manager, "Z:\\bin\\true");
  ASSERT_NE(service, nullptr);
  CloseServiceHandle(service);

  EXPECT_EQ(lwtest::CaptureStdout(root / "stdout", RemoveService), kRemovedStopped);
  EXPECT_EQ(lwtest::timing::SleepCount(), 0u);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenServiceA(manager, "Linewarden", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

// However the service stands when "remove" comes (running, or paused), it
// gets one stop request and one wait of a second, after which the remover
// says it stopped without asking again, and deletes it; the service
// database lets it go once it has stopped.
TEST_F(RemoveTest, ServiceNotStoppedGetsOneStopRequestAndOneWait) {
  const struct {
    const char* name;
    bool pause;
    std::vector<std::string> controls;
  } cases[] = {
      {"running", false, {"1"}},
      {"paused", true, {"2", "1"}},
  };
  for (const auto& c : cases) {
    lwtest::timing::Reset();
    unlink((root / "facts").c_str());
    SC_HANDLE service = lwtest::CreateLinewarden(manager, TestServiceImage());
    ASSERT_NE(service, nullptr) << c.name;
    ASSERT_TRUE(StartServiceA(service, 0, NULL)) << c.name << " " << GetLastError();
    ASSERT_TRUE(lwtest::WaitFor([&] { return State(service) == SERVICE_RUNNING; })) << c.name;
    if (c.pause) {
      SERVICE_STATUS s;
      ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_PAUSE, &s)) << c.name;
      ASSERT_TRUE(lwtest::WaitFor([&] { return State(service) == SERVICE_PAUSED; })) << c.name;
    }

    EXPECT_EQ(lwtest::CaptureStdout(root / "stdout", RemoveService), kRemovedRunning) << c.name;
    EXPECT_EQ(lwtest::timing::Sleeps(), std::vector<DWORD>{1000}) << c.name;
    EXPECT_EQ(Controls(), c.controls) << c.name;
    EXPECT_TRUE(lwtest::WaitFor([&] { return Gone(); })) << c.name << ": the service is still there";
    CloseServiceHandle(service);
  }
}

// A stop request that the service cannot take (it is still starting and
// accepts no controls) ends the run with that refusal's own text and code,
// before any wait: the service is neither stopped nor deleted.
TEST_F(RemoveTest, RefusedStopRequestEndsWithItsErrorAndKeepsTheService) {
  std::ofstream(root / "mode") << "pending\n";
  SC_HANDLE service = lwtest::CreateLinewarden(manager, TestServiceImage());
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartServiceA(service, 0, NULL)) << GetLastError();
  ASSERT_TRUE(lwtest::WaitFor([&] { return State(service) == SERVICE_START_PENDING; }));

  const std::string out =
      lwtest::FatalExitOutput(root / "stdout", RemoveService, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(out,
            "Attempting to remove the Linewarden service...\n"
            "Trying to stop service...\n"
            "Fatal Error:  The service cannot accept control messages at this time.\r\n\n");
  EXPECT_TRUE(Controls().empty());
  EXPECT_EQ(State(service), static_cast<DWORD>(SERVICE_START_PENDING));
  CloseServiceHandle(service);
}

TEST_F(RemoveTest, MissingServiceEndsWithTheFatalError) {
  EXPECT_EQ(lwtest::FatalExitOutput(root / "stdout", RemoveService, ERROR_SERVICE_DOES_NOT_EXIST),
            lwtest::kRemovedTwice);
}

}  // namespace
