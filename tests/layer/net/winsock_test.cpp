// Windows Sockets on Linux: start-up, clean-up, address texts and names
// (only names of /etc/hosts and numeric ones, so no query leaves the host).
#include <netinet/in.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "layer/net/addresses.h"
#include "layer/win32_contract.h"
#include "platform/win32.h"

namespace {

using lwtest::Address;
using lwtest::kSentinel;

// Starts Windows Sockets for the length of a test.
class Started : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body. The start-up counts for the whole
  // process, so threads that a test starts can resolve names without a WSAStartup of their own.
  void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data_), 0); }
  // Balances SetUp, so that tests which expect WSANOTINITIALISED find no start-up left over when
  // they run later in the same process.
  void TearDown() override { EXPECT_EQ(WSACleanup(), 0); }
  WSADATA data_;
};

TEST(WinsockTest, StartupFillsTheData) {
  WSADATA data;
  // The fill lets a field that WSAStartup left unwritten show up as 0xCC bytes instead of a chance
  // zero.
  memset(&data, 0xCC, sizeof data);
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
  EXPECT_EQ(data.wHighVersion, MAKEWORD(1, 1));
  const std::string description(data.szDescription);
  const std::string status(data.szSystemStatus);
  EXPECT_NE(description.find("Linux"), std::string::npos) << description;
  EXPECT_NE(status.find("Linux"), std::string::npos) << status;
  EXPECT_LT(description.size(), sizeof data.szDescription);
  EXPECT_LT(status.size(), sizeof data.szSystemStatus);
  // The largest UDP payload in an IPv4 packet: 65535 less 20 bytes of IP header and 8 of UDP
  // header.
  EXPECT_EQ(data.iMaxUdpDg, 65507);
  EXPECT_EQ(data.lpVendorInfo, nullptr);
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // iMaxSockets is an unsigned 16-bit field, so a soft limit of 1024 is reported as 1024, but one
  // of 1048576 as 65535.
  const rlim_t expected = limit.rlim_cur > 65535 ? 65535 : limit.rlim_cur;
  EXPECT_EQ(data.iMaxSockets, expected);
  EXPECT_EQ(WSACleanup(), 0);
}

// iMaxSockets follows the descriptor limit, and stops at what the field holds.
TEST(WinsockTest, MaxSocketsFollowsDescriptorLimit) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // 777 must come back unchanged. 70000 lies past the field's range and must give 65535, where
  // plain truncation would give 4464. A soft limit can't exceed the hard one, so a lower hard
  // limit is tried itself instead.
  const rlim_t tries[] = {777, saved.rlim_max > 70000 ? rlim_t{70000} : saved.rlim_max};
  for (rlim_t soft : tries) {
    struct rlimit limit = saved;
    // Only the soft limit moves. An unprivileged process that lowered its hard limit could not
    // raise it again for the restore at the end.
    limit.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(data.iMaxSockets, soft > 65535 ? 65535u : soft);
    EXPECT_EQ(WSACleanup(), 0);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// The version granted is the lower of the one asked for and 1.1: 2.2 and 1.5 both get 1.1, while
// 1.0 stays 1.0. A major version of 0 is refused.
TEST(WinsockTest, VersionNegotiation) {
  struct Case {
    WORD requested;
    int result;
    WORD version;
  };
  const Case cases[] = {
      {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
      {MAKEWORD(1, 0), 0, MAKEWORD(1, 0)},
      {MAKEWORD(2, 2), 0, MAKEWORD(1, 1)},
      {MAKEWORD(1, 5), 0, MAKEWORD(1, 1)},
      {MAKEWORD(0, 0), WSAVERNOTSUPPORTED, 0},
      {MAKEWORD(0, 9), WSAVERNOTSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    WSADATA data;
    memset(&data, 0xCC, sizeof data);
    EXPECT_EQ(WSAStartup(c.requested, &data), c.result) << std::hex << c.requested;
    if (c.result == 0) {
      EXPECT_EQ(data.wVersion, c.version) << std::hex << c.requested;
      EXPECT_EQ(data.wHighVersion, MAKEWORD(1, 1));
      // A clean-up follows a successful start-up only; a refused one adds nothing to the count, so
      // cleaning up after it would fail.
      EXPECT_EQ(WSACleanup(), 0);
    } else {
      EXPECT_EQ(data.wVersion, 0xCCCC) << "the data is left alone on failure";
    }
  }
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), nullptr), WSAEFAULT);
}

// Every WSAStartup is matched by one WSACleanup; one more fails.
TEST(WinsockTest, CleanupMatchesStartups) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  // With a known last error set first, WSANOTINITIALISED can only come from the surplus clean-up.
  SetLastError(kSentinel);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

// Uses plain TEST rather than the Started fixture, because the lookup must run while the process
// has no start-up outstanding.
TEST(WinsockTest, NamesNeedStartup) {
  SetLastError(kSentinel);
  EXPECT_EQ(gethostbyname("localhost"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST_F(Started, LocalhostFromHostsFile) {
  SetLastError(kSentinel);
  HOSTENT* host = gethostbyname("localhost");
  ASSERT_NE(host, nullptr) << WSAGetLastError();
  EXPECT_EQ(GetLastError(), kSentinel) << "success leaves the last error alone";
  EXPECT_STREQ(host->h_name, "localhost");
  EXPECT_EQ(host->h_addrtype, AF_INET);
  EXPECT_EQ(host->h_length, 4);
  ASSERT_NE(host->h_aliases, nullptr);
  // Having no aliases is an empty list, a valid pointer to a null entry, so callers can walk
  // h_aliases without testing it first.
  EXPECT_EQ(host->h_aliases[0], nullptr);
  ASSERT_NE(host->h_addr_list[0], nullptr);
  ULONG first;
  // The list holds char pointers to raw address bytes; copying them avoids reading a ULONG through
  // a pointer that may not be aligned for it.
  memcpy(&first, host->h_addr_list[0], 4);
  EXPECT_EQ(first, Address(127, 0, 0, 1));
  // No address twice.
  for (int i = 1; host->h_addr_list[i] != nullptr; ++i) {
    ULONG other;
    memcpy(&other, host->h_addr_list[i], 4);
    EXPECT_NE(other, first);
  }
}

TEST_F(Started, NumericNameResolvesToItself) {
  HOSTENT* host = gethostbyname("127.0.0.9");
  ASSERT_NE(host, nullptr);
  ULONG first;
  memcpy(&first, host->h_addr_list[0], 4);
  EXPECT_EQ(first, Address(127, 0, 0, 9));
  EXPECT_EQ(host->h_addr_list[1], nullptr);
}

// Each thread keeps its own result: a lookup on one thread leaves another
// thread's entry as it was, even while both keep resolving.
TEST_F(Started, HostEntryPerThread) {
  HOSTENT* mine = gethostbyname("127.0.0.7");
  ASSERT_NE(mine, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The index is captured by value because the loop goes on changing it; the counter is shared
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([t, &wrong] {
      const std::string name = "127.0.1." + std::to_string(t + 1);
      for (int i = 0; i < 200; ++i) {
        HOSTENT* h = gethostbyname(name.c_str());
        // Starting from zero makes a failed lookup count as wrong, since no thread expects
        // 0.0.0.0.
        ULONG got = 0;
        if (h != nullptr) memcpy(&got, h->h_addr_list[0], 4);
        if (got != Address(127, 0, 1, static_cast<uint8_t>(t + 1))) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  ULONG still;
  memcpy(&still, mine->h_addr_list[0], 4);
  EXPECT_EQ(still, Address(127, 0, 0, 7));
}

// inet_addr reads the dotted forms of Windows Sockets: four parts, or the
// shorter forms whose last part fills the remaining bytes; each part
// decimal, octal (a leading 0) or hexadecimal (0x); anything else, a part
// too large for its bytes among it, is INADDR_NONE; a lone blank too (see
// the limitation beside ParseInetAddress).
TEST(WinsockTest, AddressForms) {
  // A last part fills the bytes that remain: in "10.65538", 65538 is 0x010002 and gives 1.0.2; in
  // "128.1.0x102", 0x102 gives 1.2. The limits shrink to match, so 16777216 (2^24) is too large
  // after one part and 4294967296 (2^32) on its own. "08" fails because 8 is no octal digit. A
  // blank ends the address, but may not come before it.
  const struct {
    const char* text;
    ULONG address;
  } cases[] = {
      {"192.0.2.7", Address(192, 0, 2, 7)},
      {"0.0.0.0", Address(0, 0, 0, 0)},
      {"255.255.255.254", Address(255, 255, 255, 254)},
      {"004.003.002.020", Address(4, 3, 2, 16)},
      {"0x4.0x3.0x2.0x10", Address(4, 3, 2, 16)},
      {"0X4.003.2.0x10", Address(4, 3, 2, 16)},
      {"128.1.0x102", Address(128, 1, 1, 2)},
      {"10.65538", Address(10, 1, 0, 2)},
      {"3221225985", Address(192, 0, 2, 1)},
      {"0xC0000201", Address(192, 0, 2, 1)},
      {"192.0.2.7 trailing words", Address(192, 0, 2, 7)},
      {" ", INADDR_NONE},
      {"255.255.255.255", INADDR_NONE},
      {"", INADDR_NONE},
      {"router1", INADDR_NONE},
      {"256.0.0.1", INADDR_NONE},
      {"1.2.3.256", INADDR_NONE},
      {"1.256.65535", INADDR_NONE},
      {"1.16777216", INADDR_NONE},
      {"4294967296", INADDR_NONE},
      {"1.2.3.4.5", INADDR_NONE},
      {"1.2.3.", INADDR_NONE},
      {".1.2.3", INADDR_NONE},
      {"1..2.3", INADDR_NONE},
      {"08.1.1.1", INADDR_NONE},
      {"0x.1.1.1", INADDR_NONE},
      {"1.2.3.4x", INADDR_NONE},
      {" 1.2.3.4", INADDR_NONE},
      {"-1.2.3.4", INADDR_NONE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inet_addr(c.text), c.address) << "\"" << c.text << "\"";
  }
  EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
}

TEST(WinsockTest, AddressTexts) {
  EXPECT_EQ(inet_addr("192.0.2.7"), Address(192, 0, 2, 7));
  EXPECT_EQ(inet_addr("router1"), INADDR_NONE);
  EXPECT_EQ(inet_addr("255.255.255.255"), INADDR_NONE);
  IN_ADDR a;
  a.s_addr = Address(203, 0, 113, 254);
  EXPECT_STREQ(inet_ntoa(a), "203.0.113.254");
  // Unlike inet_addr, where this address has the same bits as INADDR_NONE, inet_ntoa has no
  // failure value to confuse it with.
  a.s_addr = Address(255, 255, 255, 255);
  EXPECT_STREQ(inet_ntoa(a), "255.255.255.255");
}

// inet_ntoa's text is the calling thread's own.
TEST(WinsockTest, AddressTextPerThread) {
  IN_ADDR a;
  a.s_addr = Address(192, 0, 2, 1);
  char* mine = inet_ntoa(a);
  char* theirs = nullptr;
  std::thread other([&theirs] {
    IN_ADDR b;
    b.s_addr = Address(198, 51, 100, 200);
    theirs = inet_ntoa(b);
    // Compared inside the thread, because its buffer need not outlive it; after the join only the
    // pointer is used, not the text behind it.
    EXPECT_STREQ(theirs, "198.51.100.200");
  });
  other.join();
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine, "192.0.2.1");
}

}  // namespace
