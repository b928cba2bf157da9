#include "machine.h"

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace lwbench {

namespace fs = std::filesystem;
using std::string;

int Run(const string& commandLine, string* output) {
  FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  string out;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = pclose(pipe);
  if (output != nullptr) *output = out;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

string MakeRoot() {
  string pattern = "/tmp/linewarden-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  setenv("LINEWARDEN_ROOT", pattern.c_str(), 1);
  return pattern;
}

void DropRoot(const string& path) {
  unsetenv("LINEWARDEN_ROOT");
  std::error_code ec;
  if (!path.empty()) fs::remove_all(path, ec);
}

Machine::Machine() : path_(MakeRoot()) {}

Machine::~Machine() {
  CloseEventLog();
  Remove();
  for (pid_t pid : ServicePids()) kill(pid, SIGKILL);
  DropRoot(path_);
}

int Machine::Install() { return Run(string(LW_LINEWD) + " install"); }
int Machine::Remove() { return Run(string(LW_LINEWD) + " remove"); }
int Machine::Ctl(const string& arguments) { return Run(string(LW_LINEWDCTL) + " " + arguments); }

int Machine::State() {
  string out;
  if (Run(string(LW_LINEWDCTL) + " sc query Linewarden", &out) != 0) return -1;
  std::smatch m;
  static const std::regex state("STATE\\s*:\\s*([0-9]+)");
  return std::regex_search(out, m, state) ? std::stoi(m[1]) : -1;
}

bool Machine::WaitForState(int state, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (State() == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// One read-only connection, kept open with its statement: opening the
// database for every count would read the schema and the log's index each
// time, and the writer being measured would pay for it too.
long long Machine::EventCount() {
  if (count_ == nullptr) {
    const string file = path_ + "/eventlog.db";
    if (!fs::exists(file)) return 0;
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "SELECT count(*) FROM event", -1, &count_, nullptr) != SQLITE_OK) {
      CloseEventLog();
      return 0;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  long long n = 0;
  if (sqlite3_step(count_) == SQLITE_ROW) n = sqlite3_column_int64(count_, 0);
  sqlite3_reset(count_);
  return n;
}

void Machine::CloseEventLog() {
  sqlite3_finalize(count_);
  count_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
}

bool Machine::WaitForEvents(long long count, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (EventCount() >= count) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

// The writer changes the database's times once each commit is visible to
// readers; those changes are watched, so that the reading of the count,
// which takes the database's locks, happens only when the writes pause or
// enough of them have come.
bool Machine::WatchEvents(long long count, int seconds, const std::function<void()>& start,
                          Clock::time_point* first, Clock::time_point* last) {
  const string file = path_ + "/eventlog.db";
  const long long before = EventCount();
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, file.c_str(), IN_ATTRIB) < 0) {
    if (watch >= 0) close(watch);
    return false;
  }
  start();
  long long touches = 0;
  bool reached = false;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!reached && Clock::now() < end) {
    struct pollfd p = {watch, POLLIN, 0};
    const int ready = poll(&p, 1, 20);
    const auto now = Clock::now();
    if (ready > 0) {
      alignas(struct inotify_event) char buffer[4096];
      const ssize_t n = read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (e->mask & IN_ATTRIB) {
          if (touches++ == 0) *first = now;
          *last = now;
        }
        at += static_cast<ssize_t>(sizeof *e + e->len);
      }
    }
    if (touches > 0 && (ready == 0 || touches >= count - before)) reached = EventCount() >= count;
  }
  close(watch);
  return reached;
}

std::vector<pid_t> Machine::ServicePids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  const string image = fs::canonical(LW_LINEWD, ec).string();
  const string prefix = path_ + "/";
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const string name = proc.path().filename().string();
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

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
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

Memory MemoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  const struct {
    const char* field;
    double Memory::*into;
  } fields[] = {{"Rss:", &Memory::rss}, {"Pss:", &Memory::pss}, {"Private_Dirty:", &Memory::privateDirty}};
  string line;
  while (std::getline(in, line)) {
    for (const auto& f : fields) {
      if (line.rfind(f.field, 0) == 0) m.*f.into = std::stod(line.substr(strlen(f.field)));
    }
  }
  return m;
}

double PrivateDirtyOf(pid_t pid, const std::function<bool(const string& path)>& which) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  // A mapping's header: range, permissions, offset, device, inode, then
  // its path where it has one.
  static const std::regex header("^[0-9a-f]+-[0-9a-f]+ \\S+ \\S+ \\S+ \\S+ *(.*)$");
  string line, path;
  double kib = 0;
  bool counted = false;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      path = m[1];
      counted = which(path);
    } else if (counted && line.rfind("Private_Dirty:", 0) == 0) {
      kib += std::stod(line.substr(strlen("Private_Dirty:")));
    }
  }
  return kib;
}

}  // namespace lwbench
