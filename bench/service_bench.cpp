// The running service as an administrator sees it: how long "install" takes
// to a running service, how long a "REFRESH" takes to its first event, and
// what the service costs in resident memory and CPU while idle and while it
// sweeps 255 loopback hosts. Each benchmark runs the built linewd and
// linewdctl on a machine root of its own under the temporary folder.
//
//   build/bench/bench_service [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "machine.h"

namespace {

using lwbench::Clock;
using lwbench::CpuSeconds;
using lwbench::Machine;
using lwbench::MemoryOf;
using std::string;

const char kParameters[] =
    "'HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters'";

// From "install" to the state that sc query shows as running.
void BM_InstallToRunning(benchmark::State& state) {
  for (auto _ : state) {
    Machine machine;
    auto start = Clock::now();
    if (machine.Install() != 0 || !machine.WaitForState(4, 60)) {
      state.SkipWithError("the service did not start");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    machine.Remove();
  }
}
BENCHMARK(BM_InstallToRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// From "REFRESH" to the first-success event of one loopback host. The
// monitor notices a restart request at the next of its one-second pause
// steps, so each "REFRESH" is sent at a random point of that second (the
// wait before it is not measured); sent right after an event, it would
// always meet a step just begun. The figure is that wait: half a step on
// average, up to a whole one, against which the probe and the write are
// small; the row says so.
void BM_RefreshToFirstEvent(benchmark::State& state) {
  std::mt19937 random(8);
  std::uniform_int_distribution<int> phaseMs(0, 999);
  Machine machine;
  if (machine.Install() != 0 || !machine.WaitForState(4, 60) ||
      machine.Ctl(string("reg add ") + kParameters + " Hosts REG_MULTI_SZ 127.0.0.1 /f") != 0) {
    state.SkipWithError("the service did not start");
    return;
  }
  machine.WaitForEvents(1, 30);  // the start event
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phaseMs(random)));
    long long before = machine.EventCount();
    auto start = Clock::now();
    if (machine.Ctl("send REFRESH") != 0 || !machine.WaitForEvents(before + 1, 30)) {
      state.SkipWithError("no event after REFRESH");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetLabel("bound by the pause's one-second steps: a REFRESH waits for the next, 500 ms on average");
}
BENCHMARK(BM_RefreshToFirstEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Resident memory and CPU share of the service over a window of ten
// seconds: with no hosts (idle), and while it sweeps 127.0.0.1 to
// 127.0.0.255 without pause (RefreshDelay 1). The sweeping window begins
// after the first sweep's 255 first-success events have been written.
void Footprint(benchmark::State& state, bool sweeping) {
  Machine machine;
  if (machine.Install() != 0 || !machine.WaitForState(4, 60)) {
    state.SkipWithError("the service did not start");
    return;
  }
  machine.WaitForEvents(1, 30);
  if (sweeping) {
    string hosts;
    for (int i = 1; i <= 255; ++i) hosts += " 127.0.0." + std::to_string(i);
    machine.Ctl(string("reg add ") + kParameters + " RefreshDelay REG_SZ 1 /f");
    machine.Ctl(string("reg add ") + kParameters + " Hosts REG_MULTI_SZ" + hosts + " /f");
    auto start = Clock::now();
    machine.Ctl("send REFRESH");
    if (!machine.WaitForEvents(1 + 255, 120)) {
      state.SkipWithError("the first sweep did not report every host");
      return;
    }
    state.counters["first_sweep_ms"] =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  std::vector<pid_t> pids = machine.ServicePids();
  if (pids.size() != 1) {
    state.SkipWithError("no single service process");
    return;
  }
  const double window = 10.0;
  for (auto _ : state) {
    double cpuBefore = CpuSeconds(pids[0]);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    state.counters["cpu_percent"] = 100.0 * (CpuSeconds(pids[0]) - cpuBefore) / elapsed;
    state.counters["rss_KiB"] = MemoryOf(pids[0]).rss;
  }
}
void BM_IdleFootprint(benchmark::State& state) { Footprint(state, false); }
void BM_Sweep255Footprint(benchmark::State& state) { Footprint(state, true); }
BENCHMARK(BM_IdleFootprint)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Sweep255Footprint)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
