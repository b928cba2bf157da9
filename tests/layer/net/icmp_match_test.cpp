// The pure part of the ICMP helper library: the type/code table, the
// checksum, the request as it goes out, and the matching of packets made by
// hand to the request that they answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "layer/net/addresses.h"
#include "layer/net/packets.h"
#include "platform/posix/net/icmp_match.h"
#include "platform/win32.h"

namespace {

namespace icmp = lw::icmp;

using lwtest::Address;
using lwtest::Echo;
using lwtest::Error;
using lwtest::IpPacket;

// --- The tables --------------------------------------------------------------

TEST(IcmpStatusTest, ErrorTypeAndCode) {
  // Each row pairs an error's type and code with the status wanted. Besides the assigned codes,
  // the rows pin the fallbacks: type 3 with the unassigned code 255 still gives
  // IP_DEST_HOST_UNREACHABLE, type 11 with code 2 counts as expiry in transit, and type 4 gives
  // IP_SOURCE_QUENCH for code 7 as for code 0.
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
    // Both values are streamed as int because a uint8_t would print as a character, often an
    // invisible one.
    EXPECT_EQ(icmp::StatusOfError(r.type, r.code), r.status)
        << "type " << int(r.type) << " code " << int(r.code);
  }
}

// Here the input is an errno value from this machine and not a packet. An errno without a row of
// its own, such as EIO, must end in IP_GENERAL_FAILURE, and so must 0: a failure that left no
// errno may not turn into a success.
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
  // Worked through: 0x0001 + 0xf203 + 0xf4f5 + 0xf6f7 = 0x2ddf0; the carry 2 is added back to give
  // 0xddf2, whose complement is 0x220d.
  EXPECT_EQ(icmp::Checksum(bytes, sizeof bytes), 0x220d);
  const uint8_t odd[] = {0x01, 0x02, 0x03};
  // The lone last byte counts as the high half of a word padded with zero: 0x0102 + 0x0300 =
  // 0x0402, complement 0xfbfd. The cast is needed because ~ works on int and would leave the upper
  // bits set.
  EXPECT_EQ(icmp::Checksum(odd, sizeof odd), static_cast<uint16_t>(~(0x0102 + 0x0300)));
}

TEST(IcmpPacketTest, RequestCarriesExactlyTheData) {
  const icmp::Request request{Address(192, 0, 2, 7), 0xBEEF, 0x1234};
  uint8_t out[64];
  // The fill makes a write past the message visible: byte 12 must still be 0xAA afterwards.
  memset(out, 0xAA, sizeof out);
  ASSERT_EQ(icmp::BuildRequest(request, "Pong", 4, out), 12u);
  // Type, code, identifier and sequence as they go out, high byte first, without the checksum that
  // sits at bytes 2 and 3 of the message. That is why out + 4 is compared with head + 2.
  const uint8_t head[] = {8, 0, 0xBE, 0xEF, 0x12, 0x34};
  EXPECT_EQ(out[0], head[0]);
  EXPECT_EQ(out[1], head[1]);
  EXPECT_EQ(memcmp(out + 4, head + 2, 4), 0);
  EXPECT_EQ(memcmp(out + 8, "Pong", 4), 0);
  EXPECT_EQ(out[12], 0xAA) << "nothing after the data";
  // Summing a message together with its own correct checksum gives 0xffff, whose complement is 0,
  // so no expected checksum has to be spelled out.
  EXPECT_EQ(icmp::Checksum(out, 12), 0) << "the checksum covers header and data";
}

// One outstanding request and the addresses around it. The tests vary one packet at a time against
// request_, so its identifier 0x4242, sequence 7 and target must stay in step with the values
// written out in the packets.
class IcmpMatchTest : public ::testing::Test {
 protected:
  const ULONG self_ = Address(192, 0, 2, 2);
  const ULONG target_ = Address(198, 51, 100, 10);
  const ULONG router_ = Address(192, 0, 2, 1);
  const icmp::Request request_{Address(198, 51, 100, 10), 0x4242, 7};
  // The request as a whole IP packet, for errors to quote. Members are initialised in the order of
  // declaration, so self_ and target_ must stay above it.
  std::vector<uint8_t> ours_ = IpPacket(self_, target_, 1, Echo(8, 0x4242, 7, "Pong"));
};

TEST_F(IcmpMatchTest, ReplyFromTheTarget) {
  std::vector<uint8_t> packet = IpPacket(target_, self_, 1, Echo(0, 0x4242, 7, "Pong"));
  icmp::Answer a;
  // IP_SUCCESS is 0, so a zeroed answer would pass the status check even if MatchPacket never
  // wrote it; the 0xCC fill rules that out.
  memset(&a, 0xCC, sizeof a);
  ASSERT_TRUE(icmp::MatchPacket(packet.data(), packet.size(), request_, &a));
  EXPECT_EQ(a.status, IP_SUCCESS);
  EXPECT_EQ(a.from, target_);
  ASSERT_EQ(a.dataSize, 4u);
}

TEST_F(IcmpMatchTest, ReplyDataIsTheEchoedData) {
  // The last argument puts options into the IP header, so the ICMP message starts later than byte
  // 20. A matcher that assumed a fixed header length would read the wrong bytes as type,
  // identifier and data.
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
  // The first three differ from the good reply in a single field each, so a check dropped from the
  // matcher shows up as the index printed on failure.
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
    // 28 bytes are the 20-byte IP header and the 8-byte ICMP header, just enough to reach the
    // identifier and sequence; the other length quotes the data as well. Both must match, since
    // nodes differ in how much they quote.
    for (size_t quote : {size_t{28}, ours_.size()}) {
      std::vector<uint8_t> packet = IpPacket(router_, self_, 1, Error(c.type, c.code, ours_, quote));
      icmp::Answer a;
      ASSERT_TRUE(icmp::MatchPacket(packet.data(), packet.size(), request_, &a))
          << int(c.type) << "/" << int(c.code) << " quoting " << quote;
      EXPECT_EQ(a.status, c.status);
      // The sender is the outer packet's source, the router, and not the target named in the
      // quote.
      EXPECT_EQ(a.from, router_);
    }
  }
}

// The outer packet is a valid error from the router each time, so only the quoted packet can
// decide. The sender is no ground for refusal, because any node on the path may report an error.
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
  // The 24 quoted bytes end after the type, code and checksum; the identifier would be bytes 24
  // and 25 and the sequence 26 and 27. The match has to fail on the length.
  icmp::Answer a;
  EXPECT_FALSE(icmp::MatchPacket(cut.data(), cut.size(), request_, &a));
}

}  // namespace
