// What the benchmarks share: a machine root of their own, with linewd and
// linewdctl run on it or with the layer called in the process itself, the
// service's event count and a process's figures from /proc.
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

// Makes a fresh folder under /tmp, private to its owner, and names it in
// LINEWARDEN_ROOT; its path, empty where none could be made.
std::string MakeRoot();
// Removes it with all it holds, and LINEWARDEN_ROOT with it.
void DropRoot(const std::string& path);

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

  // Closes this program's connection to the event log (EventCount opens it
  // again): while it is open, the log's write-ahead index is shared with
  // the service and would not count as the service's own.
  void CloseEventLog();

 private:

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
};

// A machine root of its own for the layer's calls made in this process
// (LINEWARDEN_ROOT names it while the object lives), set up as `linewd
// install` leaves it but with nothing started: the service's key, its
// default parameters and its event source, which every event looks up.
// Exits the program when the registry refuses: no figure would mean
// anything then.
class LayerRoot {
 public:
  LayerRoot();
  ~LayerRoot();
  LayerRoot(const LayerRoot&) = delete;
  LayerRoot& operator=(const LayerRoot&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Windows Sockets started and the host table of the process's shared state
// filled with 127.0.0.1 to 127.0.0.255, every slot pending, no success
// messages: the state a parameter load leaves for a full list of loopback
// hosts. Once per process; later calls change nothing.
void FillLoopbackTable();

// Every slot as a parameter load leaves it: no outage, first success not
// yet reported.
void MakePending();

// User and system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid);

// A process's memory from /proc/PID/smaps_rollup, in KiB: resident, its
// proportional share (shared pages divided among the processes that map
// them) and the private pages it has written, which no other process
// shares and the kernel cannot drop without swap. Zeros where the process
// is gone.
struct Memory {
  double rss = 0;
  double pss = 0;
  double privateDirty = 0;
};
Memory MemoryOf(pid_t pid);

// The private dirty pages, in KiB, of those of a process's mappings whose
// path (empty for an anonymous one) `which` accepts, from /proc/PID/smaps.
double PrivateDirtyOf(pid_t pid, const std::function<bool(const std::string& path)>& which);

}  // namespace lwbench

#endif  // LINEWARDEN_BENCH_MACHINE_H
