// The timing family on the real facility: Beep's contract and its choice of
// speaker, suspension inside Sleep and Beep, the calendar clock. Nothing
// here measures time, and no test sounds a real speaker: the speaker search
// points into the test's own folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "layer/kernel/parked.h"
#include "layer/win32_contract.h"
#include "platform/posix/layer.h"
#include "platform/posix/testing.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace {

using lwtest::kSentinel;
using lwtest::kPatienceMs;
using lwtest::WaitParked;

// Beep looks for speakers only in the test's folder, which holds none.
class TimingTest : public lwtest::RootTest {
 protected:
  void SetUp() override {
    lw::testing::SetSpeakerSearch({root / "input/*-event-spkr"}, {root / "console"});
  }
  void TearDown() override {
    lw::testing::SetSpeakerSearch({"/dev/input/by-path/*-event-spkr", "/dev/input/event*"},
                                  {"/dev/tty0", "/dev/console"});
  }
};

TEST_F(TimingTest, FrequencyOutsideTheSpeakersRangeFails) {
  const DWORD frequencies[] = {0, 1, 36, 32768, 0xFFFFFFFF};
  for (DWORD f : frequencies) {
    SetLastError(kSentinel);
    EXPECT_FALSE(Beep(f, 0)) << f << " Hz";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << f << " Hz";
  }
}

TEST_F(TimingTest, WithoutASpeakerTheToneSucceedsInSilence) {
  const DWORD frequencies[] = {37, 1995, 32767};
  for (DWORD f : frequencies) {
    SetLastError(kSentinel);
    EXPECT_TRUE(Beep(f, 0)) << f << " Hz";
    EXPECT_EQ(kSentinel, GetLastError()) << f << " Hz";
  }
}

long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Files that only look like speakers by their names are never written to:
// the input device must declare tones, the console must take KIOCSOUND.
TEST_F(TimingTest, FilesThatAreNoSpeakerAreLeftAlone) {
  ASSERT_EQ(0, mkdir((root / "input").c_str(), 0755));
  const std::string fakes[] = {root / "input/platform-pcspkr-event-spkr", root / "console"};
  for (const std::string& path : fakes) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f) << path;
    fclose(f);
  }
  SetLastError(kSentinel);
  EXPECT_TRUE(Beep(1995, 0));
  EXPECT_EQ(kSentinel, GetLastError());
  for (const std::string& path : fakes) EXPECT_EQ(0, FileSize(path)) << path;
}

// A worker that repeats one timing call and counts the calls that returned.
struct Repeater {
  void (*call)() = nullptr;
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
};

DWORD WINAPI Repeat(LPVOID parameter) {
  Repeater* r = static_cast<Repeater*>(parameter);
  while (!r->stop) {
    r->call();
    r->done.fetch_add(1);
  }
  return 0;
}

struct TimingCall {
  const char* name;
  void (*call)();
};

void PrintTo(const TimingCall& c, std::ostream* os) { *os << c.name; }

class SuspensionInTimingTest : public TimingTest,
                               public ::testing::WithParamInterface<TimingCall> {};

TEST_P(SuspensionInTimingTest, SuspendedThreadStopsInTheCallAndGoesOnAfterResume) {
  Repeater r;
  r.call = GetParam().call;
  HANDLE t = CreateThread(NULL, 0, Repeat, &r, 0, NULL);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(0u, SuspendThread(t));
  ASSERT_TRUE(WaitParked(t));
  const long atPark = r.done;
  std::this_thread::yield();
  EXPECT_EQ(atPark, r.done);

  EXPECT_EQ(1u, ResumeThread(t));
  EXPECT_TRUE(lwtest::WaitFor([&] { return r.done > atPark; }, kPatienceMs / 1000));
  r.stop = true;
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, kPatienceMs));
  CloseHandle(t);
}

INSTANTIATE_TEST_SUITE_P(
    Timing, SuspensionInTimingTest,
    ::testing::Values(TimingCall{"Sleep", [] { Sleep(0); }},
                      TimingCall{"Beep", [] { Beep(1995, 0); }},
                      TimingCall{"CalendarTime", [] { (void)CalendarTime(); }}),
    [](const ::testing::TestParamInfo<TimingCall>& info) { return std::string(info.param.name); });

TEST_F(TimingTest, CalendarTimeIsTheCalendarInWholeSeconds) {
  time_t before = time(nullptr);
  time_t now = CalendarTime();
  time_t after = time(nullptr);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
