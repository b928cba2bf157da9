// The ICMP helper library on Linux: the Win32 contract of the three calls,
// echoes on loopback, and the raw socket's kernel filter. The table and the
// matching of packets are icmp_match_test.cpp's.
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "layer/net/addresses.h"
#include "layer/net/packets.h"
#include "layer/win32_contract.h"
#include "platform/posix/net/icmp_match.h"
#include "platform/posix/testing.h"
#include "platform/win32.h"
#include "support/process_files.h"
#include "support/skip.h"
#include "support/wait_for.h"

// Heap allocations made through operator new while `countAllocations` is
// set, for the test that an echo allocates nothing.
static std::atomic<bool> countAllocations{false};
static std::atomic<long> allocations{0};

// The replacement pairs malloc with free; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (countAllocations.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

namespace icmp = lw::icmp;

using lwtest::Address;
using lwtest::Echo;
using lwtest::Error;
using lwtest::IpPacket;
using lwtest::kSentinel;

// --- The calls -------------------------------------------------------------------

// An echo handle, or a skip where this process may open neither kind of
// ICMP socket.
#define OPEN_OR_SKIP(h)                  \
  LW_SKIP_UNLESS(lwtest::WhyNoIcmpSocket()); \
  HANDLE h = IcmpCreateFile();             \
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError()

struct ReplyBuffer {
  alignas(ICMP_ECHO_REPLY) uint8_t bytes[sizeof(ICMP_ECHO_REPLY) + 9000];
  ICMP_ECHO_REPLY* record() { return reinterpret_cast<ICMP_ECHO_REPLY*>(bytes); }
};

TEST(IcmpCallTest, CloseTwice) {
  OPEN_OR_SKIP(h);
  EXPECT_TRUE(IcmpCloseHandle(h));
  SetLastError(kSentinel);
  EXPECT_FALSE(IcmpCloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(kSentinel);
  EXPECT_FALSE(IcmpCloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(IcmpCallTest, SendContract) {
  ReplyBuffer reply;
  // A handle that IcmpCreateFile could not open fails the call and leaves
  // the buffer as it was.
  memset(reply.bytes, 0xCC, sizeof reply.bytes);
  SetLastError(kSentinel);
  EXPECT_EQ(IcmpSendEcho(INVALID_HANDLE_VALUE, Address(127, 0, 0, 1), const_cast<char*>("Pong"), 4,
                         nullptr, reply.bytes, sizeof reply.bytes, 100),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(std::string(sizeof reply.bytes, '\xCC'), std::string(reinterpret_cast<char*>(reply.bytes), sizeof reply.bytes));

  OPEN_OR_SKIP(h);
  struct Case {
    LPVOID data;
    WORD size;
    LPVOID buffer;
    DWORD bufferSize;
    DWORD error;
  };
  char pong[] = "Pong";
  const Case cases[] = {
      {pong, 4, nullptr, sizeof reply.bytes, ERROR_INVALID_PARAMETER},
      {nullptr, 4, reply.bytes, sizeof reply.bytes, ERROR_INVALID_PARAMETER},
      {pong, 4, reply.bytes, sizeof(ICMP_ECHO_REPLY) - 1, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    memset(reply.bytes, 0xCC, sizeof reply.bytes);
    SetLastError(kSentinel);
    EXPECT_EQ(IcmpSendEcho(h, Address(127, 0, 0, 1), c.data, c.size, nullptr, c.buffer, c.bufferSize, 100), 0u);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(reply.bytes[0], 0xCC) << "no record written";
  }
  // Room for the record but not for the data and an ICMP error: a record
  // that says so.
  memset(reply.bytes, 0xCC, sizeof reply.bytes);
  SetLastError(kSentinel);
  EXPECT_EQ(IcmpSendEcho(h, Address(127, 0, 0, 1), pong, 4, nullptr, reply.bytes,
                         sizeof(ICMP_ECHO_REPLY) + 4, 100),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(IP_BUF_TOO_SMALL));
  EXPECT_EQ(reply.record()->Status, static_cast<ULONG>(IP_BUF_TOO_SMALL));
  EXPECT_TRUE(IcmpCloseHandle(h));
}

// Echoes on loopback: the reply comes from the address probed, with the
// data sent, of every size.
TEST(IcmpCallTest, EchoOnLoopback) {
  OPEN_OR_SKIP(h);
  struct Case {
    ULONG to;
    size_t size;
  };
  const Case cases[] = {{Address(127, 0, 0, 1), 4}, {Address(127, 0, 0, 42), 4},
                        {Address(127, 1, 2, 3), 0}, {Address(127, 0, 0, 1), 1472},
                        {Address(127, 0, 0, 1), 8000}};
  for (const Case& c : cases) {
    std::string data(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>('A' + i % 26);
    ReplyBuffer reply;
    memset(reply.bytes, 0xCC, sizeof reply.bytes);
    SetLastError(kSentinel);
    DWORD n = IcmpSendEcho(h, c.to, data.data(), static_cast<WORD>(c.size), nullptr, reply.bytes,
                           sizeof reply.bytes, 2000);
    ASSERT_EQ(n, 1u) << GetLastError();
    const ICMP_ECHO_REPLY* r = reply.record();
    EXPECT_EQ(r->Status, static_cast<ULONG>(IP_SUCCESS));
    EXPECT_EQ(r->Address, c.to);
    EXPECT_LT(r->RoundTripTime, 2000u);
    ASSERT_EQ(r->DataSize, c.size);
    EXPECT_EQ(static_cast<uint8_t*>(r->Data), reply.bytes + sizeof(ICMP_ECHO_REPLY));
    EXPECT_EQ(memcmp(r->Data, data.data(), c.size), 0);
    EXPECT_GT(r->Options.Ttl, 0);
  }
  EXPECT_TRUE(IcmpCloseHandle(h));
}

// The request data may lie in the reply buffer, where the reply's data
// goes: at its start, or right behind the record. The request carries it
// unchanged (the reply echoes it back).
TEST(IcmpCallTest, RequestDataInTheReplyBuffer) {
  OPEN_OR_SKIP(h);
  for (size_t at : {size_t{0}, sizeof(ICMP_ECHO_REPLY), sizeof(ICMP_ECHO_REPLY) + 8}) {
    SCOPED_TRACE(at);
    ReplyBuffer reply;
    const std::string data = "echo data that the reply buffer holds";
    memcpy(reply.bytes + at, data.data(), data.size());
    ASSERT_EQ(IcmpSendEcho(h, Address(127, 0, 0, 1), reply.bytes + at, static_cast<WORD>(data.size()), nullptr,
                           reply.bytes, sizeof reply.bytes, 2000),
              1u)
        << GetLastError();
    ASSERT_EQ(reply.record()->DataSize, data.size());
    EXPECT_EQ(std::string(static_cast<char*>(reply.record()->Data), data.size()), data);
  }
  IcmpCloseHandle(h);
}

// Threads that echo at once on handles of their own each get their own
// replies, though a raw socket sees every one of them.
TEST(IcmpCallTest, ConcurrentEchoesGetTheirOwnReplies) {
  OPEN_OR_SKIP(probe);
  IcmpCloseHandle(probe);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      HANDLE h = IcmpCreateFile();
      if (h == INVALID_HANDLE_VALUE) {
        ++wrong;
        return;
      }
      const ULONG to = Address(127, 0, 3, static_cast<uint8_t>(t + 1));
      for (int i = 0; i < 25; ++i) {
        ReplyBuffer reply;
        char data[4] = {'P', 'o', 'n', static_cast<char>('0' + t)};
        DWORD n = IcmpSendEcho(h, to, data, 4, nullptr, reply.bytes, sizeof reply.bytes, 2000);
        const ICMP_ECHO_REPLY* r = reply.record();
        if (n != 1 || r->Status != IP_SUCCESS || r->Address != to || r->DataSize != 4 ||
            memcmp(r->Data, data, 4) != 0) {
          ++wrong;
        }
      }
      IcmpCloseHandle(h);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A raw socket of the test's own that sees the requests to one address,
// drawn afresh for each watcher in 127.64.0.0/10, where no other test
// sends: the raw socket sees every ICMP packet of the machine's loopback,
// and another test, or another run of this one, may echo at the same time.
// The kernel keeps only packets to that address for the socket, so that a
// flood of other echoes cannot fill its queue and push ours out.
class RequestWatcher {
 public:
  RequestWatcher() {
    const uint32_t draw = std::random_device{}();
    to_ = Address(127, static_cast<uint8_t>(64 + (draw >> 16) % 64), static_cast<uint8_t>(draw >> 8),
                  static_cast<uint8_t>(1 + draw % 254));
    fd_ = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    struct sock_filter code[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, 16},  // the destination address
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, ntohl(to_)},
        {BPF_RET | BPF_K, 0, 0, 0xFFFF},
        {BPF_RET | BPF_K, 0, 0, 0},
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RequestWatcher() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  ULONG to() const { return to_; }

  // The echo requests to the address seen so far (whole IP packets), up to
  // the first pause of 200 ms.
  std::vector<std::vector<uint8_t>> Requests() {
    std::vector<std::vector<uint8_t>> requests;
    for (;;) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) break;
      uint8_t packet[2048];
      const ssize_t n = recv(fd_, packet, sizeof packet, 0);
      if (n < 28) continue;
      const size_t header = (packet[0] & 0x0F) * 4;
      ULONG dst;
      memcpy(&dst, packet + 16, 4);
      if (dst != to_ || packet[header] != 8) continue;  // queued before the filter came
      requests.emplace_back(packet, packet + n);
    }
    return requests;
  }

 private:
  ULONG to_ = 0;
  int fd_ = -1;
};

// One request, with exactly the data given.
TEST(IcmpCallTest, OneRequestWithExactlyTheData) {
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("to watch the requests on a raw socket"));
  RequestWatcher watch;
  ASSERT_TRUE(watch.ok()) << errno;
  OPEN_OR_SKIP(h);
  ReplyBuffer reply;
  char data[] = "Pong";
  ASSERT_EQ(IcmpSendEcho(h, watch.to(), data, 4, nullptr, reply.bytes, sizeof reply.bytes, 2000), 1u);
  IcmpCloseHandle(h);
  const std::vector<std::vector<uint8_t>> requests = watch.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<uint8_t>& packet = requests[0];
  const size_t header = (packet[0] & 0x0F) * 4;
  EXPECT_EQ(packet.size(), header + 8 + 4) << "8 bytes of header and 4 of data";
  EXPECT_EQ(memcmp(packet.data() + header + 8, "Pong", 4), 0);
}

// The options of a request go on the wire as asked, and an echo without
// options after one with them goes out with the system's defaults again,
// though the handle's socket keeps what it was last given: time to live,
// type of service and the don't-fragment flag, on a fresh handle and on
// one that carried options before, for a request small enough never to be
// fragmented and a larger one.
TEST(IcmpCallTest, RequestOptionsAsAskedAndDefaultsWithout) {
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("to watch the requests on a raw socket"));
  std::ifstream defaultTtlFile("/proc/sys/net/ipv4/ip_default_ttl");
  int defaultTtl = 0;
  defaultTtlFile >> defaultTtl;
  ASSERT_GT(defaultTtl, 0);
  RequestWatcher watch;
  ASSERT_TRUE(watch.ok()) << errno;
  OPEN_OR_SKIP(fresh);
  HANDLE used = IcmpCreateFile();
  ASSERT_NE(used, INVALID_HANDLE_VALUE);

  IP_OPTION_INFORMATION asked;
  memset(&asked, 0, sizeof asked);
  asked.Ttl = 7;
  asked.Tos = 0x10;
  asked.Flags = 0x2;  // do not fragment
  IP_OPTION_INFORMATION zero;
  memset(&zero, 0, sizeof zero);
  struct Case {
    const char* what;
    HANDLE handle;
    PIP_OPTION_INFORMATION options;
    WORD size;
    int ttl, tos, dontFragment;  // dontFragment -1: as the system sends it
  };
  const Case cases[] = {
      {"options asked", used, &asked, 4, 7, 0x10, 1},
      {"none after them", used, nullptr, 4, defaultTtl, 0, 0},
      {"options asked, large", used, &asked, 1000, 7, 0x10, 1},
      {"zero options after them, large", used, &zero, 1000, defaultTtl, 0, 0},
      {"none on a fresh handle, large", fresh, nullptr, 1000, defaultTtl, 0, 0},
      {"none on a fresh handle", fresh, nullptr, 4, defaultTtl, 0, -1},
  };
  std::vector<char> data(1000, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplyBuffer reply;
    ASSERT_EQ(IcmpSendEcho(c.handle, watch.to(), data.data(), c.size, c.options, reply.bytes,
                           sizeof reply.bytes, 2000),
              1u)
        << GetLastError();
    EXPECT_EQ(reply.record()->Status, static_cast<ULONG>(IP_SUCCESS));
    const std::vector<std::vector<uint8_t>> requests = watch.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<uint8_t>& packet = requests[0];
    EXPECT_EQ(packet[8], c.ttl);
    EXPECT_EQ(packet[1], c.tos);
    if (c.dontFragment >= 0) {
      EXPECT_EQ((packet[6] & 0x40) != 0, c.dontFragment == 1);
    }
  }
  IcmpCloseHandle(used);
  IcmpCloseHandle(fresh);
}

// The service opens, uses and closes a handle for every probe: none of the
// three calls allocates, once the process has made its first handles.
TEST(IcmpCallTest, ProbeCycleAllocatesNothing) {
  OPEN_OR_SKIP(warm);
  IcmpCloseHandle(warm);
  char pong[] = "Pong";
  alignas(ICMP_ECHO_REPLY) unsigned char reply[108];
  for (int round = 0; round < 3; ++round) {  // what the family keeps for the process is made now
    HANDLE h = IcmpCreateFile();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    IcmpSendEcho(h, Address(127, 0, 0, 1), pong, 4, nullptr, reply, sizeof reply, 1000);
    IcmpCloseHandle(h);
  }
  allocations = 0;
  countAllocations = true;
  int answered = 0;
  for (int round = 0; round < 20; ++round) {
    HANDLE h = IcmpCreateFile();
    if (h == INVALID_HANDLE_VALUE) break;
    answered += IcmpSendEcho(h, Address(127, 0, 0, 1), pong, 4, nullptr, reply, sizeof reply, 1000) == 1;
    IcmpCloseHandle(h);
  }
  countAllocations = false;
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(allocations.load(), 0);
}

// --- The raw socket's kernel filter ---------------------------------------------

// The socket that the call made: the one descriptor that is new after it.
// Its inode (from the link "socket:[N]"), or 0.
unsigned long NewSocketInode(const std::function<void()>& call) {
  auto sockets = [] {
    std::map<int, unsigned long> found;
    for (const auto& [fd, target] : lwtest::OpenFiles()) {
      if (target.rfind("socket:[", 0) == 0) found[fd] = std::stoul(target.substr(8));
    }
    return found;
  };
  const std::map<int, unsigned long> before = sockets();
  call();
  unsigned long inode = 0;
  for (const auto& [fd, node] : sockets()) {
    if (before.count(fd) == 0) inode = node;
  }
  return inode;
}

// The bytes waiting in a raw socket's receive queue, from the raw socket
// table of the calling thread's network namespace; -1 when the socket is
// not a raw one.
long RawQueueBytes(unsigned long inode) {
  std::ifstream table("/proc/thread-self/net/raw");  // of the calling thread's namespace
  std::string line;
  std::getline(table, line);  // the titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long node = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (node == inode) return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// The ICMP types of the packets queued on the raw socket `inode` of this
// process, in order, read off it (which empties its queue).
std::vector<int> QueuedTypes(unsigned long inode) {
  std::vector<int> types;
  for (const auto& [fd, target] : lwtest::OpenFiles()) {
    if (target != "socket:[" + std::to_string(inode) + "]") continue;
    uint8_t packet[256];
    ssize_t n;
    while ((n = recv(fd, packet, sizeof packet, MSG_DONTWAIT)) > 0) {
      const size_t header = (packet[0] & 0x0F) * 4;
      types.push_back(static_cast<size_t>(n) > header ? packet[header] : -1);
    }
  }
  return types;
}

// Sends an ICMP message of the test's own to 127.0.0.1 on `fd`.
void SendIcmp(int fd, std::vector<uint8_t> message) {
  message[2] = message[3] = 0;
  const uint16_t sum = icmp::Checksum(message.data(), message.size());
  message[2] = static_cast<uint8_t>(sum >> 8);
  message[3] = static_cast<uint8_t>(sum);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = Address(127, 0, 0, 1);
  ASSERT_EQ(sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(message.size()))
      << errno;
}

// The filter in its loaded form (false) and its classic form (true).
class IcmpFilterTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { lw::testing::UseClassicRawFilter(false); }
};

// A raw echo socket sees every ICMP packet of the machine; its filter lets
// through only the echo replies that carry its identifier and the errors
// that can answer an echo. Packets of every other kind, and replies to
// other identifiers, are sent on loopback from a raw socket of the test's
// own, which shows that they reached the raw sockets; the handle's socket
// keeps none of them. Then an error, and on a new handle a reply with its
// identifier, are each kept. The test's thread runs in a network namespace
// of its own, so that no error of anyone else's traffic on this machine
// reaches the sockets; its loopback is up and it admits no group to ICMP
// datagram sockets, so the handles are raw.
void FilterCase(bool classic);

// Runs `body` on a thread of its own in a network namespace of its own with
// its loopback up.
void InLoopbackNamespace(const std::function<void()>& body) {
  std::thread inNamespace([&] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << errno;
    struct ifreq lo;
    memset(&lo, 0, sizeof lo);
    snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const int inside = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(inside, 0);
    ASSERT_EQ(ioctl(inside, SIOCSIFFLAGS, &lo), 0) << errno;
    close(inside);
    body();
  });
  inNamespace.join();
}

TEST_P(IcmpFilterTest, KeepsOnlyOurRepliesAndErrors) {
  LW_SKIP_UNLESS(lwtest::WhyNoNamespaces());
  InLoopbackNamespace([] { FilterCase(GetParam()); });
}

void FilterCase(bool classic) {
  lw::testing::UseClassicRawFilter(classic);
  HANDLE first = IcmpCreateFile();  // the program is loaded at a process's second raw socket
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
  IcmpCloseHandle(first);
  HANDLE h = INVALID_HANDLE_VALUE;
  const unsigned long inode = NewSocketInode([&] { h = IcmpCreateFile(); });
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_GE(RawQueueBytes(inode), 0) << "the handle's socket is not a raw one";
  EXPECT_EQ(lw::testing::RawFilterLoaded(), !classic);

  // The process's identifier, read off a request of the handle.
  RequestWatcher watch;
  ASSERT_TRUE(watch.ok());
  ReplyBuffer reply;
  char pong[] = "Pong";
  ASSERT_EQ(IcmpSendEcho(h, watch.to(), pong, 4, nullptr, reply.bytes, sizeof reply.bytes, 2000), 1u);
  const std::vector<std::vector<uint8_t>> requests = watch.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const size_t header = (requests[0][0] & 0x0F) * 4;
  const uint16_t ours = static_cast<uint16_t>((requests[0][header + 4] << 8) | requests[0][header + 5]);
  ASSERT_EQ(RawQueueBytes(inode), 0);

  const int sender = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  ASSERT_GE(sender, 0) << errno;
  const uint16_t stranger = ours ^ 0x5A5A;
  for (int i = 0; i < 20; ++i) {
    SendIcmp(sender, Echo(8, stranger, static_cast<uint16_t>(i), "Ping"));  // and the kernel's reply
    SendIcmp(sender, Echo(0, stranger, static_cast<uint16_t>(i), "Ping"));  // a reply of its own
  }
  SendIcmp(sender, {13, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // timestamp
  SendIcmp(sender, {5, 1, 0, 0, 127, 0, 0, 2, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0,  // redirect
                    127, 0, 0, 1, 127, 0, 0, 9, 8, 0, 0, 0, 0, 1, 0, 1});
  // Then an error (destination unreachable, quoting any echo), which is
  // kept: once it is in the handle's queue, everything sent before it has
  // been through the filter, and the error is all that the queue may hold.
  SendIcmp(sender, Error(3, 1, IpPacket(Address(127, 0, 0, 1), Address(127, 0, 0, 9), 1,
                                        Echo(8, stranger, 1, "Ping")),
                         28));
  ASSERT_TRUE(lwtest::WaitFor([&] { return RawQueueBytes(inode) > 0; })) << "the error was dropped";
  EXPECT_EQ(QueuedTypes(inode), std::vector<int>{3})  // destination unreachable
      << "a packet that is not ours reached the handle's socket";

  // The sender has no filter: the packets did reach the raw sockets.
  uint8_t seen[256];
  int received = 0;
  while (recv(sender, seen, sizeof seen, MSG_DONTWAIT) > 0) ++received;
  EXPECT_GE(received, 61) << "the test's packets did not reach the raw sockets";

  // On a new handle, an echo reply with the process's identifier is kept,
  // and the request it answers, seen before it, is not.
  IcmpCloseHandle(h);
  const unsigned long next = NewSocketInode([&] { h = IcmpCreateFile(); });
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_EQ(RawQueueBytes(next), 0);
  SendIcmp(sender, Echo(8, ours, 0x7777, "Ping"));
  ASSERT_TRUE(lwtest::WaitFor([&] { return RawQueueBytes(next) > 0; }))
      << "a reply with our identifier was dropped";
  EXPECT_EQ(QueuedTypes(next), std::vector<int>{0});  // the echo reply
  IcmpCloseHandle(h);
  close(sender);
}

// Before its filter is on it, a new raw socket takes in every ICMP packet
// of the machine; where others ping at the same time, those fill its queue,
// and a full queue would drop the reply. Here the queue is made small and
// filled with other echoes and their replies before the filter: the handle
// starts with an empty queue all the same, and its echo gets its reply.
int fillSender = -1;

void FillBeforeTheFilter(int fd) {
  const int smallest = 1;  // the kernel makes it its least, a few packets
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0) << errno;
  for (int i = 0; i < 20; ++i) {
    SendIcmp(fillSender, Echo(8, 0x5A5A, static_cast<uint16_t>(i), "Ping"));  // and the kernel's reply
  }
}

TEST_P(IcmpFilterTest, ARawSocketFilledBeforeItsFilterStillGetsItsReply) {
  LW_SKIP_UNLESS(lwtest::WhyNoNamespaces());
  InLoopbackNamespace([] {
    lw::testing::UseClassicRawFilter(GetParam());
    HANDLE first = IcmpCreateFile();  // the program is loaded at a process's second raw socket
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    IcmpCloseHandle(first);
    fillSender = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(fillSender, 0) << errno;
    lw::testing::SetBeforeRawFilter(FillBeforeTheFilter);
    HANDLE h = INVALID_HANDLE_VALUE;
    const unsigned long inode = NewSocketInode([&] { h = IcmpCreateFile(); });
    lw::testing::SetBeforeRawFilter(nullptr);
    close(fillSender);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(RawQueueBytes(inode), 0) << "what came before the filter is still queued";
    ReplyBuffer reply;
    char pong[] = "Pong";
    EXPECT_EQ(IcmpSendEcho(h, Address(127, 0, 0, 1), pong, 4, nullptr, reply.bytes, sizeof reply.bytes,
                           2000),
              1u);
    EXPECT_EQ(reply.record()->Status, static_cast<ULONG>(IP_SUCCESS));
    IcmpCloseHandle(h);
  });
}

INSTANTIATE_TEST_SUITE_P(Forms, IcmpFilterTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Classic" : "Loaded";
                         });

// Where neither an ICMP datagram socket nor a raw one may be had, the
// handle is INVALID_HANDLE_VALUE with ERROR_ACCESS_DENIED. Tried in a child
// that gives up root.
TEST(IcmpCallTest, NeitherSocketAllowed) {
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("to become an unprivileged user"));
  std::ifstream range("/proc/sys/net/ipv4/ping_group_range");
  long low = 1, high = 0;
  range >> low >> high;
  if (low <= 65534 && 65534 <= high) GTEST_SKIP() << "ping sockets are open to every group here";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(2);
    }
    SetLastError(kSentinel);
    HANDLE h = IcmpCreateFile();
    if (h != INVALID_HANDLE_VALUE) _exit(3);
    _exit(GetLastError() == ERROR_ACCESS_DENIED ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop root, 3: a handle opened, 4: other error";
}

}  // namespace
