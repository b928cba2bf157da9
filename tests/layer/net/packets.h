// ICMP packets made by hand, as a router or the kernel would send them, for
// the tests of the matching and of the raw socket's filter.
#ifndef LINEWARDEN_TESTS_LAYER_NET_PACKETS_H
#define LINEWARDEN_TESTS_LAYER_NET_PACKETS_H

#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/net/icmp_match.h"
#include "platform/win32.h"

namespace lwtest {

// An IPv4 header of 20 bytes (or more, with options) from `source` to
// `destination`, then `payload`.
inline std::vector<uint8_t> IpPacket(ULONG source, ULONG destination, uint8_t protocol,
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

// An echo request (type 8) or reply (type 0) with its identifier, sequence
// and data.
inline std::vector<uint8_t> Echo(uint8_t type, uint16_t id, uint16_t seq,
                                 const std::string& data) {
  std::vector<uint8_t> m(8 + data.size(), 0);
  const lw::icmp::Request r{0, id, seq};
  lw::icmp::BuildRequest(r, data.data(), data.size(), m.data());
  m[0] = type;
  return m;
}

// An ICMP error of the type and code that quotes `quoted` (an IP packet),
// cut to `quoteBytes` as routers do.
inline std::vector<uint8_t> Error(uint8_t type, uint8_t code, const std::vector<uint8_t>& quoted,
                                  size_t quoteBytes) {
  const size_t quote = std::min(quoteBytes, quoted.size());
  std::vector<uint8_t> m(8 + quote, 0);
  m[0] = type;
  m[1] = code;
  memcpy(m.data() + 8, quoted.data(), quote);
  return m;
}

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_LAYER_NET_PACKETS_H
