// linewdctl report over a log of 1,000,000 events: the whole run of the
// built program, reading, figures and rendering, as an operator runs it,
// against the goal of 3 seconds. The log holds 50 hosts that go down and
// come back every 40 seconds in turn (an outage event and a restoration
// event each, with the service's own texts), in a machine root of its own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/win32.h"

namespace {

constexpr int64_t kEvents = 1000000;
constexpr int64_t kStart = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr int64_t kStep = 20;           // seconds from one event to the next
constexpr double kGoalSeconds = 3.0;

// Makes the log: one event through the layer's writer (so that the file
// and its table are the layer's own), then the rest in one transaction.
bool MakeLog(const std::string& root) {
  setenv("LINEWARDEN_ROOT", root.c_str(), 1);
  HANDLE source = RegisterEventSourceA(nullptr, "Linewarden");
  const char* text = "the log begins";
  bool ok = source != nullptr &&
            ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0x000203E8, nullptr, 1, 0, &text,
                         nullptr) == TRUE;
  if (source != nullptr) DeregisterEventSource(source);
  sqlite3* db = nullptr;
  if (!ok || sqlite3_open((root + "/eventlog.db").c_str(), &db) != SQLITE_OK) return false;
  char insert[2048];
  snprintf(insert, sizeof insert,
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %lld) "
           "INSERT INTO event (log, source, type, category, event_id, time_generated, strings, "
           "num_strings, data) SELECT 'Application', 'Linewarden', "
           "CASE i %% 2 WHEN 0 THEN 1 ELSE 4 END, 0, "
           "CASE i %% 2 WHEN 0 THEN 3221357546 ELSE 132072 END, %lld + i * %lld, "
           "CAST(CASE i %% 2 WHEN 0 THEN "
           "'ICMP connection to 192.0.2.' || (i / 2 %% 50 + 1) || ' (host-' || (i / 2 %% 50) || "
           "'.branch.example.net) failed.    Request timed out.' "
           "ELSE 'Connection restored after previous failure.  The connection was down for "
           "20 seconds.' || char(13, 10, 13, 10) || 'ICMP connection to 192.0.2.' || "
           "(i / 2 %% 50 + 1) || ' (host-' || (i / 2 %% 50) || '.branch.example.net) successful.  "
           "Round-trip time was less than 5 ms.' END || char(0) AS BLOB), 1, NULL FROM n",
           static_cast<long long>(kEvents - 1), static_cast<long long>(kStart),
           static_cast<long long>(kStep));
  ok = ok && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
       sqlite3_exec(db, insert, nullptr, nullptr, nullptr) == SQLITE_OK &&
       sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) fprintf(stderr, "cannot make the log: %s\n", sqlite3_errmsg(db));
  sqlite3_close(db);
  return ok;
}

// Runs linewdctl report on the whole log; true when it exits 0.
bool RunReport(const std::string& root, const char* format) {
  std::string since = std::to_string(kStart);
  pid_t child = fork();
  if (child == 0) {
    setenv("LINEWARDEN_ROOT", root.c_str(), 1);
    setenv("TZ", "UTC", 1);
    freopen("/dev/null", "w", stdout);
    std::string svg = root + "/report.svg";
    // The whole span of the log: 2023-11-14 22:13 on for 232 days.
    execl(LW_LINEWDCTL, "linewdctl", "report", "--since", "2023-11-14 22:13:20", "--until",
          "2024-07-04 00:00", format, (std::string(format) == "--svg" ? svg.c_str() : nullptr),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void Report(benchmark::State& state, const char* format) {
  char folder[] = "/tmp/linewarden-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr || !MakeLog(folder)) {
    state.SkipWithError("cannot make the log");
    return;
  }
  double worst = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    if (!RunReport(folder, format)) {
      state.SkipWithError("linewdctl report failed");
      break;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    worst = seconds > worst ? seconds : worst;
    state.SetIterationTime(seconds);
  }
  state.counters["events"] = static_cast<double>(kEvents);
  state.counters["worst_s"] = worst;
  // The bench table reads these two as the goal and the verdict.
  state.counters["goal_s"] = kGoalSeconds;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// The table, and the table with the picture.
void BM_ReportOneMillionEvents(benchmark::State& state) { Report(state, "--json"); }
void BM_ReportOneMillionEventsWithPicture(benchmark::State& state) { Report(state, "--svg"); }

BENCHMARK(BM_ReportOneMillionEvents)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportOneMillionEventsWithPicture)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
