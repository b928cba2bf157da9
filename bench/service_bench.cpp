// The running service as an administrator sees it: how long "install" takes
// to a running service, how long a "REFRESH" takes to its first event, and
// what the service costs in resident memory and CPU while idle and while it
// sweeps 255 loopback hosts. Each benchmark runs the built linewd and
// linewdctl on a machine root of its own under the temporary folder.
//
//   build/bench/bench_service [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::string;
using Clock = std::chrono::steady_clock;

const char kParameters[] =
    "'HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters'";

int Run(const string& commandLine, string* output = nullptr) {
  FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  string out;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int raw = pclose(pipe);
  if (output != nullptr) *output = out;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// A machine root of its own for as long as the object lives; the service
// on it is removed, and killed by its process id if it will not go.
class Machine {
 public:
  Machine() {
    string pattern = "/tmp/linewarden-bench-XXXXXX";
    path_ = mkdtemp(pattern.data());
    setenv("LINEWARDEN_ROOT", path_.c_str(), 1);
  }
  ~Machine() {
    Run(string(LW_LINEWD) + " remove");
    for (pid_t pid : ServicePids()) kill(pid, SIGKILL);
    unsetenv("LINEWARDEN_ROOT");
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  int Install() { return Run(string(LW_LINEWD) + " install"); }
  int Remove() { return Run(string(LW_LINEWD) + " remove"); }
  int Ctl(const string& arguments) { return Run(string(LW_LINEWDCTL) + " " + arguments); }

  int State() {
    string out;
    if (Run(string(LW_LINEWDCTL) + " sc query Linewarden", &out) != 0) return -1;
    std::smatch m;
    static const std::regex state("STATE\\s*:\\s*([0-9]+)");
    return std::regex_search(out, m, state) ? std::stoi(m[1]) : -1;
  }

  bool WaitForState(int state, int seconds) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      if (State() == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  long long EventCount() {
    string file = path_ + "/eventlog.db";
    if (!fs::exists(file)) return 0;
    sqlite3* db = nullptr;
    long long n = 0;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM event", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        n = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }

  bool WaitForEvents(long long count, int seconds) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      if (EventCount() >= count) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

  // The linewd processes that hold a file of this root open.
  std::vector<pid_t> ServicePids() {
    std::vector<pid_t> pids;
    std::error_code ec;
    string image = fs::canonical(LW_LINEWD, ec).string();
    string prefix = path_ + "/";
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
      string name = proc.path().filename().string();
      if (name.find_first_not_of("0123456789") != string::npos) continue;
      std::error_code e2;
      if (fs::read_symlink(proc.path() / "exe", e2).string() != image) continue;
      for (const auto& fd : fs::directory_iterator(proc.path() / "fd", e2)) {
        std::error_code e3;
        if (fs::read_symlink(fd.path(), e3).string().rfind(prefix, 0) == 0) {
          pids.push_back(static_cast<pid_t>(std::stol(name)));
          break;
        }
      }
    }
    return pids;
  }

 private:
  string path_;
};

// User and system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  if (close == string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of a process, in KiB.
double ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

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
// always meet a step just begun.
void BM_RefreshToFirstEvent(benchmark::State& state) {
  std::mt19937 random(8);
  std::uniform_int_distribution<int> phaseMs(0, 999);
  Machine machine;
  if (machine.Install() != 0 || !machine.WaitForState(4, 60) ||
      machine.Ctl(string("reg add ") + kParameters + " Hosts REG_MULTI_SZ 127.0.0.1") != 0) {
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
    machine.Ctl(string("reg add ") + kParameters + " RefreshDelay REG_SZ 1");
    machine.Ctl(string("reg add ") + kParameters + " Hosts REG_MULTI_SZ" + hosts);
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
    state.counters["rss_KiB"] = ResidentKiB(pids[0]);
  }
}
void BM_IdleFootprint(benchmark::State& state) { Footprint(state, false); }
void BM_Sweep255Footprint(benchmark::State& state) { Footprint(state, true); }
BENCHMARK(BM_IdleFootprint)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Sweep255Footprint)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
