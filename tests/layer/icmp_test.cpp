// The ICMP helper library on Linux: the type/code table, the matching of
// packets made by hand, the Win32 contract of the three calls, and echoes on
// loopback.
#include <grp.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/net/icmp_match.h"
#include "platform/win32.h"
#include "support/skip.h"

namespace {

namespace icmp = lw::icmp;

const DWORD kSentinel = 0xdeadbeef;

ULONG Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return htonl((static_cast<uint32_t>(a) << 24) | (b << 16) | (c << 8) | d);
}

// --- The tables --------------------------------------------------------------

TEST(IcmpStatusTest, ErrorTypeAndCode) {
  struct Row {
    uint8_t type;
    uint8_t code;
    IP_STATUS status;
  };
  const Row rows[] = {
      {3, 0, IP_DEST_NET_UNREACHABLE},   {3, 1, IP_DEST_HOST_UNREACHABLE},
      {3, 2, IP_DEST_PROT_UNREACHABLE},  {3, 3, IP_DEST_PORT_UNREACHABLE},
      {3, 4, IP_PACKET_TOO_BIG},         {3, 5, IP_BAD_ROUTE},
      {3, 6, IP_DEST_NET_UNREACHABLE},   {3, 7, IP_DEST_HOST_UNREACHABLE},
      {3, 8, IP_DEST_HOST_UNREACHABLE},  {3, 9, IP_DEST_NET_UNREACHABLE},
      {3, 10, IP_DEST_HOST_UNREACHABLE}, {3, 11, IP_DEST_NET_UNREACHABLE},
      {3, 12, IP_DEST_HOST_UNREACHABLE}, {3, 13, IP_DEST_HOST_UNREACHABLE},
      {3, 14, IP_DEST_HOST_UNREACHABLE}, {3, 15, IP_DEST_HOST_UNREACHABLE},
      {3, 16, IP_DEST_HOST_UNREACHABLE}, {3, 255, IP_DEST_HOST_UNREACHABLE},
      {4, 0, IP_SOURCE_QUENCH},          {4, 7, IP_SOURCE_QUENCH},
      {11, 0, IP_TTL_EXPIRED_TRANSIT},   {11, 1, IP_TTL_EXPIRED_REASSEM},
      {11, 2, IP_TTL_EXPIRED_TRANSIT},   {12, 0, IP_PARAM_PROBLEM},
      {12, 1, IP_PARAM_PROBLEM},         {12, 2, IP_PARAM_PROBLEM},
      // Not errors that answer an echo.
      {0, 0, IP_GENERAL_FAILURE},        {5, 1, IP_GENERAL_FAILURE},
      {8, 0, IP_GENERAL_FAILURE},        {13, 0, IP_GENERAL_FAILURE},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(icmp::StatusOfError(r.type, r.code), r.status)
        << "type " << int(r.type) << " code " << int(r.code);
  }
}

TEST(IcmpStatusTest, LocalFailures) {
  struct Row {
    int err;
    IP_STATUS status;
  };
  const Row rows[] = {
      {ENETUNREACH, IP_DEST_NET_UNREACHABLE}, {ENETDOWN, IP_DEST_NET_UNREACHABLE},
      {EHOSTUNREACH, IP_DEST_HOST_UNREACHABLE}, {EHOSTDOWN, IP_DEST_HOST_UNREACHABLE},
      {EACCES, IP_DEST_HOST_UNREACHABLE}, {EPERM, IP_DEST_HOST_UNREACHABLE},
      {EINVAL, IP_BAD_ROUTE}, {EMSGSIZE, IP_PACKET_TOO_BIG},
      {ENOBUFS, IP_NO_RESOURCES}, {ENOMEM, IP_NO_RESOURCES}, {EAGAIN, IP_NO_RESOURCES},
      {EIO, IP_GENERAL_FAILURE}, {0, IP_GENERAL_FAILURE},
  };
  for (const Row& r : rows) EXPECT_EQ(icmp::StatusOfLocalFailure(r.err), r.status) << r.err;
}

// --- Packets made by hand ------------------------------------------------------

TEST(IcmpPacketTest, ChecksumOfKnownBytes) {
  // The example of RFC 1071: the one's complement sum is 0xddf2.
  const uint8_t bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(icmp::Checksum(bytes, sizeof bytes), 0x220d);
  const uint8_t odd[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(icmp::Checksum(odd, sizeof odd), static_cast<uint16_t>(~(0x0102 + 0x0300)));
}

TEST(IcmpPacketTest, RequestCarriesExactlyTheData) {
  const icmp::Request request{Address(192, 0, 2, 7), 0xBEEF, 0x1234};
  uint8_t out[64];
  memset(out, 0xAA, sizeof out);
  ASSERT_EQ(icmp::BuildRequest(request, "Pong", 4, out), 12u);
  const uint8_t head[] = {8, 0, 0xBE, 0xEF, 0x12, 0x34};
  EXPECT_EQ(out[0], head[0]);
  EXPECT_EQ(out[1], head[1]);
  EXPECT_EQ(memcmp(out + 4, head + 2, 4), 0);
  EXPECT_EQ(memcmp(out + 8, "Pong", 4), 0);
  EXPECT_EQ(out[12], 0xAA) << "nothing after the data";
  EXPECT_EQ(icmp::Checksum(out, 12), 0) << "the checksum covers header and data";
}

// An IPv4 header of 20 bytes (or more, with options) from `source` to
// `destination`, then `payload`.
std::vector<uint8_t> IpPacket(ULONG source, ULONG destination, uint8_t protocol,
                              const std::vector<uint8_t>& payload, size_t optionBytes = 0) {
  const size_t header = 20 + optionBytes;
  std::vector<uint8_t> p(header + payload.size(), 0);
  p[0] = static_cast<uint8_t>(0x40 | (header / 4));
  const size_t total = p.size();
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = protocol;
  memcpy(&p[12], &source, 4);
  memcpy(&p[16], &destination, 4);
  memcpy(&p[header], payload.data(), payload.size());
  return p;
}

std::vector<uint8_t> Echo(uint8_t type, uint16_t id, uint16_t seq, const std::string& data) {
  std::vector<uint8_t> m(8 + data.size(), 0);
  const icmp::Request r{0, id, seq};
  icmp::BuildRequest(r, data.data(), data.size(), m.data());
  m[0] = type;
  return m;
}

// An ICMP error of the type and code that quotes `quoted` (an IP packet),
// cut to `quoteBytes` as routers do.
std::vector<uint8_t> Error(uint8_t type, uint8_t code, const std::vector<uint8_t>& quoted,
                           size_t quoteBytes) {
  const size_t quote = std::min(quoteBytes, quoted.size());
  std::vector<uint8_t> m(8 + quote, 0);
  m[0] = type;
  m[1] = code;
  memcpy(m.data() + 8, quoted.data(), quote);
  return m;
}

class IcmpMatchTest : public ::testing::Test {
 protected:
  const ULONG self_ = Address(192, 0, 2, 2);
  const ULONG target_ = Address(198, 51, 100, 10);
  const ULONG router_ = Address(192, 0, 2, 1);
  const icmp::Request request_{Address(198, 51, 100, 10), 0x4242, 7};
  std::vector<uint8_t> ours_ = IpPacket(self_, target_, 1, Echo(8, 0x4242, 7, "Pong"));
};

TEST_F(IcmpMatchTest, ReplyFromTheTarget) {
  std::vector<uint8_t> packet = IpPacket(target_, self_, 1, Echo(0, 0x4242, 7, "Pong"));
  icmp::Answer a;
  memset(&a, 0xCC, sizeof a);
  ASSERT_TRUE(icmp::MatchPacket(packet.data(), packet.size(), request_, &a));
  EXPECT_EQ(a.status, IP_SUCCESS);
  EXPECT_EQ(a.from, target_);
  ASSERT_EQ(a.dataSize, 4u);
}

TEST_F(IcmpMatchTest, ReplyDataIsTheEchoedData) {
  std::vector<uint8_t> packet = IpPacket(target_, self_, 1, Echo(0, 0x4242, 7, "Pong"), 4);
  icmp::Answer a;
  ASSERT_TRUE(icmp::MatchPacket(packet.data(), packet.size(), request_, &a));
  ASSERT_EQ(a.dataSize, 4u);
  EXPECT_EQ(memcmp(a.data, "Pong", 4), 0) << "the header's options are skipped";
}

// What is not ours: another identifier (another process), another sequence
// (a late reply to an earlier request), another sender, our own request seen
// on loopback, a packet that is no ICMP, a redirect, a cut header.
TEST_F(IcmpMatchTest, StrangersDoNotMatch) {
  const ULONG other = Address(203, 0, 113, 9);
  const std::vector<std::vector<uint8_t>> strangers = {
      IpPacket(target_, self_, 1, Echo(0, 0x4243, 7, "Pong")),
      IpPacket(target_, self_, 1, Echo(0, 0x4242, 6, "Pong")),
      IpPacket(other, self_, 1, Echo(0, 0x4242, 7, "Pong")),
      IpPacket(self_, target_, 1, Echo(8, 0x4242, 7, "Pong")),
      IpPacket(target_, self_, 17, Echo(0, 0x4242, 7, "Pong")),
      IpPacket(router_, self_, 1, Error(5, 1, ours_, 28)),
      std::vector<uint8_t>(ours_.begin(), ours_.begin() + 24),
  };
  for (size_t i = 0; i < strangers.size(); ++i) {
    icmp::Answer a;
    EXPECT_FALSE(icmp::MatchPacket(strangers[i].data(), strangers[i].size(), request_, &a)) << i;
  }
}

// An error that quotes our request is ours, reported with the node that
// sent it and the status of its type and code.
TEST_F(IcmpMatchTest, ErrorQuotingOurRequest) {
  struct Case {
    uint8_t type, code;
    IP_STATUS status;
  };
  const Case cases[] = {{3, 1, IP_DEST_HOST_UNREACHABLE}, {3, 13, IP_DEST_HOST_UNREACHABLE},
                        {11, 0, IP_TTL_EXPIRED_TRANSIT}, {12, 0, IP_PARAM_PROBLEM},
                        {4, 0, IP_SOURCE_QUENCH}};
  for (const Case& c : cases) {
    for (size_t quote : {size_t{28}, ours_.size()}) {
      std::vector<uint8_t> packet = IpPacket(router_, self_, 1, Error(c.type, c.code, ours_, quote));
      icmp::Answer a;
      ASSERT_TRUE(icmp::MatchPacket(packet.data(), packet.size(), request_, &a))
          << int(c.type) << "/" << int(c.code) << " quoting " << quote;
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.from, router_);
    }
  }
}

TEST_F(IcmpMatchTest, ErrorsAboutOtherPacketsDoNotMatch) {
  const std::vector<std::vector<uint8_t>> quoted = {
      IpPacket(self_, Address(198, 51, 100, 11), 1, Echo(8, 0x4242, 7, "Pong")),  // elsewhere
      IpPacket(self_, target_, 1, Echo(8, 0x4243, 7, "Pong")),                    // other id
      IpPacket(self_, target_, 1, Echo(8, 0x4242, 8, "Pong")),                    // other seq
      IpPacket(self_, target_, 17, Echo(8, 0x4242, 7, "Pong")),                   // UDP
      IpPacket(self_, target_, 1, Echo(0, 0x4242, 7, "Pong")),                    // a reply
  };
  for (size_t i = 0; i < quoted.size(); ++i) {
    std::vector<uint8_t> packet = IpPacket(router_, self_, 1, Error(3, 1, quoted[i], 28));
    icmp::Answer a;
    EXPECT_FALSE(icmp::MatchPacket(packet.data(), packet.size(), request_, &a)) << i;
  }
  // A quote too short to hold the identifier and sequence.
  std::vector<uint8_t> cut = IpPacket(router_, self_, 1, Error(3, 1, ours_, 24));
  icmp::Answer a;
  EXPECT_FALSE(icmp::MatchPacket(cut.data(), cut.size(), request_, &a));
}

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

// One request, with exactly the data given, seen by a raw socket of the
// test's own. The raw socket sees every ICMP packet of the machine's
// loopback, so the request goes to an address drawn afresh for each run
// (in 127.64.0.0/10, where no other test sends) and only packets to it are
// counted: another test, or another run of this one, may echo at the same
// time.
TEST(IcmpCallTest, OneRequestWithExactlyTheData) {
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("to watch the requests on a raw socket"));
  const uint32_t draw = std::random_device{}();
  const ULONG to = Address(127, static_cast<uint8_t>(64 + (draw >> 16) % 64),
                           static_cast<uint8_t>(draw >> 8), static_cast<uint8_t>(1 + draw % 254));
  int watch = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  ASSERT_GE(watch, 0);
  // The kernel keeps only packets to that address for the socket, so that
  // a flood of other echoes cannot fill its queue and push ours out.
  struct sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, 16},       // the destination address
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, ntohl(to)},
      {BPF_RET | BPF_K, 0, 0, 0xFFFF},
      {BPF_RET | BPF_K, 0, 0, 0},
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  ASSERT_EQ(setsockopt(watch, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0) << errno;
  OPEN_OR_SKIP(h);
  ReplyBuffer reply;
  char data[] = "Pong";
  ASSERT_EQ(IcmpSendEcho(h, to, data, 4, nullptr, reply.bytes, sizeof reply.bytes, 2000), 1u);
  IcmpCloseHandle(h);
  int requests = 0;
  for (;;) {
    struct pollfd p = {watch, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    uint8_t packet[2048];
    ssize_t n = recv(watch, packet, sizeof packet, 0);
    if (n < 28) continue;
    const size_t header = (packet[0] & 0x0F) * 4;
    ULONG dst;
    memcpy(&dst, packet + 16, 4);
    if (dst != to || packet[header] != 8) continue;  // queued before the filter came
    ++requests;
    EXPECT_EQ(static_cast<size_t>(n), header + 8 + 4) << "8 bytes of header and 4 of data";
    EXPECT_EQ(memcmp(packet + header + 8, "Pong", 4), 0);
  }
  close(watch);
  EXPECT_EQ(requests, 1);
}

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
