// The ICMP family's facts and its packet matching: the type/code and errno
// to IP_STATUS tables, the echo request's bytes and the tests that tell a
// reply or an error about our request from everything else. No socket is
// touched here, so the layer tests check it all with packets made by hand.
#include "platform/posix/net/icmp_match.h"

#include <cerrno>
#include <cstring>

namespace lw {
namespace icmp {
namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kDestinationUnreachable = 3;
constexpr uint8_t kSourceQuench = 4;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;
constexpr uint8_t kParameterProblem = 12;
constexpr uint8_t kProtocolIcmp = 1;

// Any code of the type.
constexpr int kAnyCode = -1;

struct ErrorStatus {
  uint8_t type;
  int code;
  IP_STATUS status;
};

// ICMP error type and code to IP_STATUS. The first row that fits wins.
// Administrative prohibitions and the precedence failures say that the
// network will not carry the packet to that host (or net), so they read as
// that host (or net) being unreachable; the helper library has no status
// of its own for them.
const ErrorStatus kErrorStatus[] = {
    {kDestinationUnreachable, 0, IP_DEST_NET_UNREACHABLE},     // network unreachable
    {kDestinationUnreachable, 1, IP_DEST_HOST_UNREACHABLE},    // host unreachable
    {kDestinationUnreachable, 2, IP_DEST_PROT_UNREACHABLE},    // protocol unreachable
    {kDestinationUnreachable, 3, IP_DEST_PORT_UNREACHABLE},    // port unreachable
    {kDestinationUnreachable, 4, IP_PACKET_TOO_BIG},           // fragmentation needed, DF set
    {kDestinationUnreachable, 5, IP_BAD_ROUTE},                // source route failed
    {kDestinationUnreachable, 6, IP_DEST_NET_UNREACHABLE},     // destination network unknown
    {kDestinationUnreachable, 7, IP_DEST_HOST_UNREACHABLE},    // destination host unknown
    {kDestinationUnreachable, 8, IP_DEST_HOST_UNREACHABLE},    // source host isolated
    {kDestinationUnreachable, 9, IP_DEST_NET_UNREACHABLE},     // network administratively prohibited
    {kDestinationUnreachable, 10, IP_DEST_HOST_UNREACHABLE},   // host administratively prohibited
    {kDestinationUnreachable, 11, IP_DEST_NET_UNREACHABLE},    // network unreachable for TOS
    {kDestinationUnreachable, 12, IP_DEST_HOST_UNREACHABLE},   // host unreachable for TOS
    {kDestinationUnreachable, 13, IP_DEST_HOST_UNREACHABLE},   // communication administratively prohibited
    {kDestinationUnreachable, 14, IP_DEST_HOST_UNREACHABLE},   // host precedence violation
    {kDestinationUnreachable, 15, IP_DEST_HOST_UNREACHABLE},   // precedence cut-off in effect
    {kDestinationUnreachable, kAnyCode, IP_DEST_HOST_UNREACHABLE},  // codes defined later
    {kSourceQuench, kAnyCode, IP_SOURCE_QUENCH},
    {kTimeExceeded, 0, IP_TTL_EXPIRED_TRANSIT},                // time to live exceeded in transit
    {kTimeExceeded, 1, IP_TTL_EXPIRED_REASSEM},                // fragment reassembly time exceeded
    {kTimeExceeded, kAnyCode, IP_TTL_EXPIRED_TRANSIT},
    {kParameterProblem, kAnyCode, IP_PARAM_PROBLEM},           // pointer, missing option, bad length
};

struct LocalStatus {
  int err;
  IP_STATUS status;
};

// Failures that this host finds itself, by errno, reported with one of its
// own addresses. Send errors come straight from sendto; the rest from a
// datagram socket's error queue with origin SO_EE_ORIGIN_LOCAL.
const LocalStatus kLocalStatus[] = {
    {ENETUNREACH, IP_DEST_NET_UNREACHABLE},   // no route to the network
    {ENETDOWN, IP_DEST_NET_UNREACHABLE},      // the route's interface is down
    {EHOSTUNREACH, IP_DEST_HOST_UNREACHABLE}, // unreachable route, or no neighbour answered
    {EHOSTDOWN, IP_DEST_HOST_UNREACHABLE},
    {EACCES, IP_DEST_HOST_UNREACHABLE},       // prohibit route, broadcast without permission
    {EPERM, IP_DEST_HOST_UNREACHABLE},        // a local packet filter refused it
    {EINVAL, IP_BAD_ROUTE},                   // blackhole route
    {EMSGSIZE, IP_PACKET_TOO_BIG},            // larger than the path's MTU with DF set
    {ENOBUFS, IP_NO_RESOURCES},
    {ENOMEM, IP_NO_RESOURCES},
    {EAGAIN, IP_NO_RESOURCES},                // the socket's send buffer is full
};

}  // namespace

IP_STATUS StatusOfError(uint8_t type, uint8_t code) {
  for (const ErrorStatus& row : kErrorStatus) {
    if (row.type == type && (row.code == kAnyCode || row.code == code)) return row.status;
  }
  return IP_GENERAL_FAILURE;
}

IP_STATUS StatusOfLocalFailure(int err) {
  for (const LocalStatus& row : kLocalStatus) {
    if (row.err == err) return row.status;
  }
  return IP_GENERAL_FAILURE;
}

namespace {

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

ULONG ReadAddress(const uint8_t* p) {
  ULONG a;
  memcpy(&a, p, 4);
  return a;
}

bool IsError(uint8_t type) {
  return type == kDestinationUnreachable || type == kSourceQuench || type == kTimeExceeded ||
         type == kParameterProblem;
}

}  // namespace

bool MatchMessage(const uint8_t* message, size_t size, ULONG source, const Request& request,
                  Answer* answer) {
  if (size < 8) return false;
  const uint8_t type = message[0];
  if (type == kEchoReply) {
    if (Read16(message + 4) != request.identifier || Read16(message + 6) != request.sequence ||
        source != request.destination) {
      return false;
    }
    answer->status = IP_SUCCESS;
    answer->from = source;
    answer->data = message + 8;
    answer->dataSize = size - 8;
    return true;
  }
  if (!IsError(type)) return false;
  // The quoted IP header and at least the first 8 bytes of our request.
  const uint8_t* quoted = message + 8;
  const size_t quotedSize = size - 8;
  if (quotedSize < 20 || (quoted[0] >> 4) != 4) return false;
  const size_t headerSize = static_cast<size_t>(quoted[0] & 0x0F) * 4;
  if (headerSize < 20 || quotedSize < headerSize + 8) return false;
  if (quoted[9] != kProtocolIcmp || ReadAddress(quoted + 16) != request.destination) return false;
  const uint8_t* echo = quoted + headerSize;
  if (echo[0] != kEchoRequest || Read16(echo + 4) != request.identifier ||
      Read16(echo + 6) != request.sequence) {
    return false;
  }
  answer->status = StatusOfError(type, message[1]);
  answer->from = source;
  answer->data = nullptr;
  answer->dataSize = 0;
  return true;
}

bool MatchPacket(const uint8_t* packet, size_t size, const Request& request, Answer* answer) {
  if (size < 20 || (packet[0] >> 4) != 4) return false;
  const size_t headerSize = static_cast<size_t>(packet[0] & 0x0F) * 4;
  if (headerSize < 20 || size < headerSize || packet[9] != kProtocolIcmp) return false;
  // Linux hands a raw socket the IP header with the total length as sent.
  size_t total = Read16(packet + 2);
  if (total < headerSize || total > size) total = size;
  return MatchMessage(packet + headerSize, total - headerSize, ReadAddress(packet + 12), request,
                      answer);
}

uint16_t Checksum(const uint8_t* bytes, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += Read16(bytes + i);
  if (size & 1) sum += static_cast<uint32_t>(bytes[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

size_t BuildRequest(const Request& request, const void* data, size_t dataSize, uint8_t* out) {
  // The data first, and moved rather than copied: the caller may build the
  // request in a buffer that holds the data itself.
  if (dataSize > 0) memmove(out + 8, data, dataSize);
  out[0] = kEchoRequest;
  out[1] = 0;
  out[2] = out[3] = 0;
  out[4] = static_cast<uint8_t>(request.identifier >> 8);
  out[5] = static_cast<uint8_t>(request.identifier);
  out[6] = static_cast<uint8_t>(request.sequence >> 8);
  out[7] = static_cast<uint8_t>(request.sequence);
  const uint16_t sum = Checksum(out, 8 + dataSize);
  out[2] = static_cast<uint8_t>(sum >> 8);
  out[3] = static_cast<uint8_t>(sum);
  return 8 + dataSize;
}

}  // namespace icmp
}  // namespace lw
