// Windows Sockets 1.1 on Linux: start-up and clean-up, the last error, the
// text forms of IPv4 addresses and name resolution through gethostbyname_r.
//
// The C library's socket headers come before win32.h, which renames
// inet_addr, gethostbyname and inet_ntoa to the layer's own symbols.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/posix/net/inet_text.h"
#include "platform/posix/layer.h"

namespace {

// WSAStartup calls not yet matched by WSACleanup, as Windows counts them.
std::atomic<int> startups{0};

// The largest UDP payload over IPv4: 65535 less the IPv4 and UDP headers.
constexpr unsigned short kMaxUdpDatagram = 65535 - 20 - 8;

// gethostbyname's result, one per thread, as Windows keeps it.
thread_local lw::HostEntryBuffer hostEntry;

// inet_ntoa's text, one per thread.
thread_local char ntoaText[16];

// The descriptor limit of the process, which bounds its sockets; the field
// holds at most 65535.
unsigned short MaxSockets() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 65535) {
    return 65535;
  }
  return static_cast<unsigned short>(limit.rlim_cur);
}

// The Windows Sockets error for a failed lookup: the resolver's h_errno
// code, or the error number of a failure below it (rc).
DWORD ResolverError(int rc, int herr) {
  if (rc == EMFILE || rc == ENFILE) return WSAEMFILE;
  if (rc == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
  switch (herr) {
    case HOST_NOT_FOUND: return WSAHOST_NOT_FOUND;
    case NO_DATA: return WSANO_DATA;
    case TRY_AGAIN: return WSATRY_AGAIN;
    default: return WSANO_RECOVERY;
  }
}

// The largest buffer a lookup is given: the resolver's records of a name
// with many addresses and aliases fit in far less.
constexpr size_t kMaxLookupBuffer = 1 << 20;

}  // namespace

// Versions 1.0 and 1.1 are served; a request for a later one gets 1.1, which
// the caller finds in wVersion, as Windows Sockets negotiates. The data names
// this layer and the kernel it runs on.
int WINAPI WSAStartup(WORD versionRequested, LPWSADATA data) {
  lw::LayerCall call;
  const unsigned major = versionRequested & 0xFF;
  const unsigned minor = versionRequested >> 8;
  if (major == 0) return WSAVERNOTSUPPORTED;
  if (data == nullptr) return WSAEFAULT;
  memset(data, 0, sizeof *data);
  const WORD highest = MAKEWORD(1, 1);
  data->wVersion = (major == 1 && minor == 0) ? MAKEWORD(1, 0) : highest;
  data->wHighVersion = highest;
  snprintf(data->szDescription, sizeof data->szDescription,
           "Linewarden Windows Sockets 1.1 layer for Linux");
  struct utsname system;
  if (uname(&system) == 0) {
    snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running on Linux %.100s",
             system.release);
  } else {
    snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running on Linux");
  }
  data->iMaxSockets = MaxSockets();
  data->iMaxUdpDg = kMaxUdpDatagram;
  data->lpVendorInfo = nullptr;
  startups.fetch_add(1);
  return 0;
}

int WINAPI WSACleanup(void) {
  lw::LayerCall call;
  int count = startups.load();
  while (count > 0 && !startups.compare_exchange_weak(count, count - 1)) {
  }
  if (count <= 0) return lw::Fail(WSANOTINITIALISED, SOCKET_ERROR);
  return 0;
}

int WINAPI WSAGetLastError(void) { return static_cast<int>(GetLastError()); }

ULONG WINAPI inet_addr(const char* text) {
  lw::LayerCall call;
  return lw::ParseInetAddress(text);
}

char* WINAPI inet_ntoa(IN_ADDR address) {
  lw::LayerCall call;
  lw::FormatInetAddress(address.s_addr, ntoaText);
  return ntoaText;
}

// The IPv4 addresses of a name, in the resolver's order without repeats (at
// most 35), and its canonical name. A null or empty name is this host, as on
// Windows. Fails with WSANOTINITIALISED before WSAStartup.
HOSTENT* WINAPI gethostbyname(const char* name) {
  lw::LayerCall call;
  if (startups.load() <= 0) return lw::Fail(WSANOTINITIALISED, static_cast<HOSTENT*>(nullptr));
  char self[NI_MAXHOST];
  if (name == nullptr || name[0] == '\0') {
    if (gethostname(self, sizeof self) != 0) {
      return lw::Fail(WSANO_RECOVERY, static_cast<HOSTENT*>(nullptr));
    }
    self[sizeof self - 1] = '\0';
    name = self;
  }

  // gethostbyname_r, not getaddrinfo: getaddrinfo sorts the addresses by
  // the rules of RFC 3484 (an address on a local link first), where
  // gethostbyname on Windows and in the C library keeps the order of the
  // hosts file or of the DNS answer, the order that an administrator who
  // lists a name's addresses means.
  // The records go on the stack; only a name whose records do not fit
  // takes a larger buffer from the heap.
  char small[8192];
  std::vector<char> large;
  char* buffer = small;
  size_t size = sizeof small;
  struct hostent result;
  struct hostent* found = nullptr;
  int herr = 0;
  int rc;
  for (;;) {
    rc = gethostbyname_r(name, &result, buffer, size, &found, &herr);
    if (rc != ERANGE || size >= kMaxLookupBuffer) break;
    size *= 2;
    large.resize(size);
    buffer = large.data();
  }
  if (rc != 0 || found == nullptr) {
    return lw::Fail(ResolverError(rc, herr), static_cast<HOSTENT*>(nullptr));
  }
  if (found->h_addrtype != AF_INET || found->h_length != 4 || found->h_addr_list == nullptr) {
    return lw::Fail(WSANO_DATA, static_cast<HOSTENT*>(nullptr));
  }

  ULONG addresses[lw::HostEntryBuffer::kMaxAddresses];
  int count = 0;
  for (char** a = found->h_addr_list; *a != nullptr && count < lw::HostEntryBuffer::kMaxAddresses;
       ++a) {
    ULONG address;
    memcpy(&address, *a, 4);
    bool seen = false;
    for (int i = 0; i < count && !seen; ++i) seen = addresses[i] == address;
    if (!seen) addresses[count++] = address;
  }
  char canonical[NI_MAXHOST];
  snprintf(canonical, sizeof canonical, "%s", found->h_name != nullptr ? found->h_name : name);
  if (count == 0) return lw::Fail(WSANO_DATA, static_cast<HOSTENT*>(nullptr));
  return lw::FillHostEntry(&hostEntry, canonical, addresses, count);
}
