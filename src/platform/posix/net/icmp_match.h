// The ICMP family's facts and its packet matching, apart from the sockets,
// so that they can be checked with packets made by hand.
#ifndef LINEWARDEN_PLATFORM_POSIX_ICMP_MATCH_H
#define LINEWARDEN_PLATFORM_POSIX_ICMP_MATCH_H

#include <stddef.h>
#include <stdint.h>

#include "platform/win32.h"

namespace lw {
namespace icmp {

// The IP_STATUS of an ICMP error message of this type and code.
// IP_GENERAL_FAILURE for a type that is not one of the four errors that
// concern an echo request (destination unreachable, source quench, time
// exceeded, parameter problem).
IP_STATUS StatusOfError(uint8_t type, uint8_t code);

// The IP_STATUS of a failure that this host found itself (an errno value of
// a send, or of the socket's error queue).
IP_STATUS StatusOfLocalFailure(int err);

// The echo request in flight: where it went and how it is marked.
struct Request {
  ULONG destination;  // network order
  uint16_t identifier;
  uint16_t sequence;  // both in host order
};

// What a message that belongs to the request says.
struct Answer {
  IP_STATUS status;     // IP_SUCCESS for the echo reply
  ULONG from;           // the node that sent it, network order
  const uint8_t* data;  // the echoed data of a reply (into the message)
  size_t dataSize;
};

// Matching reads no byte past the first kMatchedBytes of a packet: the
// longest IP header (60), the ICMP header (8) and, in an error, the quoted
// request's longest IP header and first 8 bytes. A receiver may therefore
// hold the rest of a packet elsewhere and still pass its whole size; `data`
// and `dataSize` of the answer then describe the packet as if it were in
// one piece.
constexpr size_t kMatchedBytes = 60 + 8 + 60 + 8;

// An ICMP message (from its type byte on) that `source` sent. True when it
// is the reply to the request (type 0, identifier, sequence, source = the
// destination) or an error that quotes the request (the quoted IP header's
// destination and protocol, the quoted echo's identifier and sequence).
bool MatchMessage(const uint8_t* message, size_t size, ULONG source, const Request& request,
                  Answer* answer);

// A whole IPv4 packet as a raw socket receives it: its header is read for
// the sender, then the ICMP message is matched as above.
bool MatchPacket(const uint8_t* packet, size_t size, const Request& request, Answer* answer);

// The echo request as sent: type 8, code 0, checksum, identifier,
// sequence, then exactly the given data. Returns the length written into
// `out` (8 + dataSize), which has room for it; the data may lie anywhere
// in `out`, or overlap it.
size_t BuildRequest(const Request& request, const void* data, size_t dataSize, uint8_t* out);

// The Internet checksum of `size` bytes.
uint16_t Checksum(const uint8_t* bytes, size_t size);

}  // namespace icmp
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_ICMP_MATCH_H
