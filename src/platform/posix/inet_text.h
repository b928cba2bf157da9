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
ULONG ParseInetAddress(const char* text);

// inet_ntoa: the dotted-decimal form, at most 15 characters, into a buffer
// of at least 16 bytes.
void FormatInetAddress(ULONG networkOrder, char* out16);

}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_INET_TEXT_H
