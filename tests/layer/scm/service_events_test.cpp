// The service manager's events in the System log.
#include <string>
#include <vector>

#include "layer/scm/service_test.h"
#include "platform/event_log_reading.h"
#include "platform/win32.h"
#include "support/wait_for.h"

namespace {

using lwtest::Dword;
using lwtest::Outcome;
using lwtest::kServicesKey;

class ServiceEventsTest : public lwtest::ServiceTest {};

// The manager's 7036 events in the System log, one for each state that
// ends a change, in the order of the changes.
TEST_F(ServiceEventsTest, EachStateChangeWritesEvent7036ToTheSystemLog) {
  SC_HANDLE service = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallRunning(&service));
  SERVICE_STATUS s;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_PAUSE, &s));
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_PAUSE, &s));  // no change, no event
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_CONTINUE, &s));
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &s));
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s));
  WaitForState(service, SERVICE_STOPPED);
  WaitForFact("dispatcher");

  std::vector<lw::eventlog::EventRecord> events;
  ASSERT_EQ(lw::eventlog::ReadEvents(0, "", &events), static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<std::string> texts;
  for (const auto& e : events) {
    EXPECT_EQ(e.log, "System");
    EXPECT_EQ(e.source, "Service Control Manager");
    EXPECT_EQ(e.type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(e.eventId, 0x40001B7Cu);
    ASSERT_EQ(e.strings.size(), 1u);
    texts.push_back(e.strings[0]);
  }
  EXPECT_EQ(texts, lwtest::kPauseContinueStop);
  DWORD type = 0;
  const std::string source =
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Service Control Manager";
  EXPECT_EQ(Value(source, "TypesSupported", &type), Dword(7));
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  CloseServiceHandle(service);
}

}  // namespace
