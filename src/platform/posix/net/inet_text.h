// The text forms of IPv4 addresses as Windows Sockets reads and writes them;
// shared by the net family and its test double.
#ifndef LINEWARDEN_PLATFORM_POSIX_INET_TEXT_H
#define LINEWARDEN_PLATFORM_POSIX_INET_TEXT_H

#include "platform/win32.h"

namespace lw {

// inet_addr: "a.b.c.d", and the shorter BSD forms "a.b.c", "a.b" and "a",
// each part decimal, octal (leading 0) or hexadecimal (leading 0x). Returns
// the address in network byte order, or INADDR_NONE for anything else (the
// empty text included). "255.255.255.255" gives INADDR_NONE's value too.
// Limitation: Windows reads a lone blank as the address 0; here it is no
// address, so a host entry of one blank fails its name lookup instead of
// being probed at 0.0.0.0, which Linux would answer from this host.
ULONG ParseInetAddress(const char* text);

// inet_ntoa: the dotted-decimal form, at most 15 characters, into a buffer
// of at least 16 bytes.
void FormatInetAddress(ULONG networkOrder, char* out16);

// gethostbyname's result as Windows Sockets hands it out: one per thread,
// valid until the thread's next call, plain data so that nothing is
// destroyed at exit. At most 35 addresses, as Windows Sockets gives.
struct HostEntryBuffer {
  static const int kMaxAddresses = 35;
  HOSTENT entry;
  char name[256];
  char* aliases[1];
  ULONG addresses[kMaxAddresses];
  char* addressList[kMaxAddresses + 1];
};

// Fills `buffer` with the name (cut to fit), no aliases and the first
// kMaxAddresses of `count` IPv4 addresses (network order) in their order,
// and returns its HOSTENT.
HOSTENT* FillHostEntry(HostEntryBuffer* buffer, const char* name, const ULONG* addresses, int count);

}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_INET_TEXT_H
