// What the benchmarks of the installed service share: a machine root of
// their own with linewd and linewdctl run on it, the service's event count
// and its process's figures from /proc.
#ifndef LINEWARDEN_BENCH_MACHINE_H
#define LINEWARDEN_BENCH_MACHINE_H

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace lwbench {

using Clock = std::chrono::steady_clock;

// Runs a shell command line with its standard error joined to its output;
// its exit code (-1 when it did not exit), the output into *output.
int Run(const std::string& commandLine, std::string* output = nullptr);

// A machine root of its own under /tmp for as long as the object lives
// (LINEWARDEN_ROOT names it meanwhile); the service on it is removed, and
// killed by its process id if it will not go.
class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  int Install();
  int Remove();
  int Ctl(const std::string& arguments);

  // The state number that sc query shows, -1 when it shows none.
  int State();
  bool WaitForState(int state, int seconds);

  // The events in the root's event log (0 before there is one).
  long long EventCount();
  // Waits until there are `count`.
  bool WaitForEvents(long long count, int seconds);
  // Runs `start` and waits until there are `count` events, without reading
  // the log while the events come; *first and *last get the moments the
  // first and the last of the new ones were committed.
  bool WatchEvents(long long count, int seconds, const std::function<void()>& start,
                   Clock::time_point* first, Clock::time_point* last);

  // The linewd processes that hold a file of this root open.
  std::vector<pid_t> ServicePids();

 private:
  void CloseEventLog();

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
};

// User and system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid);

// Resident memory of a process, in KiB.
double ResidentKiB(pid_t pid);

}  // namespace lwbench

#endif  // LINEWARDEN_BENCH_MACHINE_H
