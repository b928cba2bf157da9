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
// The service opens, uses and closes a handle for every probe, so the calls
// cost what a bare echo costs: one socket, the options it must have, the
// send, the wait, the read and the close. What can be done once is done
// once per process (the raw socket's kernel filter, the identifier and
// sequence numbers, which kind of socket this process may have), and
// nothing is allocated on the way: handles come from a pool in static
// storage and packets are read into the stack and the caller's buffer.
//
// The C library's socket headers come before win32.h, which renames
// inet_addr, gethostbyname and inet_ntoa to the layer's own symbols.
#include <ifaddrs.h>
#include <linux/bpf.h>
#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "platform/posix/layer.h"
#include "platform/posix/net/icmp_match.h"
#include "platform/posix/testing.h"

#ifndef IP_FLAG_DF
#define IP_FLAG_DF 0x2  // IP_OPTION_INFORMATION.Flags: do not fragment
#endif

namespace {

using lw::icmp::Answer;
using lw::icmp::Request;

// The largest request data, as the helper library takes it.
constexpr WORD kMaxRequestData = 65500;

// The largest IPv4 datagram that every link carries without fragmenting it
// (RFC 791). Up to that size the don't-fragment flag changes nothing but
// the bit itself, so the socket is left at the system's setting.
constexpr size_t kUnfragmentedSize = 68;

// What a fresh socket has before any option is set.
constexpr int kSystemTtl = -1;    // the route's default
constexpr int kSystemPmtu = -1;   // net.ipv4.ip_no_pmtu_disc's choice

uint16_t RandomWord() {
  uint16_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) {
    static std::atomic<uint16_t> fallback{static_cast<uint16_t>(getpid() * 2654435761u >> 16)};
    value = fallback.fetch_add(40503);
  }
  return value;
}

// Sequence numbers of the whole process: one counter, drawn at random once,
// so that no two requests of the process in flight share a sequence
// number (the raw sockets of a process share one identifier).
uint16_t NextSequence() {
  static std::atomic<uint16_t> next{RandomWord()};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Identifiers to ask the kernel for on a datagram socket: a walk through
// all 65535 non-zero values from a random start, one a socket.
uint16_t NextDatagramIdentifier() {
  static std::atomic<uint16_t> next{RandomWord()};
  uint16_t id;
  do {
    id = next.fetch_add(40503, std::memory_order_relaxed);  // odd: every value once a cycle
  } while (id == 0);
  return id;
}

// --- The raw socket's kernel filter ------------------------------------------
//
// A raw socket gets a copy of every ICMP packet of the machine. Its filter
// keeps the echo replies that carry the process's identifier and the four
// errors that can answer an echo (destination unreachable, source quench,
// time exceeded, parameter problem; each told apart later by what it
// quotes), so that other processes' pings cannot fill the socket's queue
// and push the handle's own reply out while it waits, and so that the
// handle's own request, seen again on loopback, is never read.
//
// A program handed over as classic BPF is checked, translated and compiled
// for every socket it is attached to. The service makes a raw socket for
// every probe, so from its second one on the program is loaded into the
// kernel once and attached by its descriptor, which costs the kernel a
// reference count. The first socket of a process still gets the classic
// form: loading runs the kernel's verifier, which costs more than one
// classic compile, and a process such as linewdctl probe makes only one.
// Loading needs CAP_BPF (or CAP_SYS_ADMIN) where unprivileged BPF is off,
// as on Debian; a process that has CAP_NET_RAW alone keeps attaching the
// classic form. Both forms are written here, side by side.

constexpr int kFilterNotLoaded = -2;
constexpr int kFilterClassic = -1;

std::mutex filterLock;                  // guards the four below
int filterProgram = kFilterNotLoaded;   // the loaded program's descriptor, or kFilter*
uint16_t rawIdentifier = 0;             // the identifier the program keeps
bool rawSocketMade = false;             // the process has made its first raw socket
bool classicOnly = false;               // the test switch: never load

// The classic form, run by the kernel on each packet from its IP header on.
void ClassicProgram(uint16_t identifier, sock_filter* code) {
  const sock_filter program[] = {
      {BPF_LDX | BPF_B | BPF_MSH, 0, 0, 0},                    // 0 X: the IP header's length
      {BPF_LD | BPF_B | BPF_IND, 0, 0, 0},                     // 1 the ICMP type
      {BPF_JMP | BPF_JEQ | BPF_K, 5, 0, ICMP_ECHOREPLY},       // 2 -> 8
      {BPF_JMP | BPF_JEQ | BPF_K, 6, 0, ICMP_DEST_UNREACH},    // 3 -> 10
      {BPF_JMP | BPF_JEQ | BPF_K, 5, 0, ICMP_SOURCE_QUENCH},   // 4 -> 10
      {BPF_JMP | BPF_JEQ | BPF_K, 4, 0, ICMP_TIME_EXCEEDED},   // 5 -> 10
      {BPF_JMP | BPF_JEQ | BPF_K, 3, 0, ICMP_PARAMETERPROB},   // 6 -> 10
      {BPF_RET | BPF_K, 0, 0, 0},                              // 7 dropped
      {BPF_LD | BPF_H | BPF_IND, 0, 0, 4},                     // 8 the reply's identifier
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, identifier},           // 9 -> 10, else 11
      {BPF_RET | BPF_K, 0, 0, 0xFFFFFFFF},                     // 10 kept whole
      {BPF_RET | BPF_K, 0, 0, 0},                              // 11 dropped
  };
  memcpy(code, program, sizeof program);
}
constexpr unsigned short kClassicLength = 12;

// The same program as the kernel's own instruction set. LD_ABS and LD_IND
// read the packet as the classic loads do (through the context in r6, in
// host order); r7 holds the IP header's length.
int LoadProgram(uint16_t identifier) {
  const bpf_insn program[] = {
      {BPF_ALU64 | BPF_MOV | BPF_X, 6, 1, 0, 0},                  // 0 r6 = the packet
      {BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0},                     // 1 r0 = version and length
      {BPF_ALU64 | BPF_AND | BPF_K, 0, 0, 0, 0x0F},               // 2
      {BPF_ALU64 | BPF_LSH | BPF_K, 0, 0, 0, 2},                  // 3 the IP header's length
      {BPF_ALU64 | BPF_MOV | BPF_X, 7, 0, 0, 0},                  // 4 r7 = it
      {BPF_LD | BPF_IND | BPF_B, 0, 7, 0, 0},                     // 5 the ICMP type
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 6, ICMP_ECHOREPLY},       // 6 -> 13
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 7, ICMP_DEST_UNREACH},    // 7 -> 15
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 6, ICMP_SOURCE_QUENCH},   // 8 -> 15
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 5, ICMP_TIME_EXCEEDED},   // 9 -> 15
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 4, ICMP_PARAMETERPROB},   // 10 -> 15
      {BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 0},                    // 11 dropped
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},                           // 12
      {BPF_LD | BPF_IND | BPF_H, 0, 7, 0, 4},                     // 13 the reply's identifier
      {BPF_JMP | BPF_JNE | BPF_K, 0, 0, -4, identifier},          // 14 -> 11
      {BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, -1},                   // 15 kept whole
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},                           // 16
  };
  static const char license[] = "GPL";
  union bpf_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insn_cnt = sizeof program / sizeof program[0];
  attr.insns = reinterpret_cast<uintptr_t>(program);
  attr.license = reinterpret_cast<uintptr_t>(license);
  return static_cast<int>(syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
}

// A child of fork shares the parent's identifier and so would keep the
// parent's replies; it draws its own at its first raw socket. The lock is
// held across the fork so that the child never sees it half-updated.
void BeforeFork() { filterLock.lock(); }
void AfterForkInParent() { filterLock.unlock(); }
void AfterForkInChild() {
  if (filterProgram >= 0) close(filterProgram);
  filterProgram = kFilterNotLoaded;
  rawSocketMade = false;
  filterLock.unlock();
}

// Empties the queue of a raw socket, whose packets can answer no request
// still to be sent: once when it has just got its filter (until then it
// took in every ICMP packet of the machine, unjudged, as a packet capture's
// socket does, which is emptied after attaching its filter for the same
// reason) and before each request (see IcmpSendEcho). A full queue drops
// the reply when it comes. Each packet is dropped by a read of one byte.
void DropQueued(int fd) {
  uint8_t byte;
  while (recv(fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0 || errno == EINTR) {
  }
}

// The test switch: runs on a new raw socket before it has its filter.
std::atomic<void (*)(int)> beforeRawFilter{nullptr};

// Puts the filter on a new raw socket, empties what came in before it, and
// tells the identifier it keeps. False with errno when the socket refuses
// the filter.
bool AttachFilter(int fd, uint16_t* identifier) {
  if (void (*hook)(int) = beforeRawFilter.load()) hook(fd);
  std::lock_guard<std::mutex> guard(filterLock);
  if (!rawSocketMade) {
    static std::once_flag forkHandlers;
    std::call_once(forkHandlers, [] { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); });
    rawIdentifier = RandomWord();
    rawSocketMade = true;
  } else if (filterProgram == kFilterNotLoaded) {
    filterProgram = classicOnly ? -1 : LoadProgram(rawIdentifier);
    if (filterProgram < 0) filterProgram = kFilterClassic;
  }
  *identifier = rawIdentifier;
  bool attached;
  if (filterProgram >= 0) {
    attached = setsockopt(fd, SOL_SOCKET, SO_ATTACH_BPF, &filterProgram, sizeof filterProgram) == 0;
  } else {
    sock_filter code[kClassicLength];
    ClassicProgram(rawIdentifier, code);
    struct sock_fprog program = {kClassicLength, code};
    attached = setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
  }
  if (attached) DropQueued(fd);
  return attached;
}

// --- Handles --------------------------------------------------------------------

// The options that the handle's socket carries now, so that an echo sets
// only those that differ from what it asks for.
struct SocketOptions {
  int ttl = kSystemTtl;
  int tos = 0;
  int pmtu = kSystemPmtu;
  bool ipOptions = false;
};

struct EchoHandle : lw::HandleObject {
  EchoHandle(int f, bool d, uint16_t id)
      : lw::HandleObject(lw::HandleKind::IcmpEcho), fd(f), datagram(d), identifier(id) {}
  // The socket lives as long as a call still uses it, even after close.
  ~EchoHandle() override { close(fd); }

  const int fd;
  const bool datagram;        // a ping socket; else a raw socket
  const uint16_t identifier;  // the socket's own for a ping socket, the process's for a raw one
  std::mutex lock;            // one echo at a time on a handle
  SocketOptions options;      // under lock
};

// Echo handles (with their shared owner's count) live in a pool of static
// storage, so that the open and close of every probe allocate nothing; a
// process with more open at once takes the rest from the heap.
constexpr size_t kPoolBlocks = 64;
constexpr size_t kPoolBlockSize = 256;

struct HandlePool {
  std::mutex lock;
  bool taken[kPoolBlocks];
  alignas(std::max_align_t) unsigned char blocks[kPoolBlocks][kPoolBlockSize];
};
HandlePool handlePool;

template <typename T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) {}

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= kPoolBlockSize && alignof(T) <= alignof(std::max_align_t),
                  "an echo handle fits a block of the pool");
    if (n == 1) {
      std::lock_guard<std::mutex> guard(handlePool.lock);
      for (size_t i = 0; i < kPoolBlocks; ++i) {
        if (!handlePool.taken[i]) {
          handlePool.taken[i] = true;
          return reinterpret_cast<T*>(handlePool.blocks[i]);
        }
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, size_t) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(p);
    unsigned char* first = handlePool.blocks[0];
    if (bytes >= first && bytes < first + sizeof handlePool.blocks) {
      std::lock_guard<std::mutex> guard(handlePool.lock);
      handlePool.taken[static_cast<size_t>(bytes - first) / kPoolBlockSize] = false;
      return;
    }
    ::operator delete(p);
  }
};
template <typename T, typename U>
bool operator==(const PoolAllocator<T>&, const PoolAllocator<U>&) { return true; }
template <typename T, typename U>
bool operator!=(const PoolAllocator<T>&, const PoolAllocator<U>&) { return false; }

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

// Sets up a new ping socket: errors on its error queue, the time to live of
// what it receives, and an identifier of our choosing, so that the one bind
// both names the socket and tells us what the kernel will match on. An
// identifier that another socket holds is passed over; after a few, the
// kernel picks one and says which. False with errno on failure.
bool SetUpDatagram(int fd, uint16_t* identifier) {
  const int on = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0) {
    return false;
  }
  struct sockaddr_in any;
  memset(&any, 0, sizeof any);
  any.sin_family = AF_INET;
  for (int attempt = 0; attempt < 8; ++attempt) {
    *identifier = NextDatagramIdentifier();
    any.sin_port = htons(*identifier);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) return true;
    if (errno != EADDRINUSE) return false;
  }
  any.sin_port = 0;
  struct sockaddr_in bound;
  socklen_t length = sizeof bound;
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return false;
  }
  *identifier = ntohs(bound.sin_port);
  return true;
}

// Which kind of socket the process last could open: it is tried first, so
// that a process that may only have raw sockets does not ask for a refused
// ping socket before every probe. The other kind is still tried when the
// first is refused, so a change of net.ipv4.ping_group_range or of the
// process's capabilities is followed at the next handle.
std::atomic<bool> datagramFirst{true};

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

// Writes the first (and only) reply record, with `dataSize` bytes of echoed
// data already in place behind it.
void WriteRecord(LPVOID replyBuffer, ULONG from, IP_STATUS status, ULONG roundTripMs,
                 size_t dataSize, int ttl, int tos) {
  uint8_t* out = static_cast<uint8_t*>(replyBuffer);
  ICMP_ECHO_REPLY record;
  memset(&record, 0, sizeof record);
  record.Address = from;
  record.Status = status;
  record.RoundTripTime = roundTripMs;
  record.DataSize = static_cast<USHORT>(dataSize);
  record.Data = out + sizeof record;
  record.Options.Ttl = static_cast<UCHAR>(ttl);
  record.Options.Tos = static_cast<UCHAR>(tos);
  memcpy(out, &record, sizeof record);
}

// Gives the socket the options of one request: time to live, type of
// service and the don't-fragment flag from `options`, the system's defaults
// without it; IP options where given. Only what differs from what the
// socket already carries is set, so an echo without options on a new
// socket sets nothing. False when the options cannot be applied.
bool ApplyOptions(EchoHandle& h, const IP_OPTION_INFORMATION* options, size_t datagramSize) {
  SocketOptions& now = h.options;
  const int ttl = options != nullptr && options->Ttl != 0 ? options->Ttl : kSystemTtl;
  const int tos = options != nullptr ? options->Tos : 0;
  const int pmtu = options != nullptr && (options->Flags & IP_FLAG_DF) ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  if (ttl != now.ttl) {
    if (setsockopt(h.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return false;
    now.ttl = ttl;
  }
  if (tos != now.tos) {
    if (setsockopt(h.fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) return false;
    now.tos = tos;
  }
  const bool pmtuMatters = pmtu == IP_PMTUDISC_DO || now.pmtu != kSystemPmtu ||
                           datagramSize > kUnfragmentedSize;
  if (pmtu != now.pmtu && pmtuMatters) {
    if (setsockopt(h.fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) != 0) return false;
    now.pmtu = pmtu;
  }
  if (options != nullptr && options->OptionsSize > 0) {
    if (options->OptionsData == nullptr ||
        setsockopt(h.fd, IPPROTO_IP, IP_OPTIONS, options->OptionsData, options->OptionsSize) != 0) {
      return false;
    }
    now.ipOptions = true;
  } else if (now.ipOptions) {
    if (setsockopt(h.fd, IPPROTO_IP, IP_OPTIONS, nullptr, 0) != 0) return false;
    now.ipOptions = false;
  }
  return true;
}

void ClearSocketError(int fd) {
  int ignored;
  socklen_t length = sizeof ignored;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &ignored, &length);
}

// Where one read puts a packet: its first bytes, which the matching reads,
// on the stack, the rest straight into the caller's buffer behind the
// record, where the echoed data is to end up.
struct Inbox {
  uint8_t head[lw::icmp::kMatchedBytes];
  uint8_t* area;
  size_t areaSize;
};

// Moves the echoed data of a matched packet (from `offset`, `size` bytes,
// of the packet as read into the inbox) to the start of the caller's area,
// as far as it holds it; returns the bytes placed.
size_t PlaceData(Inbox& in, size_t received, size_t offset, size_t size) {
  const size_t inHead = received < sizeof in.head ? received : sizeof in.head;
  const size_t fromHead = offset < inHead ? inHead - offset : 0;
  const size_t inArea = received > sizeof in.head ? received - sizeof in.head : 0;
  const size_t total = size < in.areaSize ? size : in.areaSize;
  if (fromHead < total && inArea > 0) {
    const size_t moved = inArea < total - fromHead ? inArea : total - fromHead;
    memmove(in.area + fromHead, in.area, moved);
  }
  memcpy(in.area, in.head + offset, fromHead < total ? fromHead : total);
  return total;
}

// What one message from the socket said about the request.
struct Received {
  Answer answer;
  size_t dataPlaced = 0;
  int ttl = 0;
  int tos = 0;
  bool local = false;  // a local failure: reported with a local address
};

// Reads one packet; 1 when it answers the request, 0 when it does not, -1
// when nothing more is queued. *errorPending is set when the read reported
// a socket error instead of a packet.
int ReadOne(const EchoHandle& h, const Request& request, Inbox& in, Received* got, bool* errorPending) {
  struct sockaddr_in from;
  alignas(struct cmsghdr) char control[64];
  struct iovec io[2] = {{in.head, sizeof in.head}, {in.area, in.areaSize}};
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = io;
  m.msg_iovlen = 2;
  if (h.datagram) {  // the time to live comes as a control message; a raw socket has the header
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  const ssize_t n = recvmsg(h.fd, &m, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    // A pending socket error comes back once, ahead of the queue; the
    // error itself is read from the error queue or the packet.
    ClearSocketError(h.fd);
    *errorPending = true;
    return 0;
  }
  const size_t received = static_cast<size_t>(n);
  bool matched;
  if (h.datagram) {
    if (m.msg_namelen < sizeof from) return 0;
    matched = lw::icmp::MatchMessage(in.head, received, from.sin_addr.s_addr, request, &got->answer);
    if (!matched) return 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) memcpy(&got->ttl, CMSG_DATA(c), sizeof(int));
    }
  } else {
    matched = lw::icmp::MatchPacket(in.head, received, request, &got->answer);
    if (!matched) return 0;
    got->ttl = in.head[8];
    got->tos = in.head[1];
  }
  if (got->answer.data != nullptr) {
    const size_t offset = static_cast<size_t>(got->answer.data - in.head);
    got->dataPlaced = PlaceData(in, received, offset, got->answer.dataSize);
  }
  return 1;
}

// Reads one entry of a datagram socket's error queue; as ReadOne.
int ReadOneError(const EchoHandle& h, const Request& request, Received* got) {
  struct sockaddr_in original;
  uint8_t sent[8];  // the start of the request as it was sent
  alignas(struct cmsghdr) char control[512];
  struct iovec io = {sent, sizeof sent};
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_name = &original;
  m.msg_namelen = sizeof original;
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(h.fd, &m, MSG_DONTWAIT | MSG_ERRQUEUE);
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
  if (n >= 8 && (sent[0] != 8 || ((sent[6] << 8) | sent[7]) != request.sequence)) return 0;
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

void lw::testing::UseClassicRawFilter(bool classic) {
  std::lock_guard<std::mutex> guard(filterLock);
  classicOnly = classic;
  if (filterProgram >= 0) close(filterProgram);
  filterProgram = kFilterNotLoaded;
}

void lw::testing::SetBeforeRawFilter(void (*hook)(int fd)) { beforeRawFilter.store(hook); }

bool lw::testing::RawFilterLoaded() {
  std::lock_guard<std::mutex> guard(filterLock);
  return filterProgram >= 0;
}

// A ping socket where the caller's group is in net.ipv4.ping_group_range,
// else a raw socket; INVALID_HANDLE_VALUE with ERROR_ACCESS_DENIED where
// neither is allowed.
HANDLE WINAPI IcmpCreateFile(void) {
  lw::LayerCall call;
  int errors[2] = {0, 0};  // of the datagram and the raw socket
  bool datagram = datagramFirst.load(std::memory_order_relaxed);
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt, datagram = !datagram) {
    fd = socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_RAW) | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd >= 0) break;
    errors[datagram ? 0 : 1] = errno;
  }
  if (fd < 0) return lw::Fail(CreationError(errors[0], errors[1]), INVALID_HANDLE_VALUE);
  datagramFirst.store(datagram, std::memory_order_relaxed);

  uint16_t identifier = 0;
  if (!(datagram ? SetUpDatagram(fd, &identifier) : AttachFilter(fd, &identifier))) {
    const int err = errno;
    close(fd);
    return lw::Fail(lw::ErrnoToWin32(err), INVALID_HANDLE_VALUE);
  }
  HANDLE handle = lw::InsertHandle(
      std::allocate_shared<EchoHandle>(PoolAllocator<EchoHandle>(), fd, datagram, identifier));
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
//
// What is queued is read before the first wait: on loopback the reply is
// there as soon as the send returns, and elsewhere the read that finds
// nothing costs little beside the round trip.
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
    WriteRecord(replyBuffer, 0, IP_BUF_TOO_SMALL, 0, 0, 0, 0);
    return lw::Fail(IP_BUF_TOO_SMALL, DWORD{0});
  }

  std::lock_guard<std::mutex> guard(h->lock);
  const size_t length = 8 + requestSize;
  const size_t ipOptionsSize = requestOptions != nullptr ? requestOptions->OptionsSize : 0;
  if (!ApplyOptions(*h, requestOptions, 20 + ipOptionsSize + length)) {
    WriteRecord(replyBuffer, 0, IP_BAD_OPTION, 0, 0, 0, 0);
    return lw::Fail(ERROR_INVALID_PARAMETER, DWORD{0});
  }

  // The request is built where its reply's data will go: the caller's
  // buffer has room for it behind the record (checked above), and the
  // matching needs only the request's identifier and sequence.
  Inbox in;
  in.area = static_cast<uint8_t*>(replyBuffer) + sizeof(ICMP_ECHO_REPLY);
  in.areaSize = replySize - sizeof(ICMP_ECHO_REPLY);
  const Request request{destination, h->identifier, NextSequence()};
  lw::icmp::BuildRequest(request, requestData, requestSize, in.area);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;

  // The raw sockets of a process share its identifier, so each of them is
  // handed every reply and error of the others. A socket that waits for
  // nothing meanwhile is never read, and once its queue is full the kernel
  // drops what comes next: this request's own reply among it. Nothing queued
  // before the send can answer it, so it all goes first.
  if (!h->datagram) DropQueued(h->fd);

  const int64_t start = MonotonicNanoseconds();
  const int64_t deadline = start + static_cast<int64_t>(timeout) * 1000000;
  ssize_t sent;
  do {
    sent = sendto(h->fd, in.area, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const IP_STATUS status = lw::icmp::StatusOfLocalFailure(errno);
    const ULONG elapsed = static_cast<ULONG>((MonotonicNanoseconds() - start) / 1000000);
    WriteRecord(replyBuffer, LocalAddressFor(destination), status, elapsed, 0, 0, 0);
    return 1;
  }

  bool readErrors = false;  // a datagram socket has something on its error queue
  for (;;) {
    // Read everything queued until an answer turns up.
    Received got;
    int found = 0;
    if (readErrors) {
      do {
        found = ReadOneError(*h, request, &got);
      } while (found == 0);
    }
    bool errorPending = false;
    while (found != 1) {
      found = ReadOne(*h, request, in, &got, &errorPending);
      if (found < 0) break;
    }
    if (found != 1 && errorPending && h->datagram && !readErrors) {
      do {
        found = ReadOneError(*h, request, &got);
      } while (found == 0);
    }
    if (found == 1) {
      const ULONG elapsed = static_cast<ULONG>((MonotonicNanoseconds() - start) / 1000000);
      const ULONG from = got.local ? LocalAddressFor(destination) : got.answer.from;
      WriteRecord(replyBuffer, from, got.answer.status, elapsed, got.dataPlaced, got.ttl, got.tos);
      return 1;
    }

    const int64_t now = MonotonicNanoseconds();
    if (now >= deadline) break;
    const int64_t left = deadline - now;
    struct timespec wait;
    wait.tv_sec = static_cast<time_t>(left / 1000000000);
    wait.tv_nsec = static_cast<long>(left % 1000000000);
    struct pollfd p = {h->fd, POLLIN, 0};
    const int ready = ppoll(&p, 1, &wait, nullptr);
    if (ready < 0 && errno != EINTR) break;
    readErrors = ready > 0 && h->datagram && (p.revents & POLLERR);
  }
  WriteRecord(replyBuffer, 0, IP_REQ_TIMED_OUT, 0, 0, 0, 0);
  return lw::Fail(IP_REQ_TIMED_OUT, DWORD{0});
}
