// InitializeService on the net double, with the real registry, event log,
// mailslot and kernel: the start event, the start-failure events, and what
// each leaves behind.


#include "config/parameters.h"
#include "eventlog/event_sink.h"
#include "service/startup.h"
#include "signals/listener.h"
#include "support/wait_for.h"
#include "unit/service_fixture.h"
#include <atomic>
#include <chrono>
#include <sqlite3.h>
#include <thread>

namespace {

using lwtest::ServiceTest;
namespace net = lwtest::net;

std::string Banner() {
  return std::string(productLine) + "\r\nBuild " + buildString + "\r\n" + makerNotice + "\r\n\r\n";
}

// The one event written, checked for its type, id and source.
std::string OnlyEventText(WORD type, DWORD id) {
  std::vector<lw::eventlog::EventRecord> events = lwtest::Events();
  EXPECT_EQ(events.size(), 1u);
  if (events.size() != 1) return "";
  EXPECT_EQ(events[0].type, type);
  EXPECT_EQ(events[0].eventId, id);
  EXPECT_EQ(events[0].source, "Linewarden");
  EXPECT_EQ(events[0].strings.size(), 1u);
  return events[0].strings.empty() ? "" : events[0].strings[0];
}

class StartupTest : public ServiceTest {};

struct StartCase {
  const char* description;
  const char* status;
  unsigned short maxSockets;
  unsigned short maxUdpDg;
  const char* limitsLine;
};

class StartEventTest : public ServiceTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartEventTest, TheStartEventLineByLine) {
  const StartCase& c = GetParam();
  net::SetWsaData(c.description, c.status, c.maxSockets, c.maxUdpDg);
  ASSERT_TRUE(InitializeService());
  std::vector<std::string> expected = {
      productLine,
      std::string("Build ") + buildString,
      makerNotice,
      "",
      std::string("  - ") + c.description,
      std::string("  - Winsock Status: ") + c.status,
      c.limitsLine,
      "",
      "Service started successfully.",
  };
  std::string text = OnlyEventText(EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION);
  EXPECT_EQ(lwtest::Lines(text), expected);
  EXPECT_EQ(sharedState.winsockStarted, 1);
  EXPECT_NE(ReadWord(sharedState.commandMailslot), INVALID_HANDLE_VALUE);
  EXPECT_NE(sharedState.configMutex, nullptr);
  ReleaseServiceResources();
}

INSTANTIATE_TEST_SUITE_P(
    Winsock, StartEventTest,
    ::testing::Values(StartCase{"Linewarden test double", "Running", 1024, 65467,
                                "  - Max Sockets: 1024  MaxUdpDg: 65467"},
                      StartCase{"Sockets on Linux", "Ready.", 65535, 65535,
                                "  - Max Sockets: 65535  MaxUdpDg: 65535"},
                      StartCase{"", "", 0, 0, "  - Max Sockets: 0  MaxUdpDg: 0"}),
    [](const ::testing::TestParamInfo<StartCase>& info) {
      return "Sockets" + std::to_string(info.param.maxSockets);
    });

// A description of 256 and a status of 128 characters do not fit the
// 128-character line: each is cut so that its line keeps its line end.
TEST_F(StartupTest, OverlongWinsockTextsAreCutToTheLine) {
  net::SetWsaData(std::string(256, 'D'), std::string(128, 'S'), 7, 8);
  ASSERT_TRUE(InitializeService());
  std::string text = OnlyEventText(EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION);
  EXPECT_LE(text.size(), 511u);
  std::vector<std::string> lines = lwtest::Lines(text);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[4], "  - " + std::string(121, 'D'));
  EXPECT_EQ(lines[5], "  - Winsock Status: " + std::string(105, 'S'));
  EXPECT_EQ(lines[6], "  - Max Sockets: 7  MaxUdpDg: 8");
  EXPECT_EQ(lines[8], "Service started successfully.");
  EXPECT_EQ(lines[4].size() + 2, 127u);  // the line buffer's 127 characters
  EXPECT_EQ(lines[5].size() + 2, 127u);
  ReleaseServiceResources();
}

TEST_F(StartupTest, TheFirstLoadOfTheParametersComesWithTheStart) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, parameterKey, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "RefreshDelay", 0, REG_SZ, reinterpret_cast<const BYTE*>("7"), 1),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "Hosts", 0, REG_MULTI_SZ,
                           reinterpret_cast<const BYTE*>("alpha\0beta\0"), 12),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_TRUE(InitializeService());
  EXPECT_EQ(ReadWord(sharedState.refreshDelaySeconds), 7);
  EXPECT_STREQ(sharedState.hosts[0].name, "alpha");
  EXPECT_STREQ(sharedState.hosts[1].name, "beta");
  EXPECT_EQ(lwtest::Events().size(), 1u);
  ReleaseServiceResources();
}

// The service's mailslot takes messages of up to 128 bytes: a longer one is
// dropped whole, and the listener's next read gets the message after it.
TEST_F(StartupTest, TheMailslotDropsAMessageLongerThan128Bytes) {
  ASSERT_TRUE(InitializeService());
  HANDLE client = CreateFileA(commandMailslotName, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  const std::string tooLong = "REFRESH" + std::string(122, '-');
  const std::string longest = "RESET" + std::string(123, '-');
  ASSERT_EQ(tooLong.size(), 129u);
  ASSERT_EQ(longest.size(), 128u);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(client, tooLong.data(), 129, &written, nullptr)) << GetLastError();
  EXPECT_TRUE(WriteFile(client, longest.data(), 128, &written, nullptr)) << GetLastError();
  CloseHandle(client);

  char message[COMMAND_READ_SIZE];
  DWORD received = 0;
  ASSERT_TRUE(ReadFile(ReadWord(sharedState.commandMailslot), message, sizeof message, &received,
                       nullptr))
      << GetLastError();
  EXPECT_EQ(std::string(message, received), longest);
  ReleaseServiceResources();
}

// The event log is held busy by a writer of the test, so the start event
// waits in its write. The parameters are loaded meanwhile: the load comes
// before the event. (Were the event first, the load would wait behind it.)
TEST_F(StartupTest, TheStartEventIsWrittenAfterTheParametersAreLoaded) {
  const int kDelay = 3217;
  HKEY key;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, parameterKey, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "RefreshDelay", 0, REG_SZ, reinterpret_cast<const BYTE*>("3217"),
                           4),
            ERROR_SUCCESS);
  RegCloseKey(key);
  WriteWord(sharedState.refreshDelaySeconds, 0);

  // The log as the layer keeps it, made here so that the test can hold it.
  sqlite3* log = nullptr;
  ASSERT_EQ(sqlite3_open_v2((root / "eventlog.db").c_str(), &log,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(log,
                         "PRAGMA journal_mode = WAL;"
                         "CREATE TABLE event (record INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " log TEXT NOT NULL, source TEXT NOT NULL, type INTEGER NOT NULL,"
                         " category INTEGER NOT NULL, event_id INTEGER NOT NULL,"
                         " time_generated INTEGER NOT NULL, strings BLOB NOT NULL,"
                         " num_strings INTEGER NOT NULL, data BLOB);"
                         "BEGIN IMMEDIATE;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::atomic<bool> returned{false};
  BOOL started = FALSE;
  std::thread service([&] {
    started = InitializeService();
    returned = true;
  });
  EXPECT_TRUE(lwtest::WaitFor([] { return ReadWord(sharedState.refreshDelaySeconds) == kDelay; }));
  EXPECT_FALSE(returned.load());  // still in its event write
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(log, "SELECT count(*) FROM event", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 0);
  sqlite3_finalize(count);
  sqlite3_exec(log, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(log);
  service.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(lwtest::Lines(OnlyEventText(EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION)).back(),
            "Service started successfully.");
  ReleaseServiceResources();
}

TEST_F(StartupTest, WinsockThatCannotStartWritesTheBannerAndItsSentence) {
  net::SetStartupResult(WSAVERNOTSUPPORTED);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(InitializeService());
  // The code that WSAStartup returned is the last error that ServiceMain's
  // stopped report carries.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAVERNOTSUPPORTED));
  EXPECT_EQ(OnlyEventText(EVENTLOG_ERROR_TYPE, MSG_ERROR),
            Banner() + "Could not initialize Winsock Subsystem.  Service cannot start.");
  EXPECT_EQ(sharedState.winsockStarted, 0);
  EXPECT_EQ(ReadWord(sharedState.commandMailslot), INVALID_HANDLE_VALUE);
  EXPECT_EQ(sharedState.configMutex, nullptr);
  // No mailslot was made: the name is free.
  HANDLE slot = CreateMailslotA(commandMailslotName, 128, MAILSLOT_WAIT_FOREVER, NULL);
  EXPECT_NE(slot, INVALID_HANDLE_VALUE);
  CloseHandle(slot);
}

TEST_F(StartupTest, AMailslotOwnedElsewhereWritesTheBannerAndItsSentence) {
  pid_t owner = lwtest::StartMailslotOwner();
  ASSERT_GT(owner, 0);
  SetLastError(0xdeadbeef);
  BOOL started = InitializeService();
  DWORD error = GetLastError();
  lwtest::EndMailslotOwner(owner);
  EXPECT_FALSE(started);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(OnlyEventText(EVENTLOG_ERROR_TYPE, MSG_ERROR),
            Banner() + "Could not create internal mailslot.  Service cannot start.");
  // Winsock stays started for ServiceMain's exit sequence to release.
  EXPECT_EQ(sharedState.winsockStarted, 1);
  EXPECT_EQ(ReadWord(sharedState.commandMailslot), INVALID_HANDLE_VALUE);
  EXPECT_EQ(sharedState.configMutex, nullptr);
  ReleaseServiceResources();
  EXPECT_EQ(net::CleanupCount(), 1);
}

}  // namespace
