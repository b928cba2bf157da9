// ProbeHost and its sentences, on the net double.
#include "monitor/probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/parameters.h"
#include "config/shared_state.h"
#include "doubles/net_double.h"

namespace {

namespace net = lwtest::net;

// A 51-character host name, the longest a host slot holds.
const std::string kLongName = std::string(39, 'n') + ".example.org";

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::Reset();
    // The service starts Windows Sockets before any probe runs.
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    sharedState.icmpTimeoutMs = 1200;
  }
  void TearDown() override {
    EXPECT_EQ(net::OpenEchoHandles(), 0) << "an echo handle was left open";
    EXPECT_EQ(WSACleanup(), 0);
  }

  // Runs the probe into a buffer filled with a sentinel, checks that the
  // sentence is terminated within the buffer, and returns it.
  std::string Probe(const std::string& host, int* result) {
    char text[PROBE_TEXT_SIZE];
    memset(text, '#', sizeof text);
    *result = ProbeHost(host.c_str(), text);
    const void* end = memchr(text, '\0', sizeof text);
    EXPECT_NE(end, nullptr) << "the sentence is not terminated";
    if (end == nullptr) return std::string();
    return std::string(text);
  }

  static net::Echo Echo(ULONG status, ULONG roundTrip, const std::string& from = "") {
    net::Echo e;
    e.status = status;
    e.roundTripMs = roundTrip;
    e.replyFrom = from;
    return e;
  }
};

// The worked results: two successes (dotted, named), the time-out, and a
// router that reports the named host unreachable.
TEST_F(ProbeTest, WorkedResults) {
  net::SetEcho("192.0.2.7", Echo(IP_SUCCESS, 3));
  net::AddName("router1", {"192.0.2.1"});
  net::SetEcho("192.0.2.1", Echo(IP_SUCCESS, 12));
  int result = -1;
  EXPECT_EQ(Probe("192.0.2.7", &result),
            "ICMP connection to 192.0.2.7 successful.  Round-trip time was less than 5 ms.");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Probe("router1", &result),
            "ICMP connection to 192.0.2.1 (router1) successful.  Round-trip time was 12 ms.");
  EXPECT_EQ(result, 1);

  net::SetEcho("192.0.2.7", Echo(IP_REQ_TIMED_OUT, 0));
  EXPECT_EQ(Probe("192.0.2.7", &result), "ICMP connection to 192.0.2.7 failed.    Request timed out.");
  EXPECT_EQ(result, 0);

  net::SetEcho("192.0.2.1", Echo(IP_DEST_HOST_UNREACHABLE, 0, "192.0.2.254"));
  EXPECT_EQ(Probe("router1", &result),
            "ICMP connection to 192.0.2.1 (router1) failed.    192.0.2.254 reports destination host "
            "unreachable.  Attempt took less than 5 ms.");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(net::EchoTargets(), (std::vector<std::string>{"192.0.2.7", "192.0.2.1", "192.0.2.7", "192.0.2.1"}));
  EXPECT_EQ(net::ResolvedNames(), (std::vector<std::string>{"router1", "router1"}));
}

// One row of the failure table: the status, the row's own words after the
// prefix (with %s standing for the reply address where the row names it),
// and whether an attempt tail follows.
struct StatusRow {
  ULONG status;
  const char* words;
  bool tail;
};

const StatusRow kRows[] = {
    {11001, "IP buffer too small.", true},
    {11002, "%s reports destination subnet unreachable.", true},
    {11003, "%s reports destination host unreachable.", true},
    {11004, "%s reports destination protocol unreachable.", true},
    {11005, "%s reports destination port unreachable.", true},
    {11006, "No IP resources available.", true},
    {11007, "Bad option.", true},
    {11008, "Hardware failure.", true},
    {11009, "Packet too big.", true},
    {11010, "Request timed out.", false},
    {11011, "%s reports bad IP number.", true},
    {11012, "%s reports bad route.", true},
    {11013, "%s reports TTL expired in transit.", true},
    {11014, "%s reports TTL expired during reassembly.", true},
    {11015, "IP parameter error.", true},
    {11016, "%s reports IP source quenched.", true},
    {11017, "Option too big.", true},
    {11018, "%s reports bad destination.", true},
    {11019, "Unspecified failure.", true},
    {11050, "Unspecified failure.", true},
    {11000, "Unspecified failure.", true},
    {1, "Unspecified failure.", true},
    {0xFFFFFFFFu, "Unspecified failure.", true},
};

void PrintTo(const StatusRow& row, std::ostream* os) { *os << "status " << row.status; }

// The row's words with the reply address put in.
std::string Words(const StatusRow& row, const std::string& from) {
  std::string w = row.words;
  size_t at = w.find("%s");
  if (at != std::string::npos) w.replace(at, 2, from);
  return w;
}

class ProbeStatusTest : public ProbeTest, public ::testing::WithParamInterface<StatusRow> {};

// Every row, for a dotted host and for a named one, with the reply coming
// from a router: the router's address stands where the row names one and
// nowhere else; the tail follows every row but the time-out's.
TEST_P(ProbeStatusTest, SentenceOfEachRow) {
  const StatusRow& row = GetParam();
  net::AddName("gateway.example", {"198.51.100.20"});
  net::SetEcho("203.0.113.9", Echo(row.status, 7, "203.0.113.254"));
  net::SetEcho("198.51.100.20", Echo(row.status, 2, "198.51.100.1"));

  int result = -1;
  std::string dotted = Probe("203.0.113.9", &result);
  EXPECT_EQ(result, 0);
  std::string expected = "ICMP connection to 203.0.113.9 failed.    " + Words(row, "203.0.113.254");
  if (row.tail) expected += "  Attempt took 7 ms.";
  EXPECT_EQ(dotted, expected);

  std::string named = Probe("gateway.example", &result);
  EXPECT_EQ(result, 0);
  expected = "ICMP connection to 198.51.100.20 (gateway.example) failed.    " + Words(row, "198.51.100.1");
  if (row.tail) expected += "  Attempt took less than 5 ms.";
  EXPECT_EQ(named, expected);
}

INSTANTIATE_TEST_SUITE_P(AllRows, ProbeStatusTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<StatusRow>& info) {
                           return "Status" + std::to_string(info.param.status);
                         });

// The round-trip text: "less than 5" below 5, the number from 5 on, compared
// unsigned; the same text in the success sentence and the attempt tail.
TEST_F(ProbeTest, RoundTripText) {
  struct Case {
    ULONG status;
    ULONG roundTrip;
    const char* sentence;
  };
  const Case cases[] = {
      {IP_SUCCESS, 4, "ICMP connection to 192.0.2.7 successful.  Round-trip time was less than 5 ms."},
      {IP_SUCCESS, 5, "ICMP connection to 192.0.2.7 successful.  Round-trip time was 5 ms."},
      {IP_SUCCESS, 0, "ICMP connection to 192.0.2.7 successful.  Round-trip time was less than 5 ms."},
      {IP_SUCCESS, 4294967295u,
       "ICMP connection to 192.0.2.7 successful.  Round-trip time was 4294967295 ms."},
      {IP_HW_ERROR, 4, "ICMP connection to 192.0.2.7 failed.    Hardware failure.  Attempt took less than 5 ms."},
      {IP_HW_ERROR, 5, "ICMP connection to 192.0.2.7 failed.    Hardware failure.  Attempt took 5 ms."},
      {IP_HW_ERROR, 0, "ICMP connection to 192.0.2.7 failed.    Hardware failure.  Attempt took less than 5 ms."},
      {IP_HW_ERROR, 2147483648u,
       "ICMP connection to 192.0.2.7 failed.    Hardware failure.  Attempt took 2147483648 ms."},
  };
  for (const Case& c : cases) {
    net::SetEcho("192.0.2.7", Echo(c.status, c.roundTrip));
    int result = -1;
    EXPECT_EQ(Probe("192.0.2.7", &result), c.sentence) << "round trip " << c.roundTrip;
    EXPECT_EQ(result, c.status == IP_SUCCESS ? 1 : 0);
  }
}

// A dotted host is probed without a name lookup and shown exactly as
// configured, even where inet_addr reads it in another spelling.
TEST_F(ProbeTest, DottedHostShownAsConfigured) {
  net::SetDefaultEcho(Echo(IP_SUCCESS, 9));
  int result = -1;
  EXPECT_EQ(Probe("192.0.2.010", &result),
            "ICMP connection to 192.0.2.010 successful.  Round-trip time was 9 ms.");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Probe("0xc0.0.2.9", &result),
            "ICMP connection to 0xc0.0.2.9 successful.  Round-trip time was 9 ms.");
  EXPECT_EQ(net::EchoTargets(), (std::vector<std::string>{"192.0.2.8", "192.0.2.9"}));
  EXPECT_TRUE(net::ResolvedNames().empty());
}

// An entry cut to fit its slot ends in "...": one that begins with a dotted
// address and a blank is still that address for inet_addr, which stops at
// the blank, so the cut slot is probed there and shown as it was cut.
TEST_F(ProbeTest, ACutEntryThatBeginsWithAnAddressAndABlankIsProbedThere) {
  static HostSlot slots[HOST_TABLE_SIZE];
  FillHostTable(("192.0.2.7" + std::string(60, ' ') + "x").c_str(), slots);
  ASSERT_EQ(std::string(slots[0].name), "192.0.2.7" + std::string(39, ' ') + "...");
  net::SetDefaultEcho(Echo(IP_SUCCESS, 9));
  int result = -1;
  EXPECT_EQ(Probe(slots[0].name, &result), "ICMP connection to " + std::string(slots[0].name) +
                                               " successful.  Round-trip time was 9 ms.");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(net::EchoTargets(), (std::vector<std::string>{"192.0.2.7"}));
  EXPECT_TRUE(net::ResolvedNames().empty());
}

// 255.255.255.255 reads as INADDR_NONE and so goes to name resolution.
TEST_F(ProbeTest, AllOnesAddressIsResolvedAsName) {
  int result = -1;
  EXPECT_EQ(Probe("255.255.255.255", &result),
            "DNS lookup failed.  Unable to resolve host name 255.255.255.255 to an IP address.  "
            "Possible causes:  DNS configuration error, DNS server unreachable, local network "
            "configuration error, or misspelling of host name.");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(net::ResolvedNames(), (std::vector<std::string>{"255.255.255.255"}));
  EXPECT_TRUE(net::EchoTargets().empty());

  net::AddName("255.255.255.255", {"192.0.2.77"});
  net::SetEcho("192.0.2.77", Echo(IP_SUCCESS, 6));
  EXPECT_EQ(Probe("255.255.255.255", &result),
            "ICMP connection to 192.0.2.77 (255.255.255.255) successful.  Round-trip time was 6 ms.");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(net::EchoTargets(), (std::vector<std::string>{"192.0.2.77"}));
}

// Of several addresses only the first is probed and shown.
TEST_F(ProbeTest, FirstOfSeveralAddresses) {
  net::AddName("multi.example", {"198.51.100.4", "198.51.100.5", "192.0.2.3"});
  net::SetEcho("198.51.100.4", Echo(IP_DEST_NET_UNREACHABLE, 30, "198.51.100.1"));
  net::SetEcho("198.51.100.5", Echo(IP_SUCCESS, 1));
  int result = -1;
  EXPECT_EQ(Probe("multi.example", &result),
            "ICMP connection to 198.51.100.4 (multi.example) failed.    198.51.100.1 reports "
            "destination subnet unreachable.  Attempt took 30 ms.");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(net::EchoTargets(), (std::vector<std::string>{"198.51.100.4"}));
}

// The longest sentence: the name failure with a 51-character name, 249
// characters; nothing is sent.
TEST_F(ProbeTest, NameFailureWithLongestName) {
  int result = -1;
  std::string sentence = Probe(kLongName, &result);
  EXPECT_EQ(sentence, "DNS lookup failed.  Unable to resolve host name " + kLongName +
                          " to an IP address.  Possible causes:  DNS configuration error, DNS "
                          "server unreachable, local network configuration error, or misspelling "
                          "of host name.");
  EXPECT_EQ(sentence.size(), 249u);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(net::ResolvedNames(), (std::vector<std::string>{kLongName}));
  EXPECT_TRUE(net::EchoTargets().empty());
}

// The longest connection prefix (a 15-character address and a 51-character
// name) with the longest row and tail is written whole.
TEST_F(ProbeTest, LongestPrefixIsWrittenWhole) {
  net::AddName(kLongName, {"255.255.255.254"});
  net::SetEcho("255.255.255.254", Echo(IP_TTL_EXPIRED_REASSEM, 4294967295u, "255.255.255.253"));
  int result = -1;
  EXPECT_EQ(Probe(kLongName, &result),
            "ICMP connection to 255.255.255.254 (" + kLongName +
                ") failed.    255.255.255.253 reports TTL expired during reassembly.  Attempt took "
                "4294967295 ms.");
  EXPECT_EQ(result, 0);
}

// One echo with the four bytes "Pong" and the configured time-out.
TEST_F(ProbeTest, RequestDataAndTimeout) {
  net::SetEcho("192.0.2.7", Echo(IP_SUCCESS, 1));
  for (int32_t timeout : {50, 777, 30000}) {
    sharedState.icmpTimeoutMs = timeout;
    int result = -1;
    Probe("192.0.2.7", &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(net::LastRequestData(), std::string("Pong", 4));
    EXPECT_EQ(net::LastTimeout(), static_cast<DWORD>(timeout));
  }
  EXPECT_EQ(net::EchoTargets().size(), 3u) << "one echo per probe, no retry";
}

// No retry: one lost reply is one failed probe.
TEST_F(ProbeTest, OneEchoEvenOnFailure) {
  int result = -1;
  Probe("192.0.2.7", &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(net::EchoTargets(), (std::vector<std::string>{"192.0.2.7"}));
}

// An echo handle that cannot be opened is neither sent on nor closed (the
// double fails the test at either call); the sentence says that no IP
// resources were available, for a dotted host and a named one. A handle
// opened again afterwards is used as before.
TEST_F(ProbeTest, EchoHandleCannotBeOpened) {
  net::SetDefaultEcho(Echo(IP_SUCCESS, 1));
  net::AddName("router1", {"192.0.2.1"});
  int result = -1;
  for (DWORD error : {ERROR_ACCESS_DENIED, ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_SUPPORTED}) {
    net::FailIcmpCreateFile(error);
    EXPECT_EQ(Probe("192.0.2.7", &result),
              "ICMP connection to 192.0.2.7 failed.    No IP resources available.  Attempt took less "
              "than 5 ms.");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Probe("router1", &result),
              "ICMP connection to 192.0.2.1 (router1) failed.    No IP resources available.  Attempt "
              "took less than 5 ms.");
    EXPECT_EQ(result, 0);
  }
  EXPECT_TRUE(net::EchoTargets().empty()) << "nothing is sent without a handle";

  net::FailIcmpCreateFile(0);
  EXPECT_EQ(Probe("192.0.2.7", &result),
            "ICMP connection to 192.0.2.7 successful.  Round-trip time was less than 5 ms.");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(net::EchoTargets(), (std::vector<std::string>{"192.0.2.7"}));
}

// A send that returns without writing a reply record reads the same way,
// with the probed address as the reply's, not a stale or uninitialised
// status: the record is filled before the send.
TEST_F(ProbeTest, SendWithoutReplyRecord) {
  net::FailSendEcho(ERROR_INVALID_PARAMETER);
  net::SetDefaultEcho(Echo(IP_SUCCESS, 1));
  net::AddName("router1", {"192.0.2.1"});
  int result = -1;
  EXPECT_EQ(Probe("router1", &result),
            "ICMP connection to 192.0.2.1 (router1) failed.    No IP resources available.  Attempt took "
            "less than 5 ms.");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(net::EchoTargets(), (std::vector<std::string>{"192.0.2.1"}));
}

// The pure sentence builder on values given without any platform call.
TEST(EchoSentenceTest, BuiltFromValuesAlone) {
  char text[PROBE_TEXT_SIZE];
  EXPECT_EQ(BuildEchoSentence("192.0.2.1", "router1", IP_DEST_HOST_UNREACHABLE, 0, "192.0.2.254", text), 0);
  EXPECT_STREQ(text,
               "ICMP connection to 192.0.2.1 (router1) failed.    192.0.2.254 reports destination host "
               "unreachable.  Attempt took less than 5 ms.");
  EXPECT_EQ(BuildEchoSentence("192.0.2.7", "", IP_SUCCESS, 3, "192.0.2.7", text), 1);
  EXPECT_STREQ(text, "ICMP connection to 192.0.2.7 successful.  Round-trip time was less than 5 ms.");
  BuildNameFailureSentence("nowhere", text);
  EXPECT_STREQ(text,
               "DNS lookup failed.  Unable to resolve host name nowhere to an IP address.  Possible "
               "causes:  DNS configuration error, DNS server unreachable, local network configuration "
               "error, or misspelling of host name.");
}

// The double keeps the real family's count of starts: a name resolves only
// while a WSAStartup is outstanding, and each cleanup needs one.
TEST(NetDoubleTest, NamesAndCleanupNeedAStartup) {
  net::Reset();
  net::AddName("router1", {"192.0.2.1"});
  SetLastError(0xdeadbeef);
  EXPECT_EQ(gethostbyname("router1"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  EXPECT_NE(gethostbyname("router1"), nullptr);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_NE(gethostbyname("router1"), nullptr) << "one start is still outstanding";
  EXPECT_EQ(WSACleanup(), 0);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(gethostbyname("router1"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

  // A refused start is not counted.
  net::SetStartupResult(WSASYSNOTREADY);
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), WSASYSNOTREADY);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

}  // namespace
