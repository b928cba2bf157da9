// IPv4 addresses as the net family's calls take them: in network order.
#ifndef LINEWARDEN_TESTS_LAYER_NET_ADDRESSES_H
#define LINEWARDEN_TESTS_LAYER_NET_ADDRESSES_H

#include <arpa/inet.h>
#include <stdint.h>

#include "platform/win32.h"

namespace lwtest {

// a.b.c.d in network order.
inline ULONG Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return htonl((static_cast<uint32_t>(a) << 24) | (b << 16) | (c << 8) | d);
}

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_LAYER_NET_ADDRESSES_H
