// The command listener on a real mailslot and a real registry, each test in a
// machine root of its own.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "config/parameters.h"
#include "config/shared_state.h"
#include "signals/listener.h"
#include "support/temp_root.h"

namespace {

// Waits until `ready` holds, looking every millisecond, for at most a
// minute; the threads under test get there on their own.
bool WaitFor(const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The system call that thread `tid` of this process is blocked in.
long SyscallOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number;
}

bool InPoll(pid_t tid) {
  long n = SyscallOf(tid);
#ifdef SYS_poll
  if (n == SYS_poll) return true;
#endif
  return n == SYS_ppoll;
}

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
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ended{false};
  DWORD result = 12345;
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      result = CommandListenerThread(nullptr);
      ended = true;
    });
    while (tid == 0) std::this_thread::yield();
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

  static bool Reloaded() {
    return ReadWord(sharedState.refreshDelaySeconds) == 77 &&
           strcmp(sharedState.hosts[0].name, "alpha") == 0 &&
           strcmp(sharedState.hosts[1].name, "beta") == 0 && sharedState.hosts[0].downSince == 0 &&
           sharedState.hosts[0].firstSuccessPending == 1;
  }

  // The service's mailslot as InitializeService makes it, but with the read
  // time-out given: 0 lets a step on an empty mailslot fail at once.
  void OpenMailslot(DWORD readTimeout) {
    HANDLE slot = CreateMailslotA(commandMailslotName, COMMAND_MESSAGE_LIMIT, readTimeout, nullptr);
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

TEST_F(ListenerTest, ThreadEndsWithResultZeroWhenTheMailslotCloses) {
  OpenMailslot(MAILSLOT_WAIT_FOREVER);
  Listener listener;
  listener.Start();
  Send("RESET");
  ASSERT_TRUE(WaitFor([] { return ReadWord(sharedState.alarmActive) == 0; }));
  ASSERT_TRUE(WaitFor([&] { return InPoll(listener.tid); }));
  EXPECT_FALSE(listener.ended);
  CloseMailslot();  // as the service's tear-down does
  listener.thread.join();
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
  ASSERT_TRUE(WaitFor([] { return ReadWord(sharedState.alarmActive) == 0; }));
  ASSERT_TRUE(WaitFor([&] { return SyscallOf(listener.tid) == SYS_futex; }));  // in the reload
  EXPECT_EQ(ReadWord(sharedState.sweepRestartRequested), 0);
  EXPECT_EQ(ReadWord(sharedState.refreshDelaySeconds), 0);
  ASSERT_TRUE(ReleaseMutex(sharedState.configMutex));  // the sweep ends
  ASSERT_TRUE(WaitFor([] { return ReadWord(sharedState.sweepRestartRequested) == 1; }));
  EXPECT_TRUE(Reloaded());
  CloseMailslot();
  listener.thread.join();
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
    ASSERT_TRUE(WaitFor([] { return ReadWord(sharedState.alarmActive) == 0; }));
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
  EXPECT_TRUE(WaitFor([] { return ReadWord(sharedState.sweepRestartRequested) == 1; }));
  SetParameter("RefreshDelay", "91");
  Send("refresh");
  EXPECT_TRUE(WaitFor([] { return ReadWord(sharedState.refreshDelaySeconds) == 91; }));

  CloseMailslot();
  listener.thread.join();
  EXPECT_EQ(listener.result, 0u);
}

}  // namespace
