// make bench: every benchmark in one table of measure, ours, the anchor
// measured in the same run, their ratio and the goal.
//
// Each pair is measured interleaved (ours, anchor, ours, anchor, ...), so
// that the load of the machine weighs on both sides alike; a figure is the
// median of its side. The rows:
//   ProbeHost, raw and datagram path  against a bare echo on the same kind
//                                     of socket, each in a network namespace
//                                     of its own whose ping_group_range
//                                     picks the path
//   the quiet sweep of 255 hosts      the monitor's sweep in a process of
//                                     the bench's own, against fping -c1
//                                     -i 0 of the same list less fping's
//                                     start
//   the sweep with 255 events         against the quiet sweep plus 255
//                                     event writes
//   the first event after an idle     from the echo's reply to the commit,
//   second                            against the same after 10 ms idle
//   linewdctl probe                   against ping -c1 -W1 and fping -c1,
//                                     whole processes
//   service sweep of 255 hosts        the installed service's first to last
//                                     first-success event after "REFRESH",
//                                     against fping -c1 of the same list
//   idle memory                       the installed service without hosts:
//                                     resident, proportional and private
//                                     dirty pages, against ping -i1 and
//                                     fping -l -p 1000
//   linewdctl events, status, metrics reads of a log of 1,000,000 events in
//                                     the service's shape, against the
//                                     sqlite3 shell's read of its last 20
// followed by the rows of the other benchmark programs (bench_sweep,
// bench_parameters, bench_service, bench_report), which have no anchor.
//
// Traffic goes to 127.0.0.0/8 only. The namespaces are unnamed: each lives
// in a child process of this program and goes with it.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/shared_state.h"
#include "machine.h"
#include "eventlog/event_sink.h"
#include "monitor/probe.h"
#include "monitor/sweep.h"
#include "service_log.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using lwbench::Clock;
using lwbench::Machine;
using lwbench::MemoryOf;
using std::string;

// --- The table -------------------------------------------------------------------

struct Row {
  string measure;
  string ours;
  string anchor;
  string ratio;
  string goal;
  string verdict;  // "met", "NOT MET" or empty where there is no goal
};

std::vector<Row> rows;

string Format(const char* format, double value) {
  char text[64];
  snprintf(text, sizeof text, format, value);
  return text;
}

void PrintTable() {
  const char* titles[] = {"measure", "ours", "anchor in the same run", "ratio", "goal", ""};
  size_t width[6];
  for (int c = 0; c < 6; ++c) width[c] = strlen(titles[c]);
  auto cells = [](const Row& r) { return std::vector<string>{r.measure, r.ours, r.anchor, r.ratio, r.goal, r.verdict}; };
  for (const Row& r : rows) {
    std::vector<string> c = cells(r);
    for (int i = 0; i < 6; ++i) width[i] = std::max(width[i], c[i].size());
  }
  auto line = [&](const std::vector<string>& c) {
    string out = "|";
    for (int i = 0; i < 6; ++i) out += " " + c[i] + string(width[i] - c[i].size(), ' ') + " |";
    printf("%s\n", out.c_str());
  };
  line({titles[0], titles[1], titles[2], titles[3], titles[4], titles[5]});
  std::vector<string> rule;
  for (int i = 0; i < 6; ++i) rule.push_back(string(width[i], '-'));
  line(rule);
  for (const Row& r : rows) line(cells(r));
}

string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs the sides in turn (the first, the second, ..., the first again)
// `count` times within `budget`, each call timed alone; the median of each
// side in microseconds, or nothing where a call failed.
std::vector<double> InTurn(int count, std::chrono::seconds budget, const std::vector<std::function<bool()>>& sides) {
  std::vector<std::vector<double>> times(sides.size());
  const auto end = Clock::now() + budget;
  for (int i = 0; i < count && Clock::now() < end; ++i) {
    for (size_t side = 0; side < sides.size(); ++side) {
      const auto start = Clock::now();
      const bool ok = sides[side]();
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (!ok) return {};
      times[side].push_back(us);
    }
  }
  std::vector<double> medians;
  for (const std::vector<double>& t : times) medians.push_back(Median(t));
  return medians;
}

// Ours and its anchor in turn, as InTurn runs them.
struct Pair {
  double ours = 0;
  double anchor = 0;
  bool ok = false;
};

Pair Interleave(int count, std::chrono::seconds budget, const std::function<bool()>& ours,
                const std::function<bool()>& anchor) {
  const std::vector<double> m = InTurn(count, budget, {ours, anchor});
  if (m.size() != 2) return Pair{};
  return Pair{m[0], m[1], true};
}

string Micros(double us) {
  if (us >= 100000) return Format("%.2f s", us / 1e6);
  if (us >= 1000) return Format("%.2f ms", us / 1000);
  return Format("%.1f us", us);
}

// A row whose goal is ours at most `most` times the anchor.
void AddRatioRow(const string& measure, const Pair& p, const string& anchorName, double most) {
  const double ratio = p.ours / p.anchor;
  rows.push_back({measure, Micros(p.ours), anchorName + ": " + Micros(p.anchor), Format("%.2fx", ratio),
                  Format("<= %.1fx", most), ratio <= most ? "met" : "NOT MET"});
}

void AddSkipRow(const string& measure, const string& why) { rows.push_back({measure, "skipped: " + why, "", "", "", ""}); }

// --- Processes -------------------------------------------------------------------

// Runs the program with its output thrown away; true when it exits 0.
bool Spawn(const std::vector<string>& args, pid_t* started = nullptr) {
  std::vector<char*> argv;
  for (const string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  if (started != nullptr) {
    *started = pid;
    return true;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Have(const string& program) { return lwbench::Run("command -v " + program + " >/dev/null") == 0; }

// --- ProbeHost against a bare echo -----------------------------------------------

ULONG Loopback() { return htonl(INADDR_LOOPBACK); }

uint16_t Sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// The least that one echo to 127.0.0.1 takes: a socket, the request, a
// wait, the reply, the close. A raw socket first reads its own request
// back from loopback, then the reply, which it tells by its identifier.
bool BareEcho(bool datagram) {
  static uint16_t sequence = 0;
  const uint16_t id = static_cast<uint16_t>(getpid());
  const int fd = socket(AF_INET, datagram ? SOCK_DGRAM : SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return false;
  uint8_t request[12] = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                         static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence), 'P', 'o', 'n', 'g'};
  ++sequence;
  const uint16_t sum = Sum(request, sizeof request);
  request[2] = static_cast<uint8_t>(sum >> 8);
  request[3] = static_cast<uint8_t>(sum);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = Loopback();
  bool answered = false;
  if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof request) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) == 1) {
      uint8_t packet[256];
      for (int i = 0; i < 8 && !answered; ++i) {
        const ssize_t n = recv(fd, packet, sizeof packet, 0);
        if (n < 8) break;
        const uint8_t* icmp = datagram ? packet : packet + (packet[0] & 0x0F) * 4;
        answered = icmp[0] == 0 && (datagram || (icmp[4] == request[4] && icmp[5] == request[5]));
      }
    }
  }
  close(fd);
  return answered;
}

bool ProbeLoopback() {
  char text[PROBE_TEXT_SIZE];
  return ProbeHost("127.0.0.1", text) == 1;
}

// Runs `measure` in a child process inside a new network namespace whose
// loopback is up and whose ping_group_range is `range`; the figures it puts
// into its vector come back through a pipe. An empty text on success, else
// why it could not run: the child's own reason where `measure` gives one.
constexpr size_t kMostFigures = 16;

string InNamespace(const string& range, const std::function<string(std::vector<double>*)>& measure,
                   std::vector<double>* figures) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(fds[0]);
    char why[128] = "";
    std::vector<double> got;
    if (unshare(CLONE_NEWNET) != 0) {
      snprintf(why, sizeof why, "no network namespace (%s)", strerror(errno));
    } else {
      const int s = socket(AF_INET, SOCK_DGRAM, 0);
      struct ifreq lo;
      memset(&lo, 0, sizeof lo);
      snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
      lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
      std::ofstream groups("/proc/sys/net/ipv4/ping_group_range");
      groups << range;
      groups.close();
      if (s < 0 || ioctl(s, SIOCSIFFLAGS, &lo) != 0 || !groups) {
        snprintf(why, sizeof why, "cannot set up the namespace");
      } else {
        snprintf(why, sizeof why, "%s", measure(&got).c_str());
        if (got.size() > kMostFigures) snprintf(why, sizeof why, "too many figures");
      }
    }
    double out[kMostFigures] = {};
    const size_t n = why[0] == '\0' ? got.size() : 0;
    std::copy(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), out);
    const ssize_t ignored1 = write(fds[1], &n, sizeof n);
    const ssize_t ignored2 = write(fds[1], out, sizeof out);
    const ssize_t ignored3 = write(fds[1], why, sizeof why);
    (void)ignored1;
    (void)ignored2;
    (void)ignored3;
    _exit(0);
  }
  close(fds[1]);
  char why[128] = "the child ended early";
  size_t n = 0;
  double in[kMostFigures];
  if (read(fds[0], &n, sizeof n) == sizeof n && read(fds[0], in, sizeof in) == sizeof in &&
      read(fds[0], why, sizeof why) == sizeof why && n <= kMostFigures) {
    figures->assign(in, in + n);
  }
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return why;
}

// The figures of a Pair, as InNamespace carries them.
string PairInto(const Pair& p, std::vector<double>* figures) {
  if (!p.ok) return "an echo failed";
  *figures = {p.ours, p.anchor};
  return "";
}

void ProbeRows() {
  struct Path {
    const char* measure;
    const char* range;
    bool datagram;
    const char* anchor;
  };
  const Path paths[] = {
      {"ProbeHost of 127.0.0.1, raw path", "1 0", false, "bare raw-socket echo"},
      {"ProbeHost of 127.0.0.1, datagram path", "0 2147483647", true, "bare ping-socket echo"},
  };
  for (const Path& path : paths) {
    std::vector<double> f;
    const string why = InNamespace(path.range, [&](std::vector<double>* figures) {
      for (int i = 0; i < 50; ++i) {  // warm both sides
        ProbeLoopback();
        BareEcho(path.datagram);
      }
      return PairInto(Interleave(3000, std::chrono::seconds(20), ProbeLoopback,
                                 [&] { return BareEcho(path.datagram); }), figures);
    }, &f);
    if (!why.empty()) {
      AddSkipRow(path.measure, why);
      continue;
    }
    AddRatioRow(path.measure, Pair{f[0], f[1], true}, path.anchor, 1.3);
  }
}

// --- The sweep, in a process of the bench's own ------------------------------

// The machine's own net.ipv4.ping_group_range, so that a namespace's probes
// take the path that the service's would take here.
string MachinePingGroups() {
  std::ifstream in("/proc/sys/net/ipv4/ping_group_range");
  string low, high;
  in >> low >> high;
  return in ? low + " " + high : "1 0";
}

// The list 127.0.0.1 to 127.0.0.255 after `program` and its options.
std::vector<string> WithLoopbackList(std::vector<string> args) {
  for (int i = 1; i <= 255; ++i) args.push_back("127.0.0." + std::to_string(i));
  return args;
}

// The monitor's sweep of 127.0.0.1 to 127.0.0.255, as the service's thread
// runs it, on the real net and event log families and a machine root of the
// child's own, with five sides measured in turn:
//   0 the sweep with events      every slot pending and success messages
//                                on, so each host writes its first success
//   1 the quiet sweep            the same hosts, nothing to report
//   2 255 event writes           the sweep's events alone, as it writes them
//   3 fping -c1 -i 0 of the list fping at its fastest pace, its whole run
//   4 fping -c1 -i 0 127.0.0.1   its run with one echo: what its start costs
// The quiet sweep is set against fping's run less its start (the sweep has
// no process to start), the sweep with events against the quiet sweep plus
// the writes.
string MeasureSweeps(std::vector<double>* figures) {
  lwbench::LayerRoot root;
  lwbench::FillLoopbackTable();
  static MonitorTexts texts;
  const char text[] = "ICMP connection to 127.0.0.255 successful.  Round-trip time was less than 5 ms.";
  auto sweep = [](int logSuccessMsgs) {
    lwbench::MakePending();
    sharedState.logSuccessMsgs = logSuccessMsgs;
    RunSweep(&texts);
    return ReadWord(sharedState.alarmActive) == 0;  // every host answered
  };
  const std::vector<string> fpingList = WithLoopbackList({"fping", "-q", "-c1", "-i", "0"});
  const std::vector<std::function<bool()>> sides = {
      [&] { return sweep(1); },
      [&] { return sweep(0); },
      [&] {
        for (int i = 0; i < HOST_TABLE_SIZE; ++i) WriteServiceEvent(EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION, text);
        return true;
      },
      [&] { return Spawn(fpingList); },
      [&] { return Spawn({"fping", "-q", "-c1", "-i", "0", "127.0.0.1"}); },
  };
  InTurn(5, std::chrono::seconds(10), sides);  // warm every side
  *figures = InTurn(200, std::chrono::seconds(40), sides);
  return figures->size() == sides.size() ? "" : "a host did not answer";
}

void SweepInProcessRows() {
  const char* quiet = "quiet sweep of 127.0.0.1..255, in a process";
  const char* events = "sweep of 127.0.0.1..255 with 255 events, in a process";
  if (!Have("fping")) {
    AddSkipRow(quiet, "fping is missing");
    return AddSkipRow(events, "fping is missing");
  }
  std::vector<double> f;
  const string why = InNamespace(MachinePingGroups(), MeasureSweeps, &f);
  if (!why.empty()) {
    AddSkipRow(quiet, why);
    return AddSkipRow(events, why);
  }
  const double withEvents = f[0], quietSweep = f[1], writes = f[2], fpingList = f[3], fpingStart = f[4];
  const double fpingSweep = fpingList - fpingStart;
  const double toFping = quietSweep / fpingSweep;
  rows.push_back({quiet, Micros(quietSweep),
                  "fping -c1 -i 0 of the list: " + Micros(fpingList) + " less its start (one host: " +
                      Micros(fpingStart) + ") = " + Micros(fpingSweep),
                  Format("%.2fx", toFping), "<= 1.5x", toFping <= 1.5 ? "met" : "NOT MET"});
  const double toParts = withEvents / (quietSweep + writes);
  rows.push_back({events, Micros(withEvents),
                  "quiet sweep + 255 event writes: " + Micros(quietSweep) + " + " + Micros(writes) + " = " +
                      Micros(quietSweep + writes),
                  Format("%.2fx", toParts), "<= 1.3x", toParts <= 1.3 ? "met" : "NOT MET"});
}

// --- The first event after an idle second -----------------------------------

// Waits for a change of the watched file's times (the event log's writer
// makes one once a commit is visible to readers); false after five seconds.
bool WaitForTouch(int watch) {
  struct pollfd p = {watch, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return false;
  alignas(struct inotify_event) char buffer[4096];
  return read(watch, buffer, sizeof buffer) > 0;
}

// From the echo's reply to the commit of the event it reports, in a process
// of the bench's own as the monitor's thread writes it: after a second and
// a tenth in which the process made no call, after 10 ms, and right after
// another event, in turn, ten of each. Any wait leaves the processor's
// caches to other work, so the second one is the anchor: what a second's
// wait costs beyond it is what the process itself does after an idle
// second; the third shows the warm path.
string MeasureFirstEvent(std::vector<double>* figures) {
  lwbench::LayerRoot root;
  lwbench::FillLoopbackTable();
  char text[PROBE_TEXT_SIZE];
  if (ProbeHost("127.0.0.1", text) != 1) return "an echo failed";
  WriteServiceEvent(EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION, text);  // makes the log
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, (root.path() + "/eventlog.db").c_str(), IN_ATTRIB) < 0) {
    if (watch >= 0) close(watch);
    return "cannot watch the event log";
  }
  auto replyToCommit = [&](int waitMs, std::vector<double>* into) {
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    if (ProbeHost("127.0.0.1", text) != 1) return false;
    const auto reply = Clock::now();
    WriteServiceEvent(EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION, text);
    if (!WaitForTouch(watch)) return false;
    into->push_back(std::chrono::duration<double, std::micro>(Clock::now() - reply).count());
    return true;
  };
  std::vector<double> second, shortWait, warm;
  bool ok = true;
  for (int round = 0; round < 10 && ok; ++round) {
    ok = replyToCommit(1100, &second) && replyToCommit(10, &shortWait) && replyToCommit(0, &warm);
  }
  close(watch);
  if (!ok) return "an echo failed or no commit was seen";
  *figures = {Median(second), Median(shortWait), Median(warm)};
  return "";
}

void FirstEventRow() {
  const char* measure = "first event after an idle second: echo reply to commit";
  std::vector<double> f;
  const string why = InNamespace(MachinePingGroups(), MeasureFirstEvent, &f);
  if (!why.empty()) return AddSkipRow(measure, why);
  const double ratio = f[0] / f[1];
  rows.push_back({measure, Micros(f[0]),
                  "the same after 10 ms: " + Micros(f[1]) + "; right after an event: " + Micros(f[2]),
                  Format("%.2fx", ratio), "<= 1.5x", ratio <= 1.5 ? "met" : "NOT MET"});
}

// --- Whole processes ------------------------------------------------------------

void ProcessRows() {
  const string ctl = LW_LINEWDCTL;
  if (!Have("ping") || !Have("fping")) {
    AddSkipRow("linewdctl probe 127.0.0.1, whole process", "ping or fping is missing");
    return;
  }
  std::vector<double> ours, ping, fping;
  const auto end = Clock::now() + std::chrono::seconds(40);
  auto timed = [](const std::vector<string>& args, std::vector<double>* into) {
    const auto start = Clock::now();
    const bool ok = Spawn(args);
    into->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    return ok;
  };
  for (int i = 0; i < 600 && Clock::now() < end; ++i) {
    if (!timed({ctl, "probe", "127.0.0.1"}, &ours) || !timed({"ping", "-c1", "-W1", "127.0.0.1"}, &ping) ||
        !timed({"fping", "-c1", "127.0.0.1"}, &fping)) {
      AddSkipRow("linewdctl probe 127.0.0.1, whole process", "a probe of 127.0.0.1 failed");
      return;
    }
  }
  AddRatioRow("linewdctl probe 127.0.0.1, whole process", Pair{Median(ours), Median(ping), true},
              "ping -c1 -W1", 1.0);
  const double toFping = Median(ours) / Median(fping);
  rows.push_back({"linewdctl probe 127.0.0.1, whole process", Micros(Median(ours)),
                  "fping -c1: " + Micros(Median(fping)), Format("%.2fx", toFping), "", ""});
}

// --- The installed service -----------------------------------------------------

const char kParameters[] =
    "'HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters'";

// The service installed and running on a machine root of its own, its
// start event written; the machine's own rules for the rest.
bool StartService(Machine& machine) {
  return machine.Install() == 0 && machine.WaitForState(4, 60) && machine.WaitForEvents(1, 30);
}

// The service's process id; 0 where there is not exactly one.
pid_t ServicePid(Machine& machine) {
  std::vector<pid_t> pids = machine.ServicePids();
  return pids.size() == 1 ? pids[0] : 0;
}

void SweepRow() {
  const char* measure = "service sweep of 127.0.0.1..255, first to last of 255 events";
  if (!Have("fping")) return AddSkipRow(measure, "fping is missing");
  Machine machine;
  if (!StartService(machine)) return AddSkipRow(measure, "the service did not install and start");
  string hosts;
  std::vector<string> fping = {"fping", "-c1"};
  for (int i = 1; i <= 255; ++i) {
    hosts += " 127.0.0.";
    hosts += std::to_string(i);
    fping.push_back("127.0.0." + std::to_string(i));
  }
  machine.Ctl(string("reg add ") + kParameters + " RefreshDelay REG_SZ 3600 /f");
  machine.Ctl(string("reg add ") + kParameters + " LogSuccessMsgs REG_SZ True /f");
  machine.Ctl(string("reg add ") + kParameters + " Hosts REG_MULTI_SZ" + hosts + " /f");
  std::vector<double> ours, anchor;
  for (int round = 0; round < 5; ++round) {
    const long long before = machine.EventCount();
    Clock::time_point first, last;
    bool sent = false;
    if (!machine.WatchEvents(before + 255, 60, [&] { sent = machine.Ctl("send REFRESH") == 0; }, &first, &last) ||
        !sent) {
      return AddSkipRow(measure, "the sweep did not report every host");
    }
    ours.push_back(std::chrono::duration<double, std::micro>(last - first).count());
    const auto start = Clock::now();
    Spawn(fping);  // exits 1 where a host did not answer; the time stands
    anchor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double faster = Median(anchor) / Median(ours);
  rows.push_back({measure, Micros(Median(ours)), "fping -c1 of the list: " + Micros(Median(anchor)),
                  Format("%.0fx faster", faster), ">= 60x faster", faster >= 60 ? "met" : "NOT MET"});
}

// The idle service's memory beside two programs that also wait a second
// between echoes, all three read from /proc/PID/smaps_rollup at the same
// moment: resident, proportional and private dirty pages. Each round starts
// the anchors afresh and reads 1.5 s later, once they have sent their second
// echo.
//
// The service's program has just been linked, and the kernel counts a
// mapped page of a file whose cache is not yet written back as dirty, so
// the file is written back first: else some 290 kB of linewd's own code
// would read as the service's private dirty pages.
void MemoryRows() {
  const char* measures[] = {"idle service, no hosts: resident (RSS)", "idle service, no hosts: proportional (PSS)",
                            "idle service, no hosts: private dirty"};
  auto skip = [&](const string& why) {
    for (const char* m : measures) AddSkipRow(m, why);
  };
  if (!Have("ping") || !Have("fping")) return skip("ping or fping is missing");
  const int program = open(LW_LINEWD, O_RDONLY | O_CLOEXEC);
  const bool written = program >= 0 && fsync(program) == 0;
  if (program >= 0) close(program);
  if (!written) return skip("cannot write linewd back to its disk");
  Machine machine;
  if (!StartService(machine)) return skip("the service did not install and start");
  const pid_t service = ServicePid(machine);
  if (service <= 0) return skip("no service process");
  machine.CloseEventLog();
  std::vector<double> ours[3], ping[3], fping[3], shm, sqlite;
  auto endsWith = [](const string& path, const string& tail) {
    return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (int round = 0; round < 3; ++round) {
    pid_t pingPid = 0, fpingPid = 0;
    if (!Spawn({"ping", "-q", "-i1", "-w5", "127.0.0.1"}, &pingPid)) return skip("ping did not start");
    if (!Spawn({"fping", "-q", "-l", "-p", "1000", "127.0.0.1"}, &fpingPid)) {
      kill(pingPid, SIGINT);
      waitpid(pingPid, nullptr, 0);
      return skip("fping did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const lwbench::Memory m[3] = {MemoryOf(service), MemoryOf(pingPid), MemoryOf(fpingPid)};
    shm.push_back(lwbench::PrivateDirtyOf(service, [&](const string& path) { return endsWith(path, "-shm"); }));
    sqlite.push_back(lwbench::PrivateDirtyOf(
        service, [](const string& path) { return path.find("/libsqlite3.so") != string::npos; }));
    for (pid_t pid : {pingPid, fpingPid}) {
      kill(pid, SIGINT);
      waitpid(pid, nullptr, 0);
    }
    std::vector<double>* into[3] = {ours, ping, fping};
    for (int who = 0; who < 3; ++who) {
      into[who][0].push_back(m[who].rss);
      into[who][1].push_back(m[who].pss);
      into[who][2].push_back(m[who].privateDirty);
    }
  }
  auto kib = [](double v) { return Format("%.0f kB", v); };
  for (int i = 0; i < 3; ++i) {
    const double o = Median(ours[i]), p = Median(ping[i]), f = Median(fping[i]);
    const double ratio = o / p;
    const string anchor = "ping -i1: " + kib(p) + "; fping -l -p 1000: " + kib(f);
    string goal, verdict;
    if (i == 0) {
      goal = "<= 4096 kB";
      verdict = o <= 4096 ? "met" : "NOT MET";
    } else if (i == 2) {
      goal = "<= 2.0x ping -i1";
      verdict = ratio <= 2.0 ? "met" : "NOT MET";
    }
    rows.push_back({measures[i], kib(o), anchor, Format("%.2fx", ratio), goal, verdict});
  }
  // What of the private dirty pages is SQLite's mapped state while the
  // databases stay open: their write-ahead indexes and the library's data.
  const double held = Median(shm) + Median(sqlite), rest = Median(ours[2]) - held;
  rows.push_back({"of which the -shm indexes and libsqlite3's data", kib(held),
                  "-shm: " + kib(Median(shm)) + "; libsqlite3: " + kib(Median(sqlite)) + "; the rest: " + kib(rest),
                  Format("%.2fx", rest / Median(ping[2])), "", ""});
}

// --- Reading the event log -----------------------------------------------------

// Which file stands under a name, told by its inode and the nanosecond of
// its last change (the file system may give a freed inode to the next new
// file); 0 while there is none.
long long FileStamp(const string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_ino) * 1000000007LL + st.st_mtim.tv_sec * 1000000000LL +
         st.st_mtim.tv_nsec;
}

// One update of metrics --follow --textfile on the long log: from the
// commit of one outage event of the bench's own to the file replaced. The
// anchor is the floor of a read of the log's end, measured in the same
// rounds.
void MetricsUpdateRow(const string& root, const std::vector<string>& floor, const string& anchorName) {
  const char* measure = "linewdctl metrics --follow, one update after one new event";
  const string file = root + "/textfile/linewarden.prom";
  fs::create_directory(root + "/textfile");
  pid_t follower = 0;
  if (!Spawn({LW_LINEWDCTL, "metrics", "--follow", "--textfile", root + "/textfile"}, &follower)) {
    return AddSkipRow(measure, "metrics --follow did not start");
  }
  auto stop = [&] {
    kill(follower, SIGTERM);
    waitpid(follower, nullptr, 0);
  };
  auto replaced = [&](long long before, Clock::time_point end) {
    while (Clock::now() < end) {
      const long long now = FileStamp(file);
      if (now != 0 && now != before) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
  };
  if (!replaced(0, Clock::now() + std::chrono::seconds(30))) {
    stop();
    return AddSkipRow(measure, "the first metrics were not written");
  }
  // Each round takes down another host that the log leaves up (the log
  // ends with a start and every host's first success), so that every event
  // changes the metrics.
  HANDLE source = RegisterEventSourceA(nullptr, "Linewarden");
  std::vector<double> ours, anchor;
  for (int round = 0; round < 15 && source != nullptr; ++round) {
    const string outage =
        "ICMP connection to 10.0.0." + std::to_string(2 * round + 1) + " failed.    Request timed out.";
    const char* text = outage.c_str();
    const long long before = FileStamp(file);
    const auto start = Clock::now();
    if (!ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, MSG_ERROR, nullptr, 1, 0, &text, nullptr) ||
        !replaced(before, start + std::chrono::seconds(10))) {
      break;
    }
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    const auto floorStart = Clock::now();
    if (!Spawn(floor)) break;
    anchor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - floorStart).count());
  }
  if (source != nullptr) DeregisterEventSource(source);
  stop();
  if (ours.size() < 15) return AddSkipRow(measure, "an update did not come");
  AddRatioRow(measure, Pair{Median(ours), Median(anchor), true}, anchorName, 1);
}

// linewdctl's reads of a log of 1,000,000 events against the sqlite3
// shell's own read of the last 20 records, a whole process too: the least
// that any program pays to start, open the file and read its end.
void ReadingRows() {
  const char* rowName = "reading a log of 1,000,000 events";
  if (!Have("sqlite3")) return AddSkipRow(rowName, "the sqlite3 shell is missing");
  lwbench::LayerRoot layer;
  const string root = layer.path();
  lwbench::ServiceLog shape;
  if (!lwbench::MakeServiceLog(root, shape)) return AddSkipRow(rowName, "the log could not be made");
  const string ctl = LW_LINEWDCTL;
  const std::vector<string> floor = {
      "sqlite3", root + "/eventlog.db",
      "SELECT record, log, source, type, category, event_id, time_generated, strings, "
      "num_strings, data FROM event ORDER BY record DESC LIMIT 20"};
  auto pair = [&](const std::vector<string>& ours) {
    Spawn(ours);  // the log's pages in the kernel's cache, for both sides alike
    Spawn(floor);
    return Interleave(15, std::chrono::seconds(60), [&] { return Spawn(ours); },
                      [&] { return Spawn(floor); });
  };
  const string anchorName = "sqlite3 shell, last 20 records";
  struct Reading {
    string measure;
    std::vector<string> command;
    double most;
  };
  const Reading readings[] = {
      {"linewdctl events -n 20", {ctl, "events", "-n", "20"}, 5},
      {"linewdctl events --since -2h (about 360 events)", {ctl, "events", "--since", "-2h"}, 5},
      {"linewdctl status, 255 hosts, last start 250,000 events back", {ctl, "status"}, 10},
  };
  for (const Reading& r : readings) {
    const Pair p = pair(r.command);
    if (!p.ok) {
      AddSkipRow(r.measure, "a run failed");
      continue;
    }
    AddRatioRow(r.measure, p, anchorName, r.most);
  }
  if (!lwbench::AppendStart(root, shape)) return AddSkipRow(rowName, "no start event appended");
  const Pair p = pair({ctl, "status"});
  if (p.ok) AddRatioRow("linewdctl status, 255 hosts, last start 256 events back", p, anchorName, 10);

  std::vector<double> metrics;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    if (!Spawn({ctl, "metrics"})) return AddSkipRow("linewdctl metrics", "it failed");
    metrics.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double seconds = Median(metrics) / 1e6;
  rows.push_back({"linewdctl metrics, whole log", Micros(Median(metrics)), "", "", "< 1 s",
                  seconds < 1 ? "met" : "NOT MET"});
  MetricsUpdateRow(root, floor, anchorName);
}

// --- The other benchmark programs -------------------------------------------------

// The rows of a program that prints Google Benchmark's console table
// (a program with a reporter of its own ignores --benchmark_format): each
// benchmark's real time, and each line that sets a measure beside its
// anchor ("NAME: T; ANCHOR: T; ratio R (goal: at most G)") as a row of
// its own.
void ConsoleRows(const string& out) {
  static const std::regex timed("^(BM_[^ ]+) +([0-9.]+) (ns|us|ms|s) ");
  static const std::regex anchored("^(.+): ([0-9.]+ [a-z]+); (.+): ([0-9.]+ [a-z]+); ratio ([0-9.]+) \\(goal: at most ([0-9.]+)\\)$");
  std::istringstream lines(out);
  string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, timed)) {
      rows.push_back({m[1], string(m[2]) + " " + string(m[3]), "", "", "", ""});
    } else if (std::regex_match(line, m, anchored)) {
      const double ratio = std::stod(m[5]), most = std::stod(m[6]);
      rows.push_back({m[1], m[2], string(m[3]) + ": " + string(m[4]), Format("%.2fx", ratio),
                      Format("<= %.1fx", most), ratio <= most ? "met" : "NOT MET"});
    }
  }
}

// Their Google Benchmark results, one row each: the real time and the
// counters. A benchmark with a goal of its own gives it as the counters
// goal_s and worst_s (seconds), which fill the goal and verdict columns; its
// label, where it has one, says what bounds the figure, in the anchor's
// column.
void ProgramRows(const string& program) {
  string out;
  if (lwbench::Run(program + " --benchmark_format=json 2>/dev/null", &out) != 0) {
    return AddSkipRow(fs::path(program).filename().string(), "did not run");
  }
  const size_t list = out.find("\"benchmarks\"");
  if (list == string::npos) return ConsoleRows(out);
  static const std::regex entry("\\{([^{}]*)\\}");
  static const std::regex field("\"([A-Za-z_0-9]+)\": (\"[^\"]*\"|[-+0-9.eE]+)");
  const string body = out.substr(list);
  for (auto e = std::sregex_iterator(body.begin(), body.end(), entry); e != std::sregex_iterator(); ++e) {
    const string block = (*e)[1];
    string name, unit, error, realTime, counters, label;
    double goal = -1, worst = -1;
    static const std::vector<string> known = {"family_index", "per_family_instance_index", "run_type",
                                              "repetitions", "repetition_index", "threads", "iterations",
                                              "cpu_time", "run_name"};
    for (auto f = std::sregex_iterator(block.begin(), block.end(), field); f != std::sregex_iterator(); ++f) {
      const string key = (*f)[1];
      string value = (*f)[2];
      if (value.front() == '"') value = value.substr(1, value.size() - 2);
      if (key == "name") {
        name = value;
      } else if (key == "time_unit") {
        unit = value;
      } else if (key == "real_time") {
        realTime = value;
      } else if (key == "error_message") {
        error = value;
      } else if (key == "label") {
        label = value;
      } else if (key == "goal_s") {
        goal = std::stod(value);
      } else if (std::find(known.begin(), known.end(), key) == known.end() && key != "error_occurred") {
        counters += (counters.empty() ? "" : ", ") + key + " " + Format("%.4g", std::stod(value));
        if (key == "worst_s") worst = std::stod(value);
      }
    }
    if (name.empty()) continue;
    if (!error.empty()) {
      AddSkipRow(name, error);
      continue;
    }
    string ours = Format("%.4g", std::stod(realTime)) + " " + unit;
    if (!counters.empty()) ours += " (" + counters + ")";
    if (goal >= 0 && worst >= 0) {
      rows.push_back({name, ours, label, "", Format("worst <= %.4g s", goal),
                      worst <= goal ? "met" : "NOT MET"});
    } else {
      rows.push_back({name, ours, label, "", "", ""});
    }
  }
}

}  // namespace

// With arguments, only the parts named (probe, sweep, event, process,
// memory, reading, programs) are measured.
int main(int argc, char** argv) {
  if (setvbuf(stdout, nullptr, _IOLBF, 0) != 0) return 1;
  auto wanted = [&](const char* part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (strcmp(argv[i], part) == 0) return true;
    }
    return false;
  };
  WSADATA winsock;
  if (WSAStartup(MAKEWORD(1, 1), &winsock) != 0) return 1;
  sharedState.icmpTimeoutMs = 1200;
  const string loadBefore = LoadAverage();
  const struct {
    const char* part;
    const char* what;
    void (*measure)();
  } parts[] = {
      {"probe", "the probe", ProbeRows},
      {"sweep", "the sweep in a process, fping -c1 -i 0 and event writes", SweepInProcessRows},
      {"event", "the first event after an idle second", FirstEventRow},
      {"process", "linewdctl probe, ping and fping", ProcessRows},
      {"sweep", "the installed service's sweep", SweepRow},
      {"memory", "the idle service's memory", MemoryRows},
  };
  for (const auto& p : parts) {
    if (!wanted(p.part)) continue;
    fprintf(stderr, "measuring %s...\n", p.what);
    p.measure();
  }
  if (wanted("reading")) {
    fprintf(stderr, "measuring linewdctl's reads of a log of 1,000,000 events...\n");
    ReadingRows();
  }
  if (wanted("programs")) {
    for (const char* program : {LW_BENCH_SWEEP, LW_BENCH_PARAMETERS, LW_BENCH_SERVICE, LW_BENCH_REPORT}) {
      fprintf(stderr, "running %s...\n", program);
      ProgramRows(program);
    }
  }
  printf("load average before: %s, after: %s (%u processors)\n", loadBefore.c_str(), LoadAverage().c_str(),
         std::thread::hardware_concurrency());
  PrintTable();
  WSACleanup();
  return 0;
}
