// One sweep of 255 loopback hosts (127.0.0.1 to 127.0.0.255) with the real
// net and event log families, on a machine root of its own that is set up as
// an installed one (registry.db with the service, its parameters and its
// event source, as `linewd install` leaves it), since every event looks its
// source up in the registry:
//   BM_SweepFirstSuccesses  every slot pending, so each probe writes its
//                           first-success event (255 events a sweep)
//   BM_SweepQuiet           the same sweep with nothing to report
//   BM_EventWrites          the 255 event writes of such a sweep alone
//   BM_SqliteFloor          255 rows written straight to SQLite: the event
//                           table, its indexes and the pragmas of
//                           eventlog.db, one transaction per row, prepared
//                           statements, nothing else
// The share of event writing in a sweep is BM_EventWrites over
// BM_SweepFirstSuccesses (or the difference of the two sweeps). At the end
// the run prints BM_EventWrites against BM_SqliteFloor of the same run: what
// the layer costs above the database itself (goal: at most 3 times).
//   make bench && build/bench/bench_sweep
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/product.h"
#include "config/shared_state.h"
#include "eventlog/event_sink.h"
#include "monitor/sweep.h"
#include "platform/posix/eventlog/eventlog_database.h"
#include "platform/win32.h"

#include "machine.h"

namespace {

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
  lwbench::FillLoopbackTable();
  sharedState.logSuccessMsgs = logSuccessMsgs;
  MonitorTexts texts;
  for (auto _ : state) {
    state.PauseTiming();
    lwbench::MakePending();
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
  lwbench::FillLoopbackTable();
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

// The floor: a database of its own beside eventlog.db, with the layer's own
// table and pragmas, and the 255 inserts each in a transaction of its own.
// The indexes of the family's table, which every write keeps too.
bool MakeIndexes(sqlite3* db, const lw::store::Schema& schema) {
  for (size_t i = 0; i < schema.indexCount; ++i) {
    if (sqlite3_exec(db, schema.indexes[i].create, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return false;
    }
  }
  return true;
}

void BM_SqliteFloor(benchmark::State& state) {
  const lw::store::Schema& schema = lw::eventlog::kSchema;
  // Made afresh for each of the runs that the library makes of this function.
  std::string file = std::string(getenv("LINEWARDEN_ROOT")) + "/floor.db";
  for (const char* suffix : {"", "-wal", "-shm"}) remove((file + suffix).c_str());
  sqlite3* db = nullptr;
  std::string pragmas =
      std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + schema.synchronous + ";";
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, schema.tables[0].create, nullptr, nullptr, nullptr) != SQLITE_OK ||
      !MakeIndexes(db, schema)) {
    state.SkipWithError("cannot make the floor's database");
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, schema.statements[lw::eventlog::kInsertEvent], -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  const char strings[] =
      "ICMP connection to 127.0.0.255 successful.  Round-trip time was less than 5 ms.";
  for (auto _ : state) {
    for (int i = 0; i < HOST_TABLE_SIZE; ++i) {
      sqlite3_step(begin);
      sqlite3_reset(begin);
      sqlite3_bind_text(insert, 1, "Application", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, serviceName, -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 3, EVENTLOG_INFORMATION_TYPE);
      sqlite3_bind_int64(insert, 4, 0);
      sqlite3_bind_int64(insert, 5, static_cast<sqlite3_int64>(MSG_INFORMATION));
      sqlite3_bind_int64(insert, 6, static_cast<sqlite3_int64>(time(nullptr)));
      sqlite3_bind_blob(insert, 7, strings, sizeof strings, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 8, 1);
      sqlite3_bind_null(insert, 9);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(insert);
      sqlite3_step(commit);
      sqlite3_reset(commit);
    }
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  state.counters["events"] = HOST_TABLE_SIZE;
}

// The console's report, with the times of the benchmarks kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

BENCHMARK(BM_SweepFirstSuccesses)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepQuiet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventWrites)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  lwbench::LayerRoot root;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto writes = reporter.times.find("BM_EventWrites/real_time");
  auto floor = reporter.times.find("BM_SqliteFloor/real_time");
  if (writes != reporter.times.end() && floor != reporter.times.end() && floor->second > 0) {
    printf("255 event writes: %.2f ms; bare SQLite floor: %.2f ms; ratio %.2f (goal: at most 3)\n",
           writes->second, floor->second, writes->second / floor->second);
  }
  return 0;
}
