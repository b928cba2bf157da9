// The command listener on a real mailslot and a real registry, each test in a
// machine root of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "config/parameters.h"
#include "config/shared_state.h"
#include "signals/listener.h"
#include "support/temp_root.h"
#include "support/watched_thread.h"

namespace {

long ResidentKilobytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// CommandListenerThread on a thread of its own whose kernel id the test
// knows, so it can see where the listener waits.
struct Listener {
  std::atomic<bool> ended{false};
  DWORD result = 12345;
  lwtest::WatchedThread thread;

  void Start() {
    thread.Start([this] {
      result = CommandListenerThread(nullptr);
      ended = true;
    });
  }
  // A test that failed before it closed the mailslot closes it here, as the
  // service's tear-down would, so that the listener ends and can be joined.
  ~Listener() {
    if (ended) return;
    HANDLE slot = ReadWord(sharedState.commandMailslot);
    WriteWord(sharedState.commandMailslot, INVALID_HANDLE_VALUE);
    if (slot != INVALID_HANDLE_VALUE) CloseHandle(slot);
  }
};

class ListenerTest : public lwtest::RootTest {
 protected:
  void SetUp() override {
    sharedState.configMutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(sharedState.configMutex, nullptr);
    SetParameter("Hosts", "alpha\nbeta");
    SetParameter("RefreshDelay", "77");
    ResetState();
  }

  void TearDown() override {
    HANDLE slot = ReadWord(sharedState.commandMailslot);
    WriteWord(sharedState.commandMailslot, INVALID_HANDLE_VALUE);
    if (slot != INVALID_HANDLE_VALUE) CloseHandle(slot);
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    CloseHandle(sharedState.configMutex);
    sharedState.configMutex = nullptr;
  }

  static void SetParameter(const char* name, const char* text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, parameterKey, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                             static_cast<DWORD>(strlen(text) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // The state before a message: the alarm on, no restart asked for, and a
  // table and a pause that a reload would replace.
  static void ResetState() {
    WriteWord(sharedState.alarmActive, 1);
    WriteWord(sharedState.sweepRestartRequested, 0);
    WriteWord(sharedState.refreshDelaySeconds, 0);
    strcpy(sharedState.hosts[0].name, "old");
    sharedState.hosts[0].downSince = 12345;
    sharedState.hosts[0].firstSuccessPending = 0;
  }

  // Read under configMutex, as the monitor reads what a reload wrote.
  static bool Reloaded() {
    if (WaitForSingleObject(sharedState.configMutex, INFINITE) != WAIT_OBJECT_0) return false;
    const bool reloaded = ReadWord(sharedState.refreshDelaySeconds) == 77 &&
                          strcmp(sharedState.hosts[0].name, "alpha") == 0 &&
                          strcmp(sharedState.hosts[1].name, "beta") == 0 &&
                          sharedState.hosts[0].downSince == 0 &&
                          sharedState.hosts[0].firstSuccessPending == 1;
    ReleaseMutex(sharedState.configMutex);
    return reloaded;
  }

  // The service's mailslot as InitializeService makes it, but with the read
  // time-out given: 0 lets a step on an empty mailslot fail at once.
  void OpenMailslot(DWORD readTimeout, DWORD largestMessage = COMMAND_MESSAGE_LIMIT) {
    HANDLE slot = CreateMailslotA(commandMailslotName, largestMessage, readTimeout, nullptr);
    ASSERT_NE(slot, INVALID_HANDLE_VALUE) << GetLastError();
    WriteWord(sharedState.commandMailslot, slot);
    client = CreateFileA(commandMailslotName, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  }

  void Send(const std::string& bytes) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
  }

  void CloseMailslot() {
    HANDLE slot = ReadWord(sharedState.commandMailslot);
    WriteWord(sharedState.commandMailslot, INVALID_HANDLE_VALUE);
    CloseHandle(slot);
  }

  HANDLE client = INVALID_HANDLE_VALUE;
};

TEST_F(ListenerTest, EachMessageHasItsEffects) {
  OpenMailslot(0);
  struct Case {
    const char* what;
    std::string message;
    bool reset;
    bool reload;
    bool restart;
  };
  const Case cases[] = {
      {"zero bytes", "", false, false, false},
      {"neither word", "hello", false, false, true},
      {"one NUL", std::string("\0", 1), false, false, true},
      {"RESET", "RESET", true, false, true},
      {"refresh in small letters", "refresh", false, true, true},
      {"both", "please REFRESH, then reset", true, true, true},
      {"RESET inside a word", "PRESET", true, false, true},
      {"NUL in the middle", std::string("RE\0SET", 6), false, false, true},
      {"with the NUL sent", std::string("REFRESH\0", 8), false, true, true},
      {"128 bytes without a NUL", std::string(123, '-') + "reset", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetState();
    Send(c.message);
    EXPECT_TRUE(ReceiveCommand());
    EXPECT_EQ(ReadWord(sharedState.alarmActive), c.reset ? 0 : 1);
    EXPECT_EQ(Reloaded(), c.reload);
    EXPECT_EQ(ReadWord(sharedState.sweepRestartRequested), c.restart ? 1 : 0);
  }
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReceiveCommand()) << "the mailslot is empty";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
}

TEST_F(ListenerTest, EmptyAndOversizedMessagesPassAndTheNextCounts) {
  OpenMailslot(0);
  Send("");
  Send(std::string(COMMAND_MESSAGE_LIMIT + 1, 'x') + "RESET");  // dropped by the mailslot
  Send(std::string(COMMAND_MESSAGE_LIMIT + 1, 'x'));
  Send("next");
  EXPECT_TRUE(ReceiveCommand());  // the empty one
  EXPECT_EQ(ReadWord(sharedState.sweepRestartRequested), 0);
  EXPECT_TRUE(ReceiveCommand());  // "next"
  EXPECT_EQ(ReadWord(sharedState.sweepRestartRequested), 1);
  EXPECT_EQ(ReadWord(sharedState.alarmActive), 1);
  EXPECT_FALSE(ReceiveCommand());
}

TEST_F(ListenerTest, NothingOfAnEarlierMessageCountsInALaterOne) {
  OpenMailslot(0);
  Send("..........REFRESH");
  EXPECT_TRUE(ReceiveCommand());
  EXPECT_TRUE(Reloaded());
  ResetState();
  Send("RE");  // the receive buffer still holds the rest of the first
  EXPECT_TRUE(ReceiveCommand());
  EXPECT_FALSE(Reloaded());
  EXPECT_EQ(ReadWord(sharedState.sweepRestartRequested), 1);
}

// One read takes up to 256 bytes and the NUL goes behind them: on a mailslot
// without a largest message, 256 bytes are read whole, a word at their very
// end included; 257 bytes are more than a read asks for, so the read fails
// and the message has no effect.
TEST_F(ListenerTest, OneReadTakesUpTo256Bytes) {
  OpenMailslot(0, 0);
  Send(std::string(COMMAND_READ_SIZE - 5, '.') + "reset");
  EXPECT_TRUE(ReceiveCommand());
  EXPECT_EQ(ReadWord(sharedState.alarmActive), 0);
  EXPECT_EQ(ReadWord(sharedState.sweepRestartRequested), 1);

  ResetState();
  Send(std::string(COMMAND_READ_SIZE - 4, '.') + "reset");
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReceiveCommand());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(ReadWord(sharedState.alarmActive), 1);
  EXPECT_EQ(ReadWord(sharedState.sweepRestartRequested), 0);
}

// Every read takes the handle that commandMailslot holds when the read
// begins: a mailslot put in its place while the listener waits on the old
// one is the one that it reads next.
TEST_F(ListenerTest, EachReadTakesTheMailslotOfThatMoment) {
  OpenMailslot(MAILSLOT_WAIT_FOREVER);
  const char otherName[] = "\\\\.\\mailslot\\test\\other";
  HANDLE first = ReadWord(sharedState.commandMailslot);
  HANDLE other = CreateMailslotA(otherName, COMMAND_MESSAGE_LIMIT, MAILSLOT_WAIT_FOREVER, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE toOther = CreateFileA(otherName, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(toOther, INVALID_HANDLE_VALUE) << GetLastError();

  Listener listener;
  listener.Start();
  ASSERT_TRUE(lwtest::WaitFor([&] { return listener.thread.InFutexWait(); }));  // on the first
  WriteWord(sharedState.commandMailslot, other);
  Send("hello");  // ends the read that waits on the first
  ASSERT_TRUE(lwtest::WaitFor([] { return ReadWord(sharedState.sweepRestartRequested) == 1; }));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(toOther, "RESET", 5, &written, nullptr));
  EXPECT_TRUE(lwtest::WaitFor([] { return ReadWord(sharedState.alarmActive) == 0; }))
      << "the listener went on reading the mailslot it had before";

  CloseMailslot();  // the other one, as commandMailslot now holds it
  CloseHandle(first);
  listener.thread.Join();
  EXPECT_EQ(listener.result, 0u);
  CloseHandle(toOther);
}

TEST_F(ListenerTest, ThreadEndsWithResultZeroWhenTheMailslotCloses) {
  OpenMailslot(MAILSLOT_WAIT_FOREVER);
  Listener listener;
  listener.Start();
  Send("RESET");
  ASSERT_TRUE(lwtest::WaitFor([] { return ReadWord(sharedState.alarmActive) == 0; }));
  ASSERT_TRUE(lwtest::WaitFor([&] { return listener.thread.InFutexWait(); }));
  EXPECT_FALSE(listener.ended);
  CloseMailslot();  // as the service's tear-down does
  listener.thread.Join();
  EXPECT_EQ(listener.result, 0u);
}

TEST_F(ListenerTest, ThreadEndsAtOnceWithoutAMailslot) {
  WriteWord(sharedState.commandMailslot, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CommandListenerThread(nullptr), 0u);
}

// A "REFRESH" that comes during a sweep: the listener silences the alarm at
// once, waits for the sweep's end, reloads, and only then asks for the
// restart, so that the next sweep runs on the new parameters.
TEST_F(ListenerTest, RefreshDuringASweepWaitsForItsEndAndRestartsAfterTheReload) {
  OpenMailslot(MAILSLOT_WAIT_FOREVER);
  ASSERT_EQ(WaitForSingleObject(sharedState.configMutex, INFINITE), WAIT_OBJECT_0);  // the sweep
  Listener listener;
  listener.Start();
  Send("RESET, REFRESH");
  ASSERT_TRUE(lwtest::WaitFor([] { return ReadWord(sharedState.alarmActive) == 0; }));
  ASSERT_TRUE(lwtest::WaitFor([&] { return listener.thread.InFutexWait(); }));  // in the reload
  EXPECT_EQ(ReadWord(sharedState.sweepRestartRequested), 0);
  EXPECT_EQ(ReadWord(sharedState.refreshDelaySeconds), 0);
  ASSERT_TRUE(ReleaseMutex(sharedState.configMutex));  // the sweep ends
  ASSERT_TRUE(lwtest::WaitFor([] { return ReadWord(sharedState.sweepRestartRequested) == 1; }));
  EXPECT_TRUE(Reloaded());
  CloseMailslot();
  listener.thread.Join();
}

// 100000 messages of random bytes, of every length from 0 to 128 and some
// longer, through the real mailslot into the real listener thread. It must
// live through them, still obey commands after them, and not grow.
TEST_F(ListenerTest, FloodOfRandomMessages) {
  OpenMailslot(MAILSLOT_WAIT_FOREVER);
  Listener listener;
  listener.Start();

  std::mt19937 random(20261222);
  char bytes[4096];
  auto flood = [&](int messages) {
    for (int i = 0; i < messages; ++i) {
      size_t length = (i % 53 == 52) ? 129 + random() % 3000 : static_cast<size_t>(i % 129);
      for (;;) {
        for (size_t k = 0; k < length; ++k) bytes[k] = static_cast<char>(random());
        // The commands are sent on purpose below; a random one would blur
        // which message had which effect.
        if ((CommandEffects(bytes, static_cast<DWORD>(length)) & (COMMAND_RESET | COMMAND_REFRESH)) == 0) {
          break;
        }
      }
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(client, bytes, static_cast<DWORD>(length), &written, nullptr));
    }
  };
  // A "RESET" behind the messages shows that the listener has read them all.
  auto drain = [&] {
    WriteWord(sharedState.alarmActive, 1);
    Send("RESET");
    ASSERT_TRUE(lwtest::WaitFor([] { return ReadWord(sharedState.alarmActive) == 0; }));
  };

  flood(2000);
  drain();
  long before = ResidentKilobytes();
  flood(100000);
  drain();
  long after = ResidentKilobytes();
  RecordProperty("resident_kB_before", static_cast<int>(before));
  RecordProperty("resident_kB_after", static_cast<int>(after));
  EXPECT_FALSE(listener.ended);
  EXPECT_LT(after - before, 4096) << "resident memory grew from " << before << " kB to " << after
                                  << " kB";

  // A restart request and a reload still take effect.
  WriteWord(sharedState.sweepRestartRequested, 0);
  Send("anything");
  EXPECT_TRUE(lwtest::WaitFor([] { return ReadWord(sharedState.sweepRestartRequested) == 1; }));
  SetParameter("RefreshDelay", "91");
  Send("refresh");
  EXPECT_TRUE(lwtest::WaitFor([] { return ReadWord(sharedState.refreshDelaySeconds) == 91; }));

  CloseMailslot();
  listener.thread.Join();
  EXPECT_EQ(listener.result, 0u);
}

}  // namespace
