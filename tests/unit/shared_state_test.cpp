// The shared state's initial values: in place before any code runs, and
// the shapes of the host table.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "config/shared_state.h"

namespace {

// What the shared state holds, copied field by field.
struct Snapshot {
  int32_t refreshDelaySeconds;
  int32_t icmpTimeoutMs;
  int32_t alarmEnabled;
  int32_t manualReset;
  int32_t logSuccessMsgs;
  bool hostsAllZero;
  int32_t alarmActive;
  int32_t sweepRestartRequested;
  SERVICE_STATUS_HANDLE statusHandle;
  DWORD currentState;
  HANDLE stopEvent;
  HANDLE monitorThread;
  HANDLE listenerThread;
  HANDLE alarmThread;
  int32_t workersRunning;
  int32_t paused;
  int32_t winsockStarted;
  bool winsockInfoAllZero;
  HANDLE commandMailslot;
  HANDLE configMutex;
};

bool AllZero(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

Snapshot Take() {
  const SharedState& s = sharedState;
  Snapshot t;
  t.refreshDelaySeconds = ReadWord(s.refreshDelaySeconds);
  t.icmpTimeoutMs = s.icmpTimeoutMs;
  t.alarmEnabled = ReadWord(s.alarmEnabled);
  t.manualReset = s.manualReset;
  t.logSuccessMsgs = s.logSuccessMsgs;
  t.hostsAllZero = AllZero(s.hosts, sizeof s.hosts);
  t.alarmActive = ReadWord(s.alarmActive);
  t.sweepRestartRequested = ReadWord(s.sweepRestartRequested);
  t.statusHandle = s.statusHandle;
  t.currentState = s.currentState;
  t.stopEvent = s.stopEvent;
  t.monitorThread = s.monitorThread;
  t.listenerThread = s.listenerThread;
  t.alarmThread = s.alarmThread;
  t.workersRunning = s.workersRunning;
  t.paused = s.paused;
  t.winsockStarted = s.winsockStarted;
  t.winsockInfoAllZero = AllZero(&s.winsockInfo, sizeof s.winsockInfo);
  t.commandMailslot = ReadWord(s.commandMailslot);
  t.configMutex = s.configMutex;
  return t;
}

// Taken by the first initialiser of the program, before every ordinary
// one: a shared state that code sets up at start would still be all zero
// here.
Snapshot atStart __attribute__((init_priority(101))) = Take();

void ExpectInitialValues(const Snapshot& t) {
  EXPECT_EQ(0, t.refreshDelaySeconds);
  EXPECT_EQ(0, t.icmpTimeoutMs);
  EXPECT_EQ(1, t.alarmEnabled);
  EXPECT_EQ(0, t.manualReset);
  EXPECT_EQ(1, t.logSuccessMsgs);
  EXPECT_TRUE(t.hostsAllZero);
  EXPECT_EQ(0, t.alarmActive);
  EXPECT_EQ(0, t.sweepRestartRequested);
  EXPECT_EQ(SERVICE_STATUS_HANDLE{0}, t.statusHandle);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), t.currentState);
  EXPECT_EQ(nullptr, t.stopEvent);
  EXPECT_EQ(nullptr, t.monitorThread);
  EXPECT_EQ(nullptr, t.listenerThread);
  EXPECT_EQ(nullptr, t.alarmThread);
  EXPECT_EQ(0, t.workersRunning);
  EXPECT_EQ(0, t.paused);
  EXPECT_EQ(0, t.winsockStarted);
  EXPECT_TRUE(t.winsockInfoAllZero);
  EXPECT_EQ(INVALID_HANDLE_VALUE, t.commandMailslot);
  EXPECT_EQ(nullptr, t.configMutex);
}

TEST(SharedState, InitialValuesArePresentBeforeAnyCodeRuns) { ExpectInitialValues(atStart); }

TEST(SharedState, InitialValuesAtMain) { ExpectInitialValues(Take()); }

TEST(SharedState, EverySlotStartsEmptyAndUp) {
  for (const HostSlot& slot : sharedState.hosts) {
    EXPECT_STREQ("", slot.name);
    EXPECT_EQ(0, slot.downSince);
    EXPECT_EQ(0, slot.firstSuccessPending);
  }
}

TEST(SharedState, HostTableShape) {
  EXPECT_EQ(255u, sizeof(HostTable) / sizeof(HostSlot));
  EXPECT_EQ(255u, sizeof sharedState.hosts / sizeof sharedState.hosts[0]);
  // 51 characters of name and the NUL.
  EXPECT_EQ(52u, sizeof sharedState.hosts[0].name);
  EXPECT_TRUE(std::is_signed<decltype(HostSlot::downSince)>::value);
  EXPECT_GE(sizeof(HostSlot::downSince), 4u);
  EXPECT_EQ(4u, sizeof(HostSlot::firstSuccessPending));
  // The fields in their order: name, downSince, firstSuccessPending.
  EXPECT_LT(offsetof(HostSlot, name), offsetof(HostSlot, downSince));
  EXPECT_LT(offsetof(HostSlot, downSince), offsetof(HostSlot, firstSuccessPending));
}

// The five words used without the lock are whole words that no reader can
// see half-written.
TEST(SharedState, WordsUsedWithoutTheLockAreLockFreeAtomics) {
  EXPECT_TRUE(sharedState.refreshDelaySeconds.is_lock_free());
  EXPECT_TRUE(sharedState.alarmEnabled.is_lock_free());
  EXPECT_TRUE(sharedState.alarmActive.is_lock_free());
  EXPECT_TRUE(sharedState.sweepRestartRequested.is_lock_free());
  EXPECT_TRUE(sharedState.commandMailslot.bits.is_lock_free());
  EXPECT_EQ(4u, sizeof sharedState.alarmActive);
}

TEST(SharedState, HandleWordKeepsTheHandleWhole) {
  HandleWord word{0};
  const HANDLE values[] = {INVALID_HANDLE_VALUE, NULL,
                           reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234))};
  for (HANDLE h : values) {
    WriteWord(word, h);
    EXPECT_EQ(h, ReadWord(word));
  }
}

}  // namespace
