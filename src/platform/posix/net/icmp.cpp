// The ICMP helper library on Linux: IcmpCreateFile, IcmpSendEcho and
// IcmpCloseHandle on an ICMP datagram ("ping") socket where
// net.ipv4.ping_group_range admits the caller, on a raw ICMP socket
// otherwise (root or CAP_NET_RAW).
//
// One echo request carries exactly the caller's data; nothing is added to
// mark it, so the reply is told apart by what the header holds: identifier,
// sequence and the address it came from. ICMP errors are told apart by the
// request that they quote. A datagram socket gets them on its error queue
// (IP_RECVERR), a raw socket as packets of their own.
//
// The C library's socket headers come before win32.h, which renames
// inet_addr, gethostbyname and inet_ntoa to the layer's own symbols.
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/posix/net/icmp_match.h"
#include "platform/posix/layer.h"

#ifndef IP_FLAG_DF
#define IP_FLAG_DF 0x2  // IP_OPTION_INFORMATION.Flags: do not fragment
#endif

namespace {

using lw::icmp::Answer;
using lw::icmp::Request;

// The largest request data, as the helper library takes it.
constexpr WORD kMaxRequestData = 65500;
// Room for any IPv4 packet.
constexpr size_t kReceiveSize = 65536;

struct EchoHandle : lw::HandleObject {
  EchoHandle(int f, bool d, uint16_t id, uint16_t firstSequence)
      : lw::HandleObject(lw::HandleKind::IcmpEcho),
        fd(f), datagram(d), identifier(id), nextSequence(firstSequence) {}
  // The socket lives as long as a call still uses it, even after close.
  ~EchoHandle() override { close(fd); }

  const int fd;
  const bool datagram;        // a ping socket; else a raw socket
  const uint16_t identifier;  // the kernel's for a ping socket, ours for a raw one
  std::mutex lock;            // one echo at a time on a handle
  uint16_t nextSequence;      // under lock
};

uint16_t RandomWord() {
  uint16_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) {
    static std::atomic<uint16_t> fallback{static_cast<uint16_t>(getpid() * 2654435761u >> 16)};
    value = fallback.fetch_add(40503);
  }
  return value;
}

int64_t MonotonicNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The Win32 error for sockets that could not be had: access denied when
// either kind was refused for want of permission, the other failures as
// they are.
DWORD CreationError(int datagramErr, int rawErr) {
  for (int err : {datagramErr, rawErr}) {
    if (err == EMFILE || err == ENFILE) return ERROR_TOO_MANY_OPEN_FILES;
    if (err == ENOBUFS || err == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (datagramErr == EACCES || datagramErr == EPERM || rawErr == EACCES || rawErr == EPERM) {
    return ERROR_ACCESS_DENIED;
  }
  if (rawErr == EAFNOSUPPORT || rawErr == EPROTONOSUPPORT || rawErr == ESOCKTNOSUPPORT) {
    return ERROR_NOT_SUPPORTED;
  }
  return lw::ErrnoToWin32(rawErr);
}

// The address that this host sends from towards `destination`; where it has
// no route there, its first address on an interface that is up, and the
// loopback address where it has none.
ULONG LocalAddressFor(ULONG destination) {
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // connect() on UDP only picks a route; nothing is sent
    to.sin_addr.s_addr = destination;
    struct sockaddr_in self;
    socklen_t length = sizeof self;
    bool found = connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                 getsockname(probe, reinterpret_cast<sockaddr*>(&self), &length) == 0 &&
                 self.sin_addr.s_addr != 0;
    close(probe);
    if (found) return self.sin_addr.s_addr;
  }
  ULONG chosen = htonl(INADDR_LOOPBACK);
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
      chosen = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      break;
    }
    freeifaddrs(list);
  }
  return chosen;
}

// Writes the first (and only) reply record; the echoed data, as far as the
// buffer holds it, follows the record.
void WriteRecord(LPVOID replyBuffer, DWORD replySize, ULONG from, IP_STATUS status,
                 ULONG roundTripMs, const uint8_t* data, size_t dataSize, int ttl, int tos) {
  uint8_t* out = static_cast<uint8_t*>(replyBuffer);
  ICMP_ECHO_REPLY record;
  memset(&record, 0, sizeof record);
  record.Address = from;
  record.Status = status;
  record.RoundTripTime = roundTripMs;
  const size_t room = replySize - sizeof record;
  const size_t copied = dataSize < room ? dataSize : room;
  if (copied > 0) memcpy(out + sizeof record, data, copied);
  record.DataSize = static_cast<USHORT>(copied);
  record.Data = out + sizeof record;
  record.Options.Ttl = static_cast<UCHAR>(ttl);
  record.Options.Tos = static_cast<UCHAR>(tos);
  memcpy(out, &record, sizeof record);
}

// The socket's options for one request: time to live, type of service and
// the don't-fragment flag from `options`, the system's defaults without it;
// IP options where given. False when the options cannot be applied.
bool ApplyOptions(int fd, const IP_OPTION_INFORMATION* options) {
  int ttl = options != nullptr && options->Ttl != 0 ? options->Ttl : -1;  // -1: the route's default
  int tos = options != nullptr ? options->Tos : 0;
  int pmtu = options != nullptr && (options->Flags & IP_FLAG_DF) ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return false;
  if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) return false;
  if (setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) != 0) return false;
  const void* ipOptions = nullptr;
  socklen_t ipOptionsSize = 0;
  if (options != nullptr && options->OptionsSize > 0) {
    if (options->OptionsData == nullptr) return false;
    ipOptions = options->OptionsData;
    ipOptionsSize = options->OptionsSize;
  }
  return setsockopt(fd, IPPROTO_IP, IP_OPTIONS, ipOptions, ipOptionsSize) == 0;
}

void ClearSocketError(int fd) {
  int ignored;
  socklen_t length = sizeof ignored;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &ignored, &length);
}

// Throws away what earlier requests on the handle left behind: queued
// packets, queued errors and a pending socket error.
void Drain(int fd, uint8_t* buffer) {
  for (int i = 0; i < 4096; ++i) {
    ssize_t n = recv(fd, buffer, kReceiveSize, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
  }
  for (int i = 0; i < 4096; ++i) {
    ssize_t n = recv(fd, buffer, kReceiveSize, MSG_DONTWAIT | MSG_ERRQUEUE);
    if (n < 0) break;
  }
  ClearSocketError(fd);
}

// What one message from the socket said about the request.
struct Received {
  Answer answer;
  int ttl = 0;
  int tos = 0;
  bool local = false;  // a local failure: reported with a local address
};

// One recvmsg of a packet (or of an error queue entry) into `buffer` of
// kReceiveSize bytes, with the sender's (or the original destination's)
// address and the control messages; *m describes what came.
ssize_t Receive(int fd, uint8_t* buffer, sockaddr_in* name, char* control, size_t controlSize,
                int flags, struct msghdr* m) {
  struct iovec io = {buffer, kReceiveSize};
  memset(m, 0, sizeof *m);
  m->msg_name = name;
  m->msg_namelen = sizeof *name;
  m->msg_iov = &io;
  m->msg_iovlen = 1;
  m->msg_control = control;
  m->msg_controllen = controlSize;
  const ssize_t n = recvmsg(fd, m, flags);
  m->msg_iov = nullptr;  // the vector was this call's own
  m->msg_iovlen = 0;
  return n;
}

// Reads one packet; 1 when it answers the request, 0 when it does not, -1
// when nothing more is queued.
int ReadOne(const EchoHandle& h, const Request& request, uint8_t* buffer, Received* got) {
  struct sockaddr_in from;
  char control[256];
  struct msghdr m;
  ssize_t n = Receive(h.fd, buffer, &from, control, sizeof control, MSG_DONTWAIT, &m);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    // A pending socket error comes back once, ahead of the queue; the
    // error itself is read from the error queue or the packet.
    ClearSocketError(h.fd);
    return 0;
  }
  if (h.datagram) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) memcpy(&got->ttl, CMSG_DATA(c), sizeof(int));
    }
    if (m.msg_namelen < sizeof from) return 0;
    return lw::icmp::MatchMessage(buffer, static_cast<size_t>(n), from.sin_addr.s_addr, request,
                                  &got->answer)
               ? 1
               : 0;
  }
  if (!lw::icmp::MatchPacket(buffer, static_cast<size_t>(n), request, &got->answer)) return 0;
  got->ttl = buffer[8];
  got->tos = buffer[1];
  return 1;
}

// Reads one entry of a datagram socket's error queue; as ReadOne.
int ReadOneError(const EchoHandle& h, const Request& request, uint8_t* buffer, Received* got) {
  struct sockaddr_in original;
  char control[512];
  struct msghdr m;
  ssize_t n = Receive(h.fd, buffer, &original, control, sizeof control, MSG_DONTWAIT | MSG_ERRQUEUE, &m);
  if (n < 0) return -1;
  const struct sock_extended_err* ee = nullptr;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
      ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
    }
  }
  if (ee == nullptr) return 0;
  // The queued payload is our request as it was sent, the name its
  // destination.
  if (m.msg_namelen < sizeof original || original.sin_addr.s_addr != request.destination) return 0;
  if (n >= 8 && (buffer[0] != 8 || ((buffer[6] << 8) | buffer[7]) != request.sequence)) return 0;
  if (ee->ee_origin == SO_EE_ORIGIN_ICMP) {
    const struct sockaddr_in* offender = reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(ee));
    got->answer.status = lw::icmp::StatusOfError(ee->ee_type, ee->ee_code);
    got->answer.from = offender->sin_family == AF_INET ? offender->sin_addr.s_addr : 0;
    if (got->answer.from == 0) got->local = true;
  } else if (ee->ee_origin == SO_EE_ORIGIN_LOCAL) {
    got->answer.status = lw::icmp::StatusOfLocalFailure(static_cast<int>(ee->ee_errno));
    got->local = true;
  } else {
    return 0;
  }
  got->answer.data = nullptr;
  got->answer.dataSize = 0;
  return 1;
}

}  // namespace

// A ping socket where the caller's group is in net.ipv4.ping_group_range,
// else a raw socket; INVALID_HANDLE_VALUE with ERROR_ACCESS_DENIED where
// neither is allowed.
HANDLE WINAPI IcmpCreateFile(void) {
  lw::LayerCall call;
  bool datagram = true;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  const int datagramErr = fd < 0 ? errno : 0;
  int rawErr = 0;
  if (fd < 0) {
    datagram = false;
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd < 0) rawErr = errno;
  }
  if (fd < 0) return lw::Fail(CreationError(datagramErr, rawErr), INVALID_HANDLE_VALUE);

  uint16_t identifier;
  const int on = 1;
  if (datagram) {
    // The kernel gives a ping socket its identifier when it is bound.
    struct sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    struct sockaddr_in bound;
    socklen_t length = sizeof bound;
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0) {
      const int err = errno;
      close(fd);
      return lw::Fail(lw::ErrnoToWin32(err), INVALID_HANDLE_VALUE);
    }
    identifier = ntohs(bound.sin_port);
  } else {
    // Only the messages that can answer an echo reach the socket.
    struct icmp_filter filter;
    filter.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_SOURCE_QUENCH) |
                    (1u << ICMP_TIME_EXCEEDED) | (1u << ICMP_PARAMETERPROB));
    if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) {
      const int err = errno;
      close(fd);
      return lw::Fail(lw::ErrnoToWin32(err), INVALID_HANDLE_VALUE);
    }
    identifier = RandomWord();
    // A raw socket gets a copy of every echo reply of the machine. The
    // kernel keeps only the replies that carry this handle's identifier (and
    // every error, told apart later by what it quotes), so that the replies
    // to other processes' pings cannot fill the socket's queue and push
    // this handle's own reply out while it waits.
    struct sock_filter code[] = {
        {BPF_LDX | BPF_B | BPF_MSH, 0, 0, 0},              // X: the IP header's length
        {BPF_LD | BPF_B | BPF_IND, 0, 0, 0},               // the ICMP type
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 2, ICMP_ECHOREPLY},
        {BPF_LD | BPF_H | BPF_IND, 0, 0, 4},               // the reply's identifier
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, identifier},
        {BPF_RET | BPF_K, 0, 0, 0xFFFFFFFF},               // kept whole
        {BPF_RET | BPF_K, 0, 0, 0},                        // dropped
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
      const int err = errno;
      close(fd);
      return lw::Fail(lw::ErrnoToWin32(err), INVALID_HANDLE_VALUE);
    }
  }
  HANDLE handle = lw::InsertHandle(std::make_shared<EchoHandle>(fd, datagram, identifier, RandomWord()));
  if (handle == nullptr) return INVALID_HANDLE_VALUE;  // the table's last error stands
  return handle;
}

BOOL WINAPI IcmpCloseHandle(HANDLE icmpHandle) {
  lw::LayerCall call;
  if (!lw::RemoveHandle(icmpHandle, lw::HandleKind::IcmpEcho)) {
    return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  }
  return TRUE;
}

// One echo request and the wait for what answers it. Returns 1 with the
// reply's record, or an ICMP error's (status from the type/code table,
// address of the node that sent it), or a local failure's (address of this
// host); 0 with last error IP_REQ_TIMED_OUT and a record of that status
// when nothing matching came within `timeout` ms, measured on the monotonic
// clock however many unrelated packets arrive meanwhile. The round-trip
// time is in whole milliseconds, rounded down. Options that the socket
// cannot take give a record of IP_BAD_OPTION and ERROR_INVALID_PARAMETER.
DWORD WINAPI IcmpSendEcho(HANDLE icmpHandle, IPAddr destination, LPVOID requestData,
                          WORD requestSize, PIP_OPTION_INFORMATION requestOptions,
                          LPVOID replyBuffer, DWORD replySize, DWORD timeout) {
  lw::LayerCall call;
  std::shared_ptr<EchoHandle> h = lw::LookupAs<EchoHandle>(icmpHandle, lw::HandleKind::IcmpEcho);
  if (!h) return lw::Fail(ERROR_INVALID_HANDLE, DWORD{0});
  if (replyBuffer == nullptr || (requestData == nullptr && requestSize > 0) ||
      requestSize > kMaxRequestData) {
    return lw::Fail(ERROR_INVALID_PARAMETER, DWORD{0});
  }
  if (replySize < sizeof(ICMP_ECHO_REPLY)) return lw::Fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
  if (replySize < sizeof(ICMP_ECHO_REPLY) + requestSize + 8) {
    WriteRecord(replyBuffer, replySize, 0, IP_BUF_TOO_SMALL, 0, nullptr, 0, 0, 0);
    return lw::Fail(IP_BUF_TOO_SMALL, DWORD{0});
  }

  std::lock_guard<std::mutex> guard(h->lock);
  if (!ApplyOptions(h->fd, requestOptions)) {
    WriteRecord(replyBuffer, replySize, 0, IP_BAD_OPTION, 0, nullptr, 0, 0, 0);
    return lw::Fail(ERROR_INVALID_PARAMETER, DWORD{0});
  }
  std::vector<uint8_t> buffer(kReceiveSize);
  Drain(h->fd, buffer.data());

  const Request request{destination, h->identifier, h->nextSequence++};
  std::vector<uint8_t> packet(8 + requestSize);
  const size_t length = lw::icmp::BuildRequest(request, requestData, requestSize, packet.data());
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;

  const int64_t start = MonotonicNanoseconds();
  const int64_t deadline = start + static_cast<int64_t>(timeout) * 1000000;
  ssize_t sent;
  do {
    sent = sendto(h->fd, packet.data(), length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const IP_STATUS status = lw::icmp::StatusOfLocalFailure(errno);
    const ULONG elapsed = static_cast<ULONG>((MonotonicNanoseconds() - start) / 1000000);
    WriteRecord(replyBuffer, replySize, LocalAddressFor(destination), status, elapsed, nullptr, 0, 0, 0);
    return 1;
  }

  for (;;) {
    const int64_t now = MonotonicNanoseconds();
    if (now >= deadline) break;
    const int64_t left = deadline - now;
    struct timespec wait;
    wait.tv_sec = static_cast<time_t>(left / 1000000000);
    wait.tv_nsec = static_cast<long>(left % 1000000000);
    struct pollfd p = {h->fd, POLLIN, 0};
    const int ready = ppoll(&p, 1, &wait, nullptr);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;

    // Read everything queued until an answer turns up.
    Received got;
    int found = 0;
    if (h->datagram && (p.revents & POLLERR)) {
      do {
        found = ReadOneError(*h, request, buffer.data(), &got);
      } while (found == 0);
    }
    if (found != 1 && (p.revents & POLLIN)) {
      do {
        found = ReadOne(*h, request, buffer.data(), &got);
      } while (found == 0);
    }
    if (found != 1) continue;

    const ULONG elapsed = static_cast<ULONG>((MonotonicNanoseconds() - start) / 1000000);
    const ULONG from = got.local ? LocalAddressFor(destination) : got.answer.from;
    WriteRecord(replyBuffer, replySize, from, got.answer.status, elapsed, got.answer.data,
                got.answer.dataSize, got.ttl, got.tos);
    return 1;
  }
  WriteRecord(replyBuffer, replySize, 0, IP_REQ_TIMED_OUT, 0, nullptr, 0, 0, 0);
  return lw::Fail(IP_REQ_TIMED_OUT, DWORD{0});
}
