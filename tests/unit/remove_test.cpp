// The remover on the real service database of a fresh machine root, with
// the timing double in place of Sleep: a stopped service is deleted at once,
// without a stop request or a wait, and a service that is not there ends the
// run with the system's text for it.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/commands.h"
#include "doubles/timing_double.h"
#include "support/temp_root.h"

namespace {

class RemoveTest : public lwtest::RootTest {
 protected:
  void SetUp() override { lwtest::timing::Reset(); }

  std::string Captured(const std::string& file) {
    FILE* in = fopen(file.c_str(), "rb");
    if (in == nullptr) return "(no output file)";
    char text[1024] = {};
    size_t n = fread(text, 1, sizeof text - 1, in);
    fclose(in);
    return std::string(text, n);
  }
};

TEST_F(RemoveTest, StoppedServiceIsDeletedAtOnce) {
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = CreateServiceA(
      manager, "Linewarden", "Linewarden", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "Z:\\bin\\true", NULL, NULL, "Tcpip\0", NULL,
      NULL);
  ASSERT_NE(service, nullptr);
  CloseServiceHandle(service);

  const std::string file = root / "stdout";
  fflush(stdout);
  int saved = dup(fileno(stdout));
  ASSERT_NE(freopen(file.c_str(), "w", stdout), nullptr);
  RemoveService();
  fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);

  EXPECT_EQ(Captured(file),
            "Attempting to remove the Linewarden service...\n"
            "Linewarden service removed.\n");
  EXPECT_EQ(lwtest::timing::SleepCount(), 0u);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenServiceA(manager, "Linewarden", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  CloseServiceHandle(manager);
}

TEST_F(RemoveTest, MissingServiceEndsWithTheFatalError) {
  const std::string file = root / "stdout";
  EXPECT_EXIT(
      {
        if (freopen(file.c_str(), "w", stdout) == nullptr) _exit(250);
        RemoveService();
        _exit(251);
      },
      ::testing::ExitedWithCode(ERROR_SERVICE_DOES_NOT_EXIST & 0xFF), "");
  EXPECT_EQ(Captured(file),
            "Attempting to remove the Linewarden service...\n"
            "Fatal Error:  The specified service does not exist as an installed service.\r\n\n");
  EXPECT_EQ(lwtest::timing::SleepCount(), 0u);
}

}  // namespace
