// The probe on loopback beside the system's own ping tools, in one run:
//   one probe of 127.0.0.1: ProbeHost in process, `linewdctl probe`,
//   `ping -c1 -W1` and `fping -c1`, each timed one operation at a time
//   (the counter median_us is the median of all of them);
//   one pass over 127.0.0.1 to 127.0.0.255: ProbeHost host after host, as
//   a sweep does, and `fping -c1` of the same list (at its default interval
//   between hosts and at 1 ms).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "config/shared_state.h"
#include "monitor/probe.h"

extern char** environ;

namespace {

// Runs the program with its output thrown away; true when it exits 0.
bool Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Times each iteration's operation alone and reports the median.
template <typename Operation>
void TimeEach(benchmark::State& state, Operation operation) {
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = operation();
    const auto end = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("the operation failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
}

std::vector<std::string> LoopbackList() {
  std::vector<std::string> hosts;
  for (int i = 1; i <= 255; ++i) hosts.push_back("127.0.0." + std::to_string(i));
  return hosts;
}

void BM_ProbeHost_127_0_0_1(benchmark::State& state) {
  char text[PROBE_TEXT_SIZE];
  TimeEach(state, [&] { return ProbeHost("127.0.0.1", text) == 1; });
}
BENCHMARK(BM_ProbeHost_127_0_0_1)->Iterations(500)->UseRealTime();

void BM_LinewdctlProbe_127_0_0_1(benchmark::State& state) {
  TimeEach(state, [] { return Spawn({LW_LINEWDCTL, "probe", "127.0.0.1"}); });
}
BENCHMARK(BM_LinewdctlProbe_127_0_0_1)->Iterations(100)->UseRealTime();

void BM_Ping_127_0_0_1(benchmark::State& state) {
  TimeEach(state, [] { return Spawn({"ping", "-c1", "-W1", "127.0.0.1"}); });
}
BENCHMARK(BM_Ping_127_0_0_1)->Iterations(100)->UseRealTime();

void BM_Fping_127_0_0_1(benchmark::State& state) {
  TimeEach(state, [] { return Spawn({"fping", "-c1", "127.0.0.1"}); });
}
BENCHMARK(BM_Fping_127_0_0_1)->Iterations(100)->UseRealTime();

void BM_ProbeHost_Pass_127_0_0_1_to_255(benchmark::State& state) {
  const std::vector<std::string> hosts = LoopbackList();
  char text[PROBE_TEXT_SIZE];
  TimeEach(state, [&] {
    bool all = true;
    for (const std::string& h : hosts) all = ProbeHost(h.c_str(), text) == 1 && all;
    return all;
  });
}
BENCHMARK(BM_ProbeHost_Pass_127_0_0_1_to_255)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Fping_Pass_127_0_0_1_to_255(benchmark::State& state) {
  std::vector<std::string> args = {"fping", "-c1"};
  for (const std::string& h : LoopbackList()) args.push_back(h);
  TimeEach(state, [&] { return Spawn(args); });
}
BENCHMARK(BM_Fping_Pass_127_0_0_1_to_255)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same list at fping's shortest interval between hosts (1 ms instead
// of its default 10 ms), for a view of the wait that fping puts in.
void BM_FpingInterval1ms_Pass_127_0_0_1_to_255(benchmark::State& state) {
  std::vector<std::string> args = {"fping", "-c1", "-i1"};
  for (const std::string& h : LoopbackList()) args.push_back(h);
  TimeEach(state, [&] { return Spawn(args); });
}
BENCHMARK(BM_FpingInterval1ms_Pass_127_0_0_1_to_255)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  WSADATA winsock;
  if (WSAStartup(MAKEWORD(1, 1), &winsock) != 0) return 1;
  sharedState.icmpTimeoutMs = 1200;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  WSACleanup();
  return 0;
}
