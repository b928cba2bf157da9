// One sweep of 255 loopback hosts (127.0.0.1 to 127.0.0.255) with the real
// net and event log families, in a machine root of its own:
//   BM_SweepFirstSuccesses  every slot pending, so each probe writes its
//                           first-success event (255 events a sweep)
//   BM_SweepQuiet           the same sweep with nothing to report
//   BM_EventWrites          the 255 event writes of such a sweep alone
// The share of event writing in a sweep is BM_EventWrites over
// BM_SweepFirstSuccesses (or the difference of the two sweeps).
//   make bench && build/bench/bench_sweep
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/shared_state.h"
#include "eventlog/event_sink.h"
#include "monitor/sweep.h"
#include "platform/win32.h"

namespace {

// A fresh machine root for the whole run, removed at its end; never the
// system's own, so nothing goes to syslog.
struct BenchRoot {
  BenchRoot() {
    char pattern[] = "/tmp/linewarden-bench-XXXXXX";
    char* made = mkdtemp(pattern);
    if (made == nullptr) {
      perror("mkdtemp");
      exit(1);
    }
    path = made;
    setenv("LINEWARDEN_ROOT", path.c_str(), 1);
  }
  ~BenchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  static WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) {
    fprintf(stderr, "WSAStartup failed\n");
    exit(1);
  }
  sharedState.configMutex = CreateMutexA(nullptr, FALSE, nullptr);
  sharedState.icmpTimeoutMs = 1000;
  sharedState.manualReset = 0;
  WriteWord(sharedState.refreshDelaySeconds, 30);
  for (int slot = 0; slot < HOST_TABLE_SIZE; ++slot) {
    snprintf(sharedState.hosts[slot].name, HOST_NAME_SIZE, "127.0.0.%d", slot + 1);
  }
}

// Every slot as a parameter load leaves it.
void MakePending() {
  for (HostSlot& slot : sharedState.hosts) {
    slot.downSince = 0;
    slot.firstSuccessPending = 1;
  }
}

// Fails the run when a host did not answer: the figures would then hold
// time-outs, not sweeps.
bool AllUp(benchmark::State& state) {
  if (ReadWord(sharedState.alarmActive) != 0) {
    state.SkipWithError("a loopback host did not answer (is ICMP allowed here?)");
    return false;
  }
  return true;
}

// A sweep of a full table of pending slots that all answer: with success
// messages every slot writes its first success, without them none does.
void SweepPendingSlots(benchmark::State& state, int logSuccessMsgs) {
  Setup();
  sharedState.logSuccessMsgs = logSuccessMsgs;
  MonitorTexts texts;
  for (auto _ : state) {
    state.PauseTiming();
    MakePending();
    state.ResumeTiming();
    RunSweep(&texts);
  }
  if (!AllUp(state)) return;
  state.counters["hosts"] = HOST_TABLE_SIZE;
  state.counters["events"] = logSuccessMsgs ? HOST_TABLE_SIZE : 0;
  if (!logSuccessMsgs) return;
  state.counters["per_host"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * HOST_TABLE_SIZE,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_SweepFirstSuccesses(benchmark::State& state) { SweepPendingSlots(state, 1); }
void BM_SweepQuiet(benchmark::State& state) { SweepPendingSlots(state, 0); }

void BM_EventWrites(benchmark::State& state) {
  Setup();
  const char text[] =
      "ICMP connection to 127.0.0.255 successful.  Round-trip time was less than 5 ms.";
  for (auto _ : state) {
    for (int i = 0; i < HOST_TABLE_SIZE; ++i) {
      WriteServiceEvent(EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION, text);
    }
  }
  state.counters["events"] = HOST_TABLE_SIZE;
  state.counters["per_event"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * HOST_TABLE_SIZE,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

BENCHMARK(BM_SweepFirstSuccesses)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepQuiet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  BenchRoot root;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
