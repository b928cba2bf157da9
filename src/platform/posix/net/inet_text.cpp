/*
 * Converts IPv4 addresses between text and network-order values, and lays out a host entry for
 * name lookups. Parsing reads up to four numeric parts left to right, then packs them according to
 * how many there were, the last part filling the bytes that remain. Nothing here keeps state;
 * results go into the return value or the caller's buffer.
 */
#include "platform/posix/net/inet_text.h"

#include <cstdio>

namespace lw {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One part of an address; false when it has no digits or overflows 32 bits.
bool ReadPart(const char*& p, uint32_t* value) {
  uint64_t v = 0;
  int base = 10;
  if (*p == '0') {
    base = 8;
    ++p;
    if (*p == 'x' || *p == 'X') {
      base = 16;
      ++p;
      if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) {
        return false;
      }
    } else {
      // "0" alone is a digit already read
      v = 0;
    }
  } else if (!(*p >= '0' && *p <= '9')) {
    return false;
  }
  for (;; ++p) {
    int d;
    char c = *p;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    // Refuses 8 and 9 in an octal part: "010" reads as 8, "08" fails.
    if (d >= base) return false;
    v = v * base + d;
    // Checked after each digit, so the next multiplication by at most 16 cannot overflow 64 bits.
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

ULONG ParseInetAddress(const char* text) {
  if (text == nullptr) return INADDR_NONE;
  const char* p = text;
  uint32_t parts[4];
  int count = 0;
  for (;;) {
    if (count == 4) return INADDR_NONE;
    if (!ReadPart(p, &parts[count])) return INADDR_NONE;
    ++count;
    if (*p == '.') {
      ++p;
      continue;
    }
    break;
  }
  if (*p != '\0' && !IsSpace(*p)) return INADDR_NONE;
  uint32_t host;
  switch (count) {
    case 1:
      host = parts[0];
      break;
    case 2:
      if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return INADDR_NONE;
      host = (parts[0] << 24) | parts[1];
      break;
    case 3:
      if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return INADDR_NONE;
      host = (parts[0] << 24) | (parts[1] << 16) | parts[2];
      break;
    default:
      for (int i = 0; i < 4; ++i) {
        if (parts[i] > 0xFF) return INADDR_NONE;
      }
      host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
      break;
  }
  // to network byte order
  const uint8_t bytes[4] = {static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                            static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
  ULONG net;
  __builtin_memcpy(&net, bytes, 4);
  return net;
}

void FormatInetAddress(ULONG networkOrder, char* out16) {
  uint8_t b[4];
  __builtin_memcpy(b, &networkOrder, 4);
  snprintf(out16, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// The entry's pointers lead into `buffer` itself, so it must outlive the result, and a plain copy
// of the struct would still point at the original.
HOSTENT* FillHostEntry(HostEntryBuffer* buffer, const char* name, const ULONG* addresses, int count) {
  HostEntryBuffer& h = *buffer;
  snprintf(h.name, sizeof h.name, "%s", name);
  if (count > HostEntryBuffer::kMaxAddresses) count = HostEntryBuffer::kMaxAddresses;
  for (int i = 0; i < count; ++i) {
    h.addresses[i] = addresses[i];
    h.addressList[i] = reinterpret_cast<char*>(&h.addresses[i]);
  }
  // The list has one slot more than kMaxAddresses, so this terminator fits even at the cap.
  h.addressList[count] = nullptr;
  h.aliases[0] = nullptr;
  h.entry.h_name = h.name;
  h.entry.h_aliases = h.aliases;
  h.entry.h_addrtype = AF_INET;
  h.entry.h_length = 4;
  h.entry.h_addr_list = h.addressList;
  return &h.entry;
}

}  // namespace lw
