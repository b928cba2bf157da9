// Windows Sockets 1.1 on Linux: start-up and clean-up, the last error, the
// text forms of IPv4 addresses and name resolution through getaddrinfo.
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

// The Windows Sockets error for a getaddrinfo failure.
DWORD ResolverError(int code, int err) {
  switch (code) {
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case EAI_SYSTEM: return err == EMFILE || err == ENFILE ? WSAEMFILE : WSANO_RECOVERY;
    default: return WSANO_RECOVERY;
  }
}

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

  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* found = nullptr;
  int code = getaddrinfo(name, nullptr, &hints, &found);
  if (code != 0) {
    return lw::Fail(ResolverError(code, errno), static_cast<HOSTENT*>(nullptr));
  }

  ULONG addresses[lw::HostEntryBuffer::kMaxAddresses];
  int count = 0;
  for (const struct addrinfo* a = found; a != nullptr && count < lw::HostEntryBuffer::kMaxAddresses;
       a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    ULONG address;
    memcpy(&address, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    bool seen = false;
    for (int i = 0; i < count && !seen; ++i) seen = addresses[i] == address;
    if (!seen) addresses[count++] = address;
  }
  char canonical[NI_MAXHOST];
  snprintf(canonical, sizeof canonical, "%s",
           found != nullptr && found->ai_canonname != nullptr ? found->ai_canonname : name);
  freeaddrinfo(found);
  if (count == 0) return lw::Fail(WSANO_DATA, static_cast<HOSTENT*>(nullptr));
  return lw::FillHostEntry(&hostEntry, canonical, addresses, count);
}
