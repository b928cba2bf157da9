// The monitor sweep on the net and timing doubles, with the real event log
// family in a fresh machine root and a real configMutex.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/shared_state.h"
#include "doubles/net_double.h"
#include "doubles/timing_double.h"
#include "eventlog/event_sink.h"
#include "monitor/sweep.h"
#include "platform/event_log_reading.h"
#include "platform/posix/testing.h"
#include "support/call_gate.h"
#include "support/temp_root.h"
#include "support/watched_thread.h"

namespace {

namespace net = lwtest::net;
namespace timing = lwtest::timing;

const char kRestoredFormat[] =
    "Connection restored after previous failure.  The connection was down for %s.\r\n\r\n%s";

// The probe's sentences for the double's outcomes used here.
std::string Success(const std::string& address) {
  return "ICMP connection to " + address + " successful.  Round-trip time was less than 5 ms.";
}
std::string TimedOut(const std::string& address) {
  return "ICMP connection to " + address + " failed.    Request timed out.";
}
std::string Restored(const std::string& duration, const std::string& address) {
  char text[RESTORATION_TEXT_SIZE];
  snprintf(text, sizeof text, kRestoredFormat, duration.c_str(), Success(address).c_str());
  return text;
}

struct Event {
  WORD type;
  DWORD id;
  std::string text;
  bool operator==(const Event& o) const { return type == o.type && id == o.id && text == o.text; }
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{type " << e.type << ", id 0x" << std::hex << e.id << std::dec << ", \"" << e.text
             << "\"}";
}

Event Outage(const std::string& text) { return Event{EVENTLOG_ERROR_TYPE, MSG_ERROR, text}; }
Event Information(const std::string& text) {
  return Event{EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION, text};
}

class SweepTest : public lwtest::RootTest {
 protected:
  void SetUp() override {
    net::Reset();
    // The service starts Windows Sockets before the monitor runs.
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    timing::Reset();
    timing::SetClock(kStart);
    for (HostSlot& slot : sharedState.hosts) slot = HostSlot{};
    WriteWord(sharedState.refreshDelaySeconds, 30);
    sharedState.icmpTimeoutMs = 1000;
    sharedState.manualReset = 0;
    sharedState.logSuccessMsgs = 1;
    WriteWord(sharedState.alarmActive, 0);
    WriteWord(sharedState.sweepRestartRequested, 0);
    sharedState.configMutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(nullptr, sharedState.configMutex);
  }
  void TearDown() override {
    // Every sweep gave the mutex back.
    EXPECT_EQ(WAIT_OBJECT_0, WaitOnMutexFromAnotherThread());
    CloseHandle(sharedState.configMutex);
    sharedState.configMutex = nullptr;
    EXPECT_EQ(0, net::OpenEchoHandles());
    EXPECT_EQ(0, WSACleanup());
  }

  static DWORD WaitOnMutexFromAnotherThread() {
    DWORD result = WAIT_FAILED;
    std::thread other([&] {
      result = WaitForSingleObject(sharedState.configMutex, 0);
      if (result == WAIT_OBJECT_0) ReleaseMutex(sharedState.configMutex);
    });
    other.join();
    return result;
  }

  // A slot as a parameter load leaves it: pending.
  static void SetHost(int slot, const std::string& name) {
    HostSlot& h = sharedState.hosts[slot];
    snprintf(h.name, sizeof h.name, "%s", name.c_str());
    h.downSince = 0;
    h.firstSuccessPending = 1;
  }
  static void Answer(const std::string& address) { net::SetEcho(address, net::Echo{}); }
  static void Silence(const std::string& address) {
    net::Echo e;
    e.status = IP_REQ_TIMED_OUT;
    e.roundTripMs = 0;
    net::SetEcho(address, e);
  }
  static void Respond(const std::string& address, bool answers) {
    if (answers) {
      Answer(address);
    } else {
      Silence(address);
    }
  }
  // A command comes from the mailslot while `address` is being probed.
  static void RequestRestartDuringProbeOf(const std::string& address) {
    net::SetEchoHook([address](const std::string& probed) {
      if (probed == address) WriteWord(sharedState.sweepRestartRequested, 1);
    });
  }

  void Sweep() { RunSweep(&texts); }

  // The events written so far, as eventlog.db holds them.
  static std::vector<Event> Events() {
    std::vector<lw::eventlog::EventRecord> records;
    EXPECT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(0, "", &records));
    std::vector<Event> events;
    for (const auto& r : records) {
      EXPECT_EQ("Linewarden", r.source);
      EXPECT_EQ(1u, r.strings.size());
      events.push_back(Event{r.type, r.eventId, r.strings.empty() ? "" : r.strings[0]});
    }
    return events;
  }

  static constexpr time_t kStart = 1700000000;
  MonitorTexts texts;
};


// ---------------------------------------------------------------------------
// The slot transitions, one probe result each, in a sweep that runs to its
// end.
// ---------------------------------------------------------------------------

enum class From { Pending, Up, DownPending, DownUp };

struct Transition {
  const char* name;
  From from;
  bool answers;
  int32_t logSuccessMsgs;
  // expected afterwards
  bool down;  // downSince set (to the sweep's time when it was 0 before)
  int32_t firstSuccessPending;
  int events;  // 0 or 1: the event below
  bool outageEvent;
};

void PrintTo(const Transition& c, std::ostream* out) { *out << c.name; }

class SweepTransitionTest : public SweepTest, public ::testing::WithParamInterface<Transition> {};

TEST_P(SweepTransitionTest, FollowsTheTable) {
  const Transition& t = GetParam();
  const std::string host = "127.0.0.9";
  const time_t earlier = kStart - 125;
  SetHost(3, host);
  HostSlot& slot = sharedState.hosts[3];
  switch (t.from) {
    case From::Pending: break;
    case From::Up: slot.firstSuccessPending = 0; break;
    case From::DownPending: slot.downSince = earlier; break;
    case From::DownUp:
      slot.downSince = earlier;
      slot.firstSuccessPending = 0;
      break;
  }
  sharedState.logSuccessMsgs = t.logSuccessMsgs;
  Respond(host, t.answers);
  WriteWord(sharedState.alarmActive, t.answers ? 1 : 0);  // each sweep's end decides it

  Sweep();

  EXPECT_EQ((std::vector<std::string>{host}), net::EchoTargets());
  bool wasDown = t.from == From::DownPending || t.from == From::DownUp;
  time_t expectedDownSince = !t.down ? 0 : (wasDown ? earlier : kStart);
  EXPECT_EQ(expectedDownSince, slot.downSince);
  EXPECT_EQ(t.firstSuccessPending, slot.firstSuccessPending);
  EXPECT_EQ(t.answers ? 0 : 1, ReadWord(sharedState.alarmActive));
  EXPECT_STREQ(host.c_str(), slot.name);

  std::vector<Event> expected;
  if (t.events == 1) {
    if (t.outageEvent) {
      expected.push_back(Outage(TimedOut(host)));
    } else if (wasDown) {
      expected.push_back(Information(Restored("2 minutes, 5 seconds", host)));
    } else {
      expected.push_back(Information(Success(host)));
    }
  }
  EXPECT_EQ(expected, Events());
}

INSTANTIATE_TEST_SUITE_P(
    Slots, SweepTransitionTest,
    ::testing::Values(
        Transition{"PendingAnswersFirstSuccessReported", From::Pending, true, 1, false, 0, 1, false},
        Transition{"PendingAnswersNotReported", From::Pending, true, 0, false, 1, 0, false},
        // Only the value 1 allows the first-success event.
        Transition{"PendingAnswersSwitchNotOneNotReported", From::Pending, true, 2, false, 1, 0,
                   false},
        Transition{"PendingFails", From::Pending, false, 1, true, 1, 1, true},
        Transition{"UpAnswers", From::Up, true, 1, false, 0, 0, false},
        Transition{"UpFails", From::Up, false, 1, true, 0, 1, true},
        Transition{"DownFailsAgain", From::DownUp, false, 1, true, 0, 0, false},
        Transition{"DownPendingFailsAgain", From::DownPending, false, 1, true, 1, 0, false},
        Transition{"DownAnswersRestored", From::DownUp, true, 1, false, 0, 1, false},
        Transition{"DownPendingAnswersRestored", From::DownPending, true, 1, false, 0, 1, false},
        Transition{"DownAnswersRestoredWithoutSuccessMessages", From::DownPending, true, 0, false,
                   0, 1, false}),
    [](const ::testing::TestParamInfo<Transition>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Outages over many sweeps.
// ---------------------------------------------------------------------------

// A host that fails at its first probe after a load and answers much later:
// one outage event, one restoration event with the whole length, no
// first-success event; the alarm is set by every failing sweep and cleared
// by the first one without a failure.
TEST_F(SweepTest, OneOutageAndOneRestorationOverManyFailingSweeps) {
  SetHost(0, "127.0.0.1");
  SetHost(1, "127.0.0.2");
  Answer("127.0.0.1");
  Silence("127.0.0.2");
  for (int sweep = 0; sweep < 12; ++sweep) {
    Sweep();
    EXPECT_EQ(1, ReadWord(sharedState.alarmActive)) << "sweep " << sweep;
    EXPECT_EQ(kStart, sharedState.hosts[1].downSince) << "sweep " << sweep;
    if (sweep == 4) WriteWord(sharedState.alarmActive, 0);  // a "RESET" in the pause
    timing::AdvanceClock(300);
  }
  Answer("127.0.0.2");
  Sweep();
  EXPECT_EQ(0, ReadWord(sharedState.alarmActive));
  EXPECT_EQ(0, sharedState.hosts[1].downSince);
  EXPECT_EQ(0, sharedState.hosts[1].firstSuccessPending);
  Sweep();
  EXPECT_EQ((std::vector<Event>{Information(Success("127.0.0.1")), Outage(TimedOut("127.0.0.2")),
                                Information(Restored("1 hour, 0 seconds", "127.0.0.2"))}),
            Events());
  EXPECT_EQ(size_t{2 * 14}, net::EchoTargets().size());
}

TEST_F(SweepTest, RestorationInTheSameSecondAsTheOutageTakesLessThanOneSecond) {
  SetHost(0, "127.0.0.1");
  Silence("127.0.0.1");
  Sweep();
  Answer("127.0.0.1");
  Sweep();
  EXPECT_EQ((std::vector<Event>{Outage(TimedOut("127.0.0.1")),
                                Information(Restored("less than 1 second", "127.0.0.1"))}),
            Events());
}

// The outage is timed from the moment its first failed probe was handled,
// that is after that probe's wait.
TEST_F(SweepTest, OutageIsTimedFromWhenItsFirstFailureWasHandled) {
  SetHost(0, "127.0.0.1");
  Silence("127.0.0.1");
  net::SetEchoHook([](const std::string&) { timing::AdvanceClock(10); });
  Sweep();
  EXPECT_EQ(kStart + 10, sharedState.hosts[0].downSince);
  Answer("127.0.0.1");
  Sweep();  // handled at kStart + 20
  EXPECT_EQ(Information(Restored("10 seconds", "127.0.0.1")), Events().back());
}

TEST_F(SweepTest, WithoutSuccessMessagesAPendingSlotStaysPendingUntilAnOutage) {
  sharedState.logSuccessMsgs = 0;
  SetHost(0, "127.0.0.1");
  Answer("127.0.0.1");
  for (int i = 0; i < 3; ++i) Sweep();
  EXPECT_EQ(1, sharedState.hosts[0].firstSuccessPending);
  EXPECT_TRUE(Events().empty());
  Silence("127.0.0.1");
  Sweep();
  timing::AdvanceClock(61);
  Answer("127.0.0.1");
  Sweep();
  Sweep();
  EXPECT_EQ((std::vector<Event>{Outage(TimedOut("127.0.0.1")),
                                Information(Restored("1 minute, 1 second", "127.0.0.1"))}),
            Events());
  EXPECT_EQ(0, sharedState.hosts[0].firstSuccessPending);
}

// ---------------------------------------------------------------------------
// The table: empty slots, the order of probes, the mutex.
// ---------------------------------------------------------------------------

TEST_F(SweepTest, EmptySlotsBetweenNamedOnesArePassedOver) {
  SetHost(0, "127.0.0.1");
  SetHost(5, "127.0.0.6");
  SetHost(6, "localhost");
  SetHost(HOST_TABLE_SIZE - 1, "127.0.0.255");
  net::AddName("localhost", {"127.0.0.7"});
  for (const char* a : {"127.0.0.1", "127.0.0.6", "127.0.0.7", "127.0.0.255"}) Answer(a);
  Sweep();
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.6", "127.0.0.7", "127.0.0.255"}),
            net::EchoTargets());
  EXPECT_EQ((std::vector<Event>{Information(Success("127.0.0.1")), Information(Success("127.0.0.6")),
                                Information("ICMP connection to 127.0.0.7 (localhost) successful.  "
                                            "Round-trip time was less than 5 ms."),
                                Information(Success("127.0.0.255"))}),
            Events());
  for (int slot : {1, 2, 3, 4, 7, 100, HOST_TABLE_SIZE - 2}) {
    EXPECT_EQ(0, sharedState.hosts[slot].firstSuccessPending) << slot;
    EXPECT_EQ(0, sharedState.hosts[slot].downSince) << slot;
  }
}

TEST_F(SweepTest, AnEmptyTableProbesNothingAndClearsTheAlarmUnlessManualReset) {
  for (int32_t manualReset : {0, 1}) {
    sharedState.manualReset = manualReset;
    WriteWord(sharedState.alarmActive, 1);
    Sweep();
    EXPECT_EQ(manualReset, ReadWord(sharedState.alarmActive)) << manualReset;
  }
  EXPECT_TRUE(net::EchoTargets().empty());
  EXPECT_TRUE(Events().empty());
}

// A parameter reload cannot run during a sweep: the sweep holds configMutex
// across every probe.
TEST_F(SweepTest, HoldsTheMutexAcrossEveryProbe) {
  SetHost(0, "127.0.0.1");
  SetHost(9, "127.0.0.10");
  std::vector<DWORD> waits;
  net::SetEchoHook([&](const std::string&) { waits.push_back(WaitOnMutexFromAnotherThread()); });
  Sweep();
  EXPECT_EQ((std::vector<DWORD>{WAIT_TIMEOUT, WAIT_TIMEOUT}), waits);
}

// ---------------------------------------------------------------------------
// A restart request during a probe.
// ---------------------------------------------------------------------------

struct Discard {
  const char* name;
  bool startsDown;
  bool answers;
};

void PrintTo(const Discard& c, std::ostream* out) { *out << c.name; }

class SweepDiscardTest : public SweepTest, public ::testing::WithParamInterface<Discard> {};

// The probe during which the request came leaves its slot as it was, even
// when its result would have opened or closed an outage; the slots after it
// are not probed; the next sweep probes them all again.
TEST_P(SweepDiscardTest, DiscardsThatProbesResult) {
  const Discard& d = GetParam();
  SetHost(0, "127.0.0.1");
  SetHost(1, "127.0.0.2");
  SetHost(2, "127.0.0.3");
  Answer("127.0.0.1");
  Answer("127.0.0.3");
  Respond("127.0.0.2", d.answers);
  HostSlot& slot = sharedState.hosts[1];
  if (d.startsDown) {
    slot.downSince = kStart - 50;
    slot.firstSuccessPending = 0;
  }
  const HostSlot before = slot;
  RequestRestartDuringProbeOf("127.0.0.2");
  Sweep();
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.2"}), net::EchoTargets());
  EXPECT_EQ(before.downSince, slot.downSince);
  EXPECT_EQ(before.firstSuccessPending, slot.firstSuccessPending);
  EXPECT_EQ((std::vector<Event>{Information(Success("127.0.0.1"))}), Events());
  EXPECT_EQ(1, sharedState.hosts[2].firstSuccessPending);

  // The next sweep clears the request at its start and goes all the way.
  net::SetEchoHook(nullptr);
  Sweep();
  EXPECT_EQ(0, ReadWord(sharedState.sweepRestartRequested));
  EXPECT_EQ(size_t{5}, net::EchoTargets().size());
  std::vector<Event> events = Events();
  ASSERT_EQ(3u, events.size());
  if (d.answers && d.startsDown) {
    EXPECT_EQ(Information(Restored("50 seconds", "127.0.0.2")), events[1]);
  } else if (d.answers) {
    EXPECT_EQ(Information(Success("127.0.0.2")), events[1]);
  } else if (!d.startsDown) {
    EXPECT_EQ(Outage(TimedOut("127.0.0.2")), events[1]);
  }
  EXPECT_EQ(Information(Success("127.0.0.3")), events.back());
}

INSTANTIATE_TEST_SUITE_P(
    Probes, SweepDiscardTest,
    ::testing::Values(Discard{"WouldOpenAnOutage", false, false},
                      Discard{"WouldCloseAnOutage", true, true},
                      Discard{"WouldReportAFirstSuccess", false, true}),
    [](const ::testing::TestParamInfo<Discard>& info) { return std::string(info.param.name); });

TEST_F(SweepTest, RequestMadeBeforeTheSweepIsMetByIt) {
  SetHost(0, "127.0.0.1");
  Answer("127.0.0.1");
  WriteWord(sharedState.sweepRestartRequested, 1);
  Sweep();
  EXPECT_EQ((std::vector<Event>{Information(Success("127.0.0.1"))}), Events());
  EXPECT_EQ(0, ReadWord(sharedState.sweepRestartRequested));
}

// The request is cleared only once the mutex is held: one made while the
// sweep still waits for it (behind a reload) is met by that sweep, which
// then runs to its end.
TEST_F(SweepTest, RequestMadeWhileTheSweepWaitsForTheMutexIsMetByIt) {
  SetHost(0, "127.0.0.1");
  SetHost(1, "127.0.0.2");
  Answer("127.0.0.1");
  Answer("127.0.0.2");
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sharedState.configMutex, INFINITE));  // a reload
  lwtest::WatchedThread monitor;
  monitor.Start([this] { Sweep(); });
  ASSERT_TRUE(lwtest::WaitFor([&] { return monitor.InFutexWait(); }));
  WriteWord(sharedState.sweepRestartRequested, 1);  // the listener, after its reload
  ASSERT_TRUE(ReleaseMutex(sharedState.configMutex));
  monitor.Join();
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.2"}), net::EchoTargets());
  EXPECT_EQ(0, ReadWord(sharedState.sweepRestartRequested));
  EXPECT_EQ(size_t{2}, Events().size());
}

// A sweep that a command ended early leaves the request standing for the
// pause: no pause follows, and the next sweep begins at once and probes
// every host, in a real run 30 seconds sooner than after a full pause.
TEST_F(SweepTest, ASweepEndedEarlyIsFollowedByNoPause) {
  SetHost(0, "127.0.0.1");
  SetHost(1, "127.0.0.2");
  Answer("127.0.0.1");
  Answer("127.0.0.2");
  WriteWord(sharedState.refreshDelaySeconds, 30);
  RequestRestartDuringProbeOf("127.0.0.1");
  Sweep();
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1"}), net::EchoTargets());
  EXPECT_EQ(1, ReadWord(sharedState.sweepRestartRequested));
  PauseBetweenSweeps();
  EXPECT_EQ(std::vector<DWORD>{}, timing::Sleeps());
  net::SetEchoHook(nullptr);
  Sweep();
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.2"}), net::EchoTargets());
}

// ---------------------------------------------------------------------------
// The alarm at a sweep's end.
// ---------------------------------------------------------------------------

struct AlarmCase {
  const char* name;
  bool failureBeforeTheRequest;  // slot 0 fails (else it answers)
  bool restartDuringSlot1;       // the request comes during the probe of slot 1
  bool slot1Fails;
  int32_t manualReset;
  int32_t alarmBefore;
  int32_t alarmAfter;
};

void PrintTo(const AlarmCase& c, std::ostream* out) { *out << c.name; }

class SweepAlarmTest : public SweepTest, public ::testing::WithParamInterface<AlarmCase> {};

TEST_P(SweepAlarmTest, SetsOrClearsTheAlarm) {
  const AlarmCase& c = GetParam();
  SetHost(0, "127.0.0.1");
  SetHost(1, "127.0.0.2");
  Respond("127.0.0.1", !c.failureBeforeTheRequest);
  Respond("127.0.0.2", !c.slot1Fails);
  if (c.restartDuringSlot1) RequestRestartDuringProbeOf("127.0.0.2");
  sharedState.manualReset = c.manualReset;
  WriteWord(sharedState.alarmActive, c.alarmBefore);
  Sweep();
  EXPECT_EQ(c.alarmAfter, ReadWord(sharedState.alarmActive));
}

INSTANTIATE_TEST_SUITE_P(
    Rule, SweepAlarmTest,
    ::testing::Values(
        // Complete sweeps.
        AlarmCase{"AllAnswerClears", false, false, false, 0, 1, 0},
        AlarmCase{"AllAnswerManualResetKeeps", false, false, false, 1, 1, 1},
        AlarmCase{"AllAnswerAnyNonZeroManualResetKeeps", false, false, false, 2, 1, 1},
        AlarmCase{"AllAnswerManualResetDoesNotSet", false, false, false, 1, 0, 0},
        AlarmCase{"FailureSets", false, false, true, 0, 0, 1},
        AlarmCase{"FailureSetsWithManualReset", true, false, false, 1, 0, 1},
        // Sweeps ended early by a request.
        AlarmCase{"EarlyEndAfterAFailureLeavesItOff", true, true, false, 0, 0, 0},
        AlarmCase{"EarlyEndAfterAFailureLeavesItOn", true, true, false, 0, 1, 1},
        AlarmCase{"EarlyEndWithoutFailureClears", false, true, true, 0, 1, 0},
        AlarmCase{"EarlyEndWithoutFailureManualResetKeeps", false, true, true, 1, 1, 1}),
    [](const ::testing::TestParamInfo<AlarmCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The pause.
// ---------------------------------------------------------------------------

struct PauseCase {
  const char* name;
  int32_t delay;
  bool requestBefore;
  int requestAtSleep;  // 0: none; n: the hook of the n-th sleep sets the request
  int delayChangeAtSleep;
  int32_t newDelay;
  size_t sleeps;
};

void PrintTo(const PauseCase& c, std::ostream* out) { *out << c.name; }

class SweepPauseTest : public SweepTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(SweepPauseTest, CountsOneSecondStepsAndEndsOnARequest) {
  const PauseCase& c = GetParam();
  WriteWord(sharedState.refreshDelaySeconds, c.delay);
  WriteWord(sharedState.sweepRestartRequested, c.requestBefore ? 1 : 0);
  int count = 0;
  timing::SetSleepHook([&](DWORD) {
    ++count;
    if (count == c.requestAtSleep) WriteWord(sharedState.sweepRestartRequested, 1);
    if (count == c.delayChangeAtSleep) WriteWord(sharedState.refreshDelaySeconds, c.newDelay);
  });
  PauseBetweenSweeps();
  EXPECT_EQ(std::vector<DWORD>(c.sleeps, 1000), timing::Sleeps());
  // The pause leaves the request for the next sweep to clear.
  EXPECT_EQ(c.requestBefore || (c.requestAtSleep != 0 && c.requestAtSleep <= int(c.sleeps)) ? 1 : 0,
            ReadWord(sharedState.sweepRestartRequested));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SweepPauseTest,
    ::testing::Values(PauseCase{"FullPause", 5, false, 0, 0, 0, 5},
                      PauseCase{"OneSecond", 1, false, 0, 0, 0, 1},
                      PauseCase{"ZeroDelayNoPause", 0, false, 0, 0, 0, 0},
                      PauseCase{"NegativeDelayNoPause", -3, false, 0, 0, 0, 0},
                      PauseCase{"RequestBeforeNoPause", 5, true, 0, 0, 0, 0},
                      PauseCase{"RequestDuringThirdStep", 5, false, 3, 0, 0, 3},
                      PauseCase{"RequestDuringLastStep", 5, false, 5, 0, 0, 5},
                      PauseCase{"ShorterDelayCountsAtOnce", 10, false, 0, 2, 4, 4},
                      PauseCase{"DelayAlreadyPassedEndsAfterTheStep", 10, false, 0, 6, 3, 6},
                      PauseCase{"LongerDelayCountsAtOnce", 2, false, 0, 1, 4, 4}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return std::string(info.param.name); });

TEST_F(SweepTest, PauseStepSleepsOneSecondAndCounts) {
  WriteWord(sharedState.refreshDelaySeconds, 2);
  int32_t steps = 0;
  EXPECT_EQ(1, PauseStep(&steps));
  EXPECT_EQ(1, steps);
  EXPECT_EQ(0, PauseStep(&steps));
  EXPECT_EQ(2, steps);
  WriteWord(sharedState.sweepRestartRequested, 1);
  steps = 0;
  EXPECT_EQ(0, PauseStep(&steps));
  EXPECT_EQ(0, steps);
  EXPECT_EQ((std::vector<DWORD>{1000, 1000}), timing::Sleeps());
}

// ---------------------------------------------------------------------------
// The thread: sweeps and pauses in turn, the mutex free during the pause.
// ---------------------------------------------------------------------------

TEST_F(SweepTest, MonitorThreadSweepsThenPausesWithoutEnd) {
  SetHost(0, "127.0.0.1");
  SetHost(1, "127.0.0.2");
  Answer("127.0.0.1");
  Silence("127.0.0.2");
  WriteWord(sharedState.refreshDelaySeconds, 3);
  timing::SetSleepAdvancesClock(true);

  // The thread runs until the 7th sleep of its pauses (the first of its
  // third pause) and is held there for good: it never ends by itself.
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool reached = false;
    DWORD mutexWait = WAIT_FAILED;
  };
  static Gate* gate = new Gate;  // outlives the test: the thread is still held at exit
  int sleeps = 0;
  timing::SetSleepHook([&sleeps](DWORD) {
    if (++sleeps != 7) return;
    DWORD wait = WaitOnMutexFromAnotherThread();
    std::unique_lock<std::mutex> guard(gate->lock);
    gate->mutexWait = wait;
    gate->reached = true;
    gate->changed.notify_all();
    gate->changed.wait(guard, [] { return false; });
  });
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, MonitorThread, nullptr, 0, &id);
  ASSERT_NE(nullptr, thread);
  {
    std::unique_lock<std::mutex> guard(gate->lock);
    ASSERT_TRUE(gate->changed.wait_for(guard, std::chrono::seconds(30), [] { return gate->reached; }))
        << "the monitor never reached its third pause";
    EXPECT_EQ(WAIT_OBJECT_0, gate->mutexWait) << "configMutex is free during the pause";
  }
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2",
                                      "127.0.0.1", "127.0.0.2"}),
            net::EchoTargets());
  EXPECT_EQ(std::vector<DWORD>(7, 1000), timing::Sleeps());
  EXPECT_EQ((std::vector<Event>{Information(Success("127.0.0.1")), Outage(TimedOut("127.0.0.2"))}),
            Events());
  EXPECT_EQ(kStart, sharedState.hosts[1].downSince);
  EXPECT_EQ(1, ReadWord(sharedState.alarmActive));
}

// A pause suspends the monitor between two of its layer calls: here at the
// return from the first sleep of its pause. While it is parked it probes
// nothing and writes no event, though a host has come back; once resumed it
// goes on with its next sweep, which reports the restoration.
TEST_F(SweepTest, ASuspendedMonitorProbesNothingUntilResumed) {
  SetHost(0, "127.0.0.1");
  SetHost(1, "127.0.0.2");
  Answer("127.0.0.1");
  Silence("127.0.0.2");
  WriteWord(sharedState.refreshDelaySeconds, 1);

  // The thread is held in its first sleep until the test has suspended it,
  // and in its second one for good.
  // Outlives the test: the thread is still held at exit.
  static lwtest::CallGate* gate = new lwtest::CallGate(1, 2);
  timing::SetSleepHook([](DWORD) { gate->Pass(); });
  auto heldAt = [] { return gate->Calls(); };

  HANDLE thread = CreateThread(nullptr, 0, MonitorThread, nullptr, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_TRUE(lwtest::WaitFor([&] { return heldAt() == 1; })) << "the first pause never came";
  const std::vector<std::string> firstSweep{"127.0.0.1", "127.0.0.2"};
  ASSERT_EQ(firstSweep, net::EchoTargets());
  const std::vector<Event> firstEvents{Information(Success("127.0.0.1")),
                                       Outage(TimedOut("127.0.0.2"))};
  ASSERT_EQ(firstEvents, Events());

  ASSERT_EQ(0u, SuspendThread(thread));
  Answer("127.0.0.2");
  gate->Release();
  // Parked on its way out of the sleep; a monitor that ran on would reach
  // its next pause instead, after another sweep.
  ASSERT_TRUE(lwtest::WaitFor([&] { return lw::testing::IsParked(thread) || heldAt() == 2; }));
  EXPECT_TRUE(lw::testing::IsParked(thread));
  EXPECT_EQ(firstSweep, net::EchoTargets());
  EXPECT_EQ(firstEvents, Events());
  EXPECT_EQ(1, heldAt());

  ASSERT_EQ(1u, ResumeThread(thread));
  ASSERT_TRUE(lwtest::WaitFor([&] { return heldAt() == 2; })) << "the resumed monitor never swept";
  EXPECT_FALSE(lw::testing::IsParked(thread));
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2"}),
            net::EchoTargets());
  EXPECT_EQ((std::vector<Event>{Information(Success("127.0.0.1")), Outage(TimedOut("127.0.0.2")),
                                Information(Restored("less than 1 second", "127.0.0.2"))}),
            Events());
  CloseHandle(thread);
}

}  // namespace
