// `linewdctl probe` against hosts in network namespaces that each test makes
// and removes itself: an answering host, a router that reports absent and
// filtered hosts, a silent host, a routing loop, a local link without the
// neighbour, names from the namespace's own hosts file, and a name that
// does not resolve, and an echo of a known delay. Every case runs on the
// ICMP datagram socket path and on the raw socket path.
//
//   client  c0 192.0.2.2/24 ---- r0 192.0.2.1/24  router  r1 198.51.100.1/24 ---- h0 198.51.100.10/24  host
//
// The client's default route is the router. The router filters some
// addresses of the host's network with nftables and sends 203.0.113.0/24 on
// to the host, whose default route is the router again: a loop. Packets go
// to no address outside these namespaces; the client's resolver asks only
// 127.0.0.1 of its own namespace.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/linewdctl.h"
#include "support/skip.h"
#include "support/temp_root.h"

namespace {

using lwtest::RunCommand;

const char kNamePrefix[] = "lwnet-";

// Single quotes for sh.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Shell(const std::string& command, int* status = nullptr) {
  return RunCommand(command + " 2>&1", status);
}

// Namespaces of runs whose process is gone (killed before it could clean
// up): their names carry the pid.
void RemoveLeftovers() {
  std::istringstream list(Shell("ip netns list"));
  std::string line;
  while (std::getline(list, line)) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kNamePrefix, 0) != 0) continue;
    long pid = strtol(name.c_str() + sizeof kNamePrefix - 1, nullptr, 10);
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    Shell("ip netns del " + Quote(name));
    Shell("rm -rf " + Quote("/etc/netns/" + name));
  }
}

enum class SocketPath { Datagram, Raw };

std::string PathName(SocketPath p) { return p == SocketPath::Datagram ? "Datagram" : "Raw"; }
void PrintTo(SocketPath p, std::ostream* os) { *os << PathName(p); }

// One topology, made in SetUp and removed in TearDown whatever happened in
// between.
class Namespaces {
 public:
  Namespaces() {
    std::random_device random;
    char tag[48];
    snprintf(tag, sizeof tag, "%s%d-%04x", kNamePrefix, static_cast<int>(getpid()), random() & 0xFFFF);
    prefix_ = tag;
  }
  ~Namespaces() { Remove(); }

  std::string client() const { return prefix_ + "-c"; }
  std::string router() const { return prefix_ + "-r"; }
  std::string host() const { return prefix_ + "-h"; }

  // Returns the output of the set-up script when it fails, else "".
  std::string Make() {
    made_ = true;
    const std::string c = client(), r = router(), h = host();
    std::string script =
        "set -e\n"
        "for n in " + c + " " + r + " " + h + "; do ip netns add $n; ip -n $n link set lo up; done\n"
        "ip -n " + c + " link add c0 type veth peer name r0 netns " + r + "\n"
        "ip -n " + r + " link add r1 type veth peer name h0 netns " + h + "\n"
        "ip -n " + c + " addr add 192.0.2.2/24 dev c0\n"
        "ip -n " + c + " link set c0 up\n"
        "ip -n " + r + " addr add 192.0.2.1/24 dev r0\n"
        "ip -n " + r + " link set r0 up\n"
        "ip -n " + r + " addr add 198.51.100.1/24 dev r1\n"
        "ip -n " + r + " link set r1 up\n"
        "ip -n " + h + " addr add 198.51.100.10/24 dev h0\n"
        "ip -n " + h + " link set h0 up\n"
        "ip -n " + c + " route add default via 192.0.2.1\n"
        "ip -n " + c + " route add unreachable 203.0.113.128/25\n"
        "ip -n " + h + " route add default via 198.51.100.1\n"
        "ip -n " + r + " route add 203.0.113.0/24 via 198.51.100.10\n"
        // Routers forward and answer every probe with its ICMP error (no
        // rate limit); a missing neighbour is given up after one request
        // of 200 ms.
        "ip netns exec " + r + " sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0 "
        "net.ipv4.icmp_msgs_per_sec=100000 net.ipv4.neigh.r1.mcast_solicit=1 "
        "net.ipv4.neigh.r1.retrans_time_ms=200\n"
        "ip netns exec " + h + " sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0 "
        "net.ipv4.icmp_msgs_per_sec=100000\n"
        "ip netns exec " + c + " sysctl -qw net.ipv4.neigh.c0.mcast_solicit=1 "
        "net.ipv4.neigh.c0.retrans_time_ms=200\n"
        "ip netns exec " + r + " nft -f - <<'NFT'\n"
        "table ip linewarden_test {\n"
        "  chain forward {\n"
        "    type filter hook forward priority 0; policy accept;\n"
        "    ip daddr 198.51.100.21 reject with icmp type net-unreachable\n"
        "    ip daddr 198.51.100.22 reject with icmp type host-unreachable\n"
        "    ip daddr 198.51.100.23 reject with icmp type prot-unreachable\n"
        "    ip daddr 198.51.100.24 reject with icmp type port-unreachable\n"
        "    ip daddr 198.51.100.25 reject with icmp type admin-prohibited\n"
        "    ip daddr 198.51.100.30 drop\n"
        "  }\n"
        "}\n"
        "NFT\n"
        // The client's names, and a resolver that asks only its own loopback.
        "mkdir -p /etc/netns/" + c + "\n"
        "printf 'nameserver 127.0.0.1\\n' > /etc/netns/" + c + "/resolv.conf\n"
        "printf '198.51.100.10 answering.test\\n198.51.100.99 absent.test\\n"
        "198.51.100.10 multi.test\\n198.51.100.30 multi.test\\n"
        // Listed against the order of RFC 3484's sorting, which puts the
        // address on the client's own link first.
        "198.51.100.10 ordered.test\\n192.0.2.1 ordered.test\\n' > /etc/netns/" + c + "/hosts\n";
    char path[] = "/tmp/linewarden-netns-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "cannot write the set-up script";
    if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
      close(fd);
      unlink(path);
      return "cannot write the set-up script";
    }
    close(fd);
    int status = -1;
    std::string out = Shell(std::string("sh ") + path, &status);
    unlink(path);
    return status == 0 ? "" : out;
  }

  void Remove() {
    if (!made_) return;
    made_ = false;
    for (const std::string& n : {client(), router(), host()}) Shell("ip netns del " + Quote(n));
    Shell("rm -rf " + Quote("/etc/netns/" + client()));
  }

 private:
  std::string prefix_;
  bool made_ = false;
};

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LW_SKIP_UNLESS(lwtest::WhyNoNamespaces());
    int status = -1;
    Shell("command -v ip && command -v nft && command -v setpriv", &status);
    ASSERT_EQ(status, 0) << "the net tests need ip (iproute2), nft (nftables) and setpriv (util-linux)";
    RemoveLeftovers();
    const std::string failure = spaces_.Make();
    ASSERT_EQ(failure, "") << "the namespaces could not be made:\n" << failure;
  }
  void TearDown() override { spaces_.Remove(); }

  Namespaces spaces_;
};

class NetTest : public NamespaceTest, public ::testing::WithParamInterface<SocketPath> {
 protected:

  // The probe as the path needs it: on the datagram path the client admits
  // every group to ICMP datagram sockets and the probe runs without
  // CAP_NET_RAW, so only a datagram socket can be had; on the raw path no
  // group is admitted and the probe runs as root.
  std::string ProbeCommand(const std::string& target, int timeoutMs) {
    const std::string c = spaces_.client();
    const bool datagram = GetParam() == SocketPath::Datagram;
    std::string command = "ip netns exec " + c + " sysctl -qw net.ipv4.ping_group_range=" +
                          Quote(datagram ? "0 2147483647" : "1 0") + " && ip netns exec " + c + " ";
    if (datagram) command += "setpriv --bounding-set -net_raw ";
    command += lwtest::LinewdctlCommand("probe " + Quote(target) + " --timeout " + std::to_string(timeoutMs));
    return command;
  }

  std::string Probe(const std::string& target, int timeoutMs, int* status) {
    return RunCommand(ProbeCommand(target, timeoutMs), status);
  }
};

// The round-trip text: "less than 5" or a number of milliseconds.
const char kTime[] = "(less than 5|[0-9]+)";

std::string Escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

struct Case {
  const char* name;
  const char* target;
  int timeoutMs;
  // The sentence up to its tail; the tail is added from `tail`.
  const char* sentence;
  enum { kRoundTrip, kAttempt, kNone } tail;
  int status;
};

const Case kCases[] = {
    {"AnsweringHost", "198.51.100.10", 2000,
     "ICMP connection to 198.51.100.10 successful.", Case::kRoundTrip, 0},
    {"AnsweringRouter", "192.0.2.1", 2000, "ICMP connection to 192.0.2.1 successful.", Case::kRoundTrip, 0},
    {"AbsentBehindRouter", "198.51.100.99", 3000,
     "ICMP connection to 198.51.100.99 failed.    192.0.2.1 reports destination host unreachable.",
     Case::kAttempt, 1},
    {"RejectNetUnreachable", "198.51.100.21", 2000,
     "ICMP connection to 198.51.100.21 failed.    192.0.2.1 reports destination subnet unreachable.",
     Case::kAttempt, 1},
    {"RejectHostUnreachable", "198.51.100.22", 2000,
     "ICMP connection to 198.51.100.22 failed.    192.0.2.1 reports destination host unreachable.",
     Case::kAttempt, 1},
    {"RejectProtocolUnreachable", "198.51.100.23", 2000,
     "ICMP connection to 198.51.100.23 failed.    192.0.2.1 reports destination protocol unreachable.",
     Case::kAttempt, 1},
    {"RejectPortUnreachable", "198.51.100.24", 2000,
     "ICMP connection to 198.51.100.24 failed.    192.0.2.1 reports destination port unreachable.",
     Case::kAttempt, 1},
    {"RejectAdminProhibited", "198.51.100.25", 2000,
     "ICMP connection to 198.51.100.25 failed.    192.0.2.1 reports destination host unreachable.",
     Case::kAttempt, 1},
    {"DroppedHost", "198.51.100.30", 500,
     "ICMP connection to 198.51.100.30 failed.    Request timed out.", Case::kNone, 1},
    {"RoutingLoop", "203.0.113.5", 2000,
     "ICMP connection to 203.0.113.5 failed.    198.51.100.10 reports TTL expired in transit.",
     Case::kAttempt, 1},
    {"NoNeighbourOnLocalLink", "192.0.2.77", 3000,
     "ICMP connection to 192.0.2.77 failed.    192.0.2.2 reports destination host unreachable.",
     Case::kAttempt, 1},
    {"NoRoute", "203.0.113.130", 2000,
     "ICMP connection to 203.0.113.130 failed.    192.0.2.2 reports destination host unreachable.",
     Case::kAttempt, 1},
    {"NameFromHostsFile", "answering.test", 2000,
     "ICMP connection to 198.51.100.10 (answering.test) successful.", Case::kRoundTrip, 0},
    {"NameOfAbsentHost", "absent.test", 3000,
     "ICMP connection to 198.51.100.99 (absent.test) failed.    192.0.2.1 reports destination host "
     "unreachable.",
     Case::kAttempt, 1},
    {"NameWithSeveralAddresses", "multi.test", 2000,
     "ICMP connection to 198.51.100.10 (multi.test) successful.", Case::kRoundTrip, 0},
    // The first address in the resolver's order, as Windows and the C
    // library's gethostbyname give it, not the first after sorting.
    {"NameInTheResolversOrder", "ordered.test", 2000,
     "ICMP connection to 198.51.100.10 (ordered.test) successful.", Case::kRoundTrip, 0},
    {"NameThatDoesNotResolve", "nowhere.test", 2000,
     "DNS lookup failed.  Unable to resolve host name nowhere.test to an IP address.  Possible causes:  "
     "DNS configuration error, DNS server unreachable, local network configuration error, or "
     "misspelling of host name.",
     Case::kNone, 1},
};

TEST_P(NetTest, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const std::string out = Probe(c.target, c.timeoutMs, &status);
    std::string pattern = Escape(c.sentence);
    if (c.tail == Case::kRoundTrip) pattern += std::string("  Round-trip time was ") + kTime + " ms\\.";
    if (c.tail == Case::kAttempt) pattern += std::string("  Attempt took ") + kTime + " ms\\.";
    EXPECT_TRUE(std::regex_match(out, std::regex(pattern + "\n"))) << "got: " << out;
    EXPECT_EQ(status, c.status) << out;
  }
}

// An echo responder of a known delay in a namespace: the kernel's own
// answers are turned off there (net.ipv4.icmp_echo_ignore_all), and a raw
// socket made in that namespace answers each echo request a set number of
// milliseconds after it came, with the request's identifier, sequence and
// data. The socket is made by a thread that enters the namespace for that
// alone; the socket stays in it.
class DelayedEchoResponder {
 public:
  ~DelayedEchoResponder() { Stop(); }

  // Returns "" once it answers in `ns`, else what failed.
  std::string Start(const std::string& ns) {
    int status = -1;
    std::string out = RunCommand("ip netns exec " + Quote(ns) +
                                     " sysctl -qw net.ipv4.icmp_echo_ignore_all=1 2>&1",
                                 &status);
    if (status != 0) return "icmp_echo_ignore_all: " + out;
    std::string error;
    std::thread maker([&] {
      int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
        error = std::string("setns: ") + strerror(errno);
      } else {
        fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd_ < 0) error = std::string("raw socket: ") + strerror(errno);
      }
      if (nsFd >= 0) close(nsFd);
    });
    maker.join();
    if (!error.empty()) return error;
    thread_ = std::thread([this] { Serve(); });
    return "";
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void SetDelayMicroseconds(long us) { delayUs_ = us; }

 private:
  static uint16_t Checksum(const uint8_t* bytes, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (n % 2 != 0) sum += static_cast<uint32_t>(bytes[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
  }

  void Serve() {
    // A real-time thread wakes at its time even on a loaded machine, where
    // an ordinary one may start late by more than the millisecond judged.
    struct sched_param realTime = {};
    realTime.sched_priority = 20;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t packet[2048];
      struct sockaddr_in from;
      socklen_t fromLength = sizeof from;
      ssize_t n = recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      struct timespec due;
      clock_gettime(CLOCK_MONOTONIC, &due);
      if (n < 20) continue;
      const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
      if (static_cast<size_t>(n) < header + 8 || packet[header] != 8 || packet[header + 1] != 0) continue;
      uint8_t* icmp = packet + header;
      const size_t length = static_cast<size_t>(n) - header;
      icmp[0] = 0;  // echo reply; identifier, sequence and data as they came
      icmp[2] = icmp[3] = 0;
      const uint16_t sum = Checksum(icmp, length);
      icmp[2] = static_cast<uint8_t>(sum >> 8);
      icmp[3] = static_cast<uint8_t>(sum);
      long ns = due.tv_nsec + delayUs_.load() * 1000;
      due.tv_sec += ns / 1000000000;
      due.tv_nsec = ns % 1000000000;
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
      }
      sendto(fd_, icmp, length, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> delayUs_{0};
  std::thread thread_;
};

// The round-trip time of an echo of a known delay, on both socket paths:
// 4 ms reads "less than 5" and 6 ms reads "6", neither a millisecond more
// nor less (loopback and the namespaces' own hosts answer in well under
// one, where a time one off still reads "less than 5"). The time is never
// below the delay. The responder and the probe run at a real-time priority,
// so that neither wakes late on a loaded machine; a reading may still come
// out a millisecond over, so each delay is tried up to ten times and one
// exact reading suffices.
TEST_P(NetTest, RoundTripOfAnEchoOfKnownDelay) {
  DelayedEchoResponder responder;
  const std::string started = responder.Start(spaces_.host());
  ASSERT_EQ(started, "") << "the responder could not start";
  struct Delay {
    long microseconds;
    const char* reads;
  };
  const Delay delays[] = {{4000, "less than 5"}, {6000, "6"}};
  const std::regex sentence(
      "ICMP connection to 198\\.51\\.100\\.10 successful\\.  Round-trip time was (less than 5|[0-9]+) ms\\.\n");
  for (const Delay& d : delays) {
    SCOPED_TRACE(d.reads);
    responder.SetDelayMicroseconds(d.microseconds);
    std::vector<std::string> readings;
    for (int attempt = 0; attempt < 10; ++attempt) {
      int status = -1;
      const std::string out =
          RunCommand("chrt -f 20 sh -c " + Quote(ProbeCommand("198.51.100.10", 2000)), &status);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(out, m, sentence)) << "got: " << out;
      ASSERT_EQ(status, 0);
      readings.push_back(m[1]);
      if (m[1] == d.reads) break;
    }
    EXPECT_EQ(readings.back(), d.reads) << ::testing::PrintToString(readings);
    for (const std::string& r : readings) {
      if (d.microseconds >= 5000) {
        EXPECT_NE(r, "less than 5") << "a reading below the delay";
      }
      if (r != "less than 5") {
        EXPECT_GE(atol(r.c_str()), d.microseconds / 1000) << "a reading below the delay";
      }
    }
  }
}

// Where the client may open neither socket, the probe fails with the
// sentence for a handle that could not be opened; nothing is sent.
TEST_F(NamespaceTest, NoSocketAllowed) {
  const std::string c = spaces_.client();
  const std::string probe = "ip netns exec " + c + " sysctl -qw net.ipv4.ping_group_range='1 0' && ip netns exec " +
                            c + " setpriv --bounding-set -net_raw " + lwtest::LinewdctlCommand("probe 198.51.100.10");
  int status = -1;
  EXPECT_EQ(RunCommand(probe + " 2>/dev/null", &status),
            "ICMP connection to 198.51.100.10 failed.    No IP resources available.  Attempt took less "
            "than 5 ms.\n");
  EXPECT_EQ(status, 1);
  // Standard error tells the operator why.
  const std::string why = RunCommand(probe + " 2>&1 >/dev/null");
  EXPECT_NE(why.find("net.ipv4.ping_group_range"), std::string::npos) << why;
  EXPECT_NE(why.find("Access is denied."), std::string::npos) << why;
}

// The time-out holds while a flood of unrelated echo replies reaches the
// client: the probe of the silent host ends after its time-out, not much
// later. The process's own start is measured with a short time-out and no
// flood (a time-out that the flood stretched would stretch that measure
// too) and allowed for. On a loaded machine one start can take longer than
// the one measured beside it; a time-out that the flood stretches is
// stretched on every try, so the best of up to three tries is judged.
TEST_P(NetTest, TimeoutHoldsUnderUnrelatedTraffic) {
  const std::string c = spaces_.client();
  auto timed = [&](int timeoutMs, bool flood, std::string* out) {
    const std::string probe = ProbeCommand("198.51.100.30", timeoutMs);
    const std::string script =
        (flood ? "ip netns exec " + c + " ping -q -i 0.001 -w 5 198.51.100.10 >/dev/null 2>&1 & " +
                     "F=$!; sleep 0.3; "
               : std::string("F=; ")) +
        "s=$(date +%s%N); " + probe + "; e=$(date +%s%N); " +
        "[ -n \"$F\" ] && kill $F 2>/dev/null; wait; echo $(( (e - s) / 1000000 ))";
    *out = RunCommand("sh -c " + Quote(script));
    const size_t lastLine = out->rfind('\n', out->size() - 2);
    return atol(out->c_str() + (lastLine == std::string::npos ? 0 : lastLine + 1));
  };
  long bestElapsed = 0, bestOverhead = 0;
  std::string bestOut;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string shortOut, longOut;
    long overhead = timed(50, false, &shortOut) - 50;
    if (overhead < 0) overhead = 0;
    const long elapsed = timed(1000, true, &longOut);
    EXPECT_NE(longOut.find("ICMP connection to 198.51.100.30 failed.    Request timed out.\n"),
              std::string::npos)
        << longOut;
    EXPECT_GE(elapsed, 1000) << longOut;
    if (attempt == 0 || elapsed - overhead < bestElapsed - bestOverhead) {
      bestElapsed = elapsed;
      bestOverhead = overhead;
      bestOut = longOut;
    }
    if (elapsed <= 1000 + overhead + 100) break;
  }
  RecordProperty("elapsed_ms", static_cast<int>(bestElapsed));
  RecordProperty("overhead_ms", static_cast<int>(bestOverhead));
  EXPECT_LE(bestElapsed, 1000 + bestOverhead + 100)
      << "start-up took " << bestOverhead << " ms\n" << bestOut;
}

INSTANTIATE_TEST_SUITE_P(Paths, NetTest, ::testing::Values(SocketPath::Datagram, SocketPath::Raw),
                         [](const ::testing::TestParamInfo<SocketPath>& info) { return PathName(info.param); });

}  // namespace
