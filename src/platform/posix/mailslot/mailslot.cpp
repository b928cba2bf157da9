// The mailslot family: CreateMailslotA and ReadFile for the owner of a
// mailslot, CreateFileA and WriteFile for the processes that write to it.
//
// A mailslot is one Unix datagram socket in the machine root:
// \\.\mailslot\private\sync\linewd is <root>/mailslot/private/sync/linewd.
// Mailslot names are case-insensitive, so every component is kept in lower
// case. The folder mailslot/ and every folder under it have mode 0700 and the
// socket mode 0600, so only the machine's owner (the user whose machine root
// it is, and root) can reach a mailslot: the owner-only form of the default
// security that Windows gives a mailslot.
//
// One owner at a time. While a process holds the mailslot, its socket is
// bound and a connect to it succeeds; a second CreateMailslotA finds that
// and fails with ERROR_ALREADY_EXISTS. A process that died leaves its socket
// file behind, but a connect to it is refused, so the next CreateMailslotA
// takes the name over. Creation, take-over and removal of a name run under
// an flock of the mailslot/ folder, so two owners never race for one name.
//
// The socket is reached through the folder's descriptor
// (/proc/self/fd/N/<leaf>), so the length of the machine root's path never
// meets the 108-byte limit of a socket address, and no folder of the name can
// be swapped for a symbolic link between the checks and the bind.
//
// Limitations:
// - Only local mailslots: \\.\mailslot\... ; CreateFileA opens nothing else.
// - The last component of a name may hold at most kMaxLeaf characters.
// - A name that is also a folder of other mailslots (\\.\mailslot\a beside
//   \\.\mailslot\a\b) cannot be created: it is taken by the folder.
// - No overlapped reads or writes; the security attributes are not looked
//   at (the folders' modes are the security).
// - A Windows mailslot holds its messages in the owner's memory, so a
//   write returns at once. Here the owner takes messages off its socket
//   into a queue of its own as they come (a thread of the mailslot does it
//   while nobody reads, as when the listener is suspended), so that the
//   kernel's small datagram queue (net.unix.max_dgram_qlen) never holds a
//   writer back. The queue is bounded by kQueueBytes; once it and the
//   socket are full, WriteFile waits a moment for room and then fails with
//   ERROR_NOT_ENOUGH_QUOTA rather than hang.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/posix/layer.h"

namespace lw {
namespace {

const char kMailslotPrefix[] = "\\\\.\\mailslot\\";
const size_t kMailslotPrefixLength = sizeof kMailslotPrefix - 1;

// "/proc/self/fd/" and a descriptor number of at most ten digits, a slash,
// the leaf and the NUL must fit the 108 bytes of sun_path.
constexpr size_t kMaxLeaf = sizeof(sockaddr_un::sun_path) - (14 + 10 + 1) - 1;
// A folder name as the file system takes it.
constexpr size_t kMaxComponent = 255;

// The owner's queue holds at most this many bytes of messages, each message
// counted with kQueueCostPerMessage more, so that empty messages are bounded
// too: 64 KiB hold over three hundred of the service's 128-byte commands,
// far more than an administrator sends to a paused service.
constexpr size_t kQueueBytes = 64 * 1024;
constexpr size_t kQueueCostPerMessage = 64;
// How long a WriteFile waits for room before it gives up: the owner's
// thread takes a message off the socket within this unless its queue is
// full.
constexpr int kWriteWaitMs = 200;

// ---------------------------------------------------------------------------
// The name to path rule
// ---------------------------------------------------------------------------

struct MailslotPath {
  std::vector<std::string> folders;  // below mailslot/, outermost first
  std::string leaf;                  // the socket's own name
};

bool StartsWithPrefix(const char* name) {
  for (size_t i = 0; i < kMailslotPrefixLength; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kMailslotPrefix[i]) return false;
  }
  return true;
}

// Splits \\.\mailslot\a\b\c into folders {a, b} and leaf c, all in lower
// case. Both separators count, as in other Win32 paths. Returns 0 or the
// Win32 error for the name.
DWORD ParseMailslotName(const char* name, MailslotPath* path) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  size_t length = strlen(name);
  if (length >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  if (length < kMailslotPrefixLength || !StartsWithPrefix(name)) return ERROR_INVALID_NAME;
  std::vector<std::string> parts(1);
  for (const char* p = name + kMailslotPrefixLength; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\' || c == '/') {
      parts.emplace_back();
      continue;
    }
    if (c < 0x20 || c == 0x7f) return ERROR_INVALID_NAME;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    parts.back() += static_cast<char>(c);
  }
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") return ERROR_INVALID_NAME;
    if (part.size() > kMaxComponent) return ERROR_FILENAME_EXCED_RANGE;
  }
  if (parts.back().size() > kMaxLeaf) return ERROR_FILENAME_EXCED_RANGE;
  path->leaf = parts.back();
  parts.pop_back();
  path->folders = std::move(parts);
  return 0;
}

// The socket address of `leaf` in the folder open as `folderFd`.
socklen_t SocketAddress(int folderFd, const std::string& leaf, sockaddr_un* address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  snprintf(address->sun_path, sizeof address->sun_path, "/proc/self/fd/%d/%s", folderFd,
           leaf.c_str());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(address->sun_path) + 1);
}

// ---------------------------------------------------------------------------
// Folders
// ---------------------------------------------------------------------------

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(-1); }
  void Reset(int f) {
    if (fd >= 0) close(fd);
    fd = f;
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Opens the folder `name` inside `parentFd`, creating it with mode 0700
// when `create` is set. A folder of ours that has become reachable by
// others is closed again; any folder is then held to the trust rule, so a
// folder that another user made or may change is refused, not used. `path`
// names it in a refusal. Returns the descriptor, or -1 with *error set.
int OpenFolder(int parentFd, const std::string& name, const std::string& path, bool create,
               DWORD* error) {
  if (create && mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = ErrnoToWin32(errno);
    return -1;
  }
  int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    // A component that exists as a socket is not a folder: no such mailslot.
    int err = errno;
    if (err == ENOTDIR || err == ELOOP) {
      bool link = fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISLNK(st.st_mode);
      *error = link ? RefusePath(path, "a symbolic link")
                    : create ? ERROR_ALREADY_EXISTS : ERROR_FILE_NOT_FOUND;
    } else {
      *error = ErrnoToWin32(err);
    }
    return -1;
  }
  std::string problem;
  if (fstat(fd, &st) != 0) {
    *error = ErrnoToWin32(errno);
  } else {
    if (create && st.st_uid == geteuid() && (st.st_mode & 07777) != 0700 && fchmod(fd, 0700) == 0) {
      st.st_mode = (st.st_mode & ~07777) | 0700;
    }
    if (Trusted(st, &problem)) return fd;
    *error = RefusePath(path, problem);
  }
  close(fd);
  return -1;
}

// Opens <root>/mailslot as *topFd and the folder that holds the leaf as
// *folderFd, creating the folders when `create` is set. Returns 0 or the
// Win32 error; a machine root or a folder that is not there means that
// there is no such mailslot.
DWORD OpenFolders(const MailslotPath& path, bool create, Fd* topFd, Fd* folderFd) {
  std::shared_ptr<const RootFolder> root =
      OpenMachineRoot(create ? RootUse::kCreate : RootUse::kRead);
  if (!root) {
    DWORD error = GetLastError();
    return error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error;
  }
  DWORD error = 0;
  topFd->Reset(OpenRootFolder(*root, kMailslotFolderName, create, &error));
  if (topFd->fd < 0) return error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error;
  folderFd->Reset(fcntl(topFd->fd, F_DUPFD_CLOEXEC, 0));
  if (folderFd->fd < 0) return ErrnoToWin32(errno);
  std::string at = root->path + "/" + kMailslotFolderName;
  for (const std::string& folder : path.folders) {
    at += "/" + folder;
    int next = OpenFolder(folderFd->fd, folder, at, create, &error);
    if (next < 0) return error;
    folderFd->Reset(next);
  }
  return 0;
}

// Holds an flock of the mailslot/ folder for as long as it lives.
struct NameLock {
  explicit NameLock(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~NameLock() { flock(fd_, LOCK_UN); }
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

 private:
  int fd_;
};

// ---------------------------------------------------------------------------
// The handle objects
// ---------------------------------------------------------------------------

// Wakes, through its eventfd, the calls that wait on a handle when the handle
// is closed. The eventfd stays readable from then on.
struct Wakeup {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> closed{false};
  ~Wakeup() {
    if (fd >= 0) close(fd);
  }
  void Signal() {
    closed.store(true);
    uint64_t one = 1;
    if (fd >= 0) {
      ssize_t ignored = write(fd, &one, sizeof one);
      (void)ignored;
    }
  }
};

struct MailslotServer : HandleObject {
  MailslotServer() : HandleObject(HandleKind::MailslotServer) {}
  ~MailslotServer() override {
    if (socketFd >= 0) close(socketFd);
    if (folderFd >= 0) close(folderFd);
    if (topFd >= 0) close(topFd);
  }

  // The socket stays open until the last call that found the object has
  // returned, so that no descriptor number is reused under a waiting reader;
  // the name is given up at once, so a new owner can take it right away.
  void OnClose() override {
    wakeup.Signal();
    // The drain thread may still hold the object, and so the socket, for a
    // moment: shut down, the socket refuses writers at once (EPIPE) as a
    // closed one would, and its descriptor number stays taken until the
    // object goes.
    shutdown(socketFd, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> guard(queueLock);
      arrived.notify_all();
      room.notify_all();
    }
    // The drain thread has been woken and ends at once; joined here, it no
    // longer holds the object once the close returns, so the socket goes
    // with the last caller, as before the thread.
    if (drain.joinable() && drain.get_id() != std::this_thread::get_id()) drain.join();
    NameLock lock(topFd);
    struct stat st;
    if (fstatat(folderFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device &&
        st.st_ino == inode) {
      unlinkat(folderFd, leaf.c_str(), 0);
    }
  }

  int socketFd = -1;
  int topFd = -1;     // mailslot/, for the name lock
  int folderFd = -1;  // the folder that holds the socket
  std::string leaf;
  dev_t device = 0;  // the socket file that this owner bound
  ino_t inode = 0;
  DWORD maxMessageSize = 0;  // 0: any size
  DWORD readTimeout = 0;     // milliseconds, or MAILSLOT_WAIT_FOREVER
  Wakeup wakeup;

  // The messages taken off the socket and not yet read, oldest first.
  // Readers and the drain thread move messages from the socket into it
  // under `queueLock` alone, so their order is the socket's. They stand in
  // a ring of kQueueBytes made with the mailslot, each as a 4-byte length
  // and its bytes, so that a flood of messages allocates nothing; the cost
  // of kQueueCostPerMessage a message keeps the ring from ever filling up
  // before the bound does. The one message larger than the ring that an
  // unbounded mailslot may take while its queue is empty waits in
  // `oversized` instead, alone.
  std::mutex queueLock;
  std::unique_ptr<char[]> ring{new char[kQueueBytes]};
  size_t ringHead = 0;                 // where the oldest message begins
  size_t ringUsed = 0;                 // bytes of the ring in use
  size_t queuedMessages = 0;
  std::vector<char> oversized;
  bool hasOversized = false;
  size_t queuedBytes = 0;              // with kQueueCostPerMessage each
  bool full = false;                   // a message waits on the socket that does not fit
  std::thread drain;                   // DrainWhileOpen, from the creation to the close
  std::condition_variable arrived;     // a message was queued, or the handle closed
  std::condition_variable room;        // a message was read, or the handle closed
};

struct MailslotClient : HandleObject {
  MailslotClient() : HandleObject(HandleKind::MailslotClient) {}
  ~MailslotClient() override {
    if (socketFd >= 0) close(socketFd);
  }
  void OnClose() override { wakeup.Signal(); }

  int socketFd = -1;  // connected to the owner's socket
  Wakeup wakeup;
};

// Waits until `fd` is ready for `events` or the handle is closed, at most
// `timeoutMs` (-1: without limit). Returns false when the handle was closed.
bool WaitReady(int fd, short events, const Wakeup& wakeup, int timeoutMs) {
  pollfd fds[2] = {{fd, events, 0}, {wakeup.fd, POLLIN, 0}};
  int n = poll(fds, 2, timeoutMs);
  (void)n;  // EINTR and time-outs are sorted out by the caller's loop
  return !wakeup.closed.load();
}

// The owner's end of a peer's socket, once the owner is gone.
bool OwnerGone(int err) {
  return err == ECONNREFUSED || err == ENOENT || err == ENOTCONN || err == EPIPE;
}

// Copies `n` bytes at `offset` of the ring (taken modulo its size) out to
// `to`, or in from `from`, across its end where they wrap.
void RingCopyOut(const MailslotServer& server, size_t offset, void* to, size_t n) {
  offset %= kQueueBytes;
  size_t first = n < kQueueBytes - offset ? n : kQueueBytes - offset;
  memcpy(to, server.ring.get() + offset, first);
  memcpy(static_cast<char*>(to) + first, server.ring.get(), n - first);
}

void RingCopyIn(MailslotServer& server, size_t offset, const void* from, size_t n) {
  offset %= kQueueBytes;
  size_t first = n < kQueueBytes - offset ? n : kQueueBytes - offset;
  memcpy(server.ring.get() + offset, from, first);
  memcpy(server.ring.get(), static_cast<const char*>(from) + first, n - first);
}

// Takes the next datagram off the socket into the queue; `size` is its
// length. Returns false when the socket gave nothing after all.
bool QueueMessage(MailslotServer& server, size_t size) {
  const uint32_t length = static_cast<uint32_t>(size);
  if (sizeof length + size > kQueueBytes) {
    // Only an empty queue takes a message this large (see DrainSocket).
    server.oversized.resize(size);
    ssize_t got = recv(server.socketFd, server.oversized.data(), size, MSG_DONTWAIT);
    if (got < 0) return false;
    server.oversized.resize(static_cast<size_t>(got));
    server.hasOversized = true;
  } else {
    // The datagram goes straight into the ring behind its length, in one
    // or two pieces where the ring wraps.
    size_t at = (server.ringHead + server.ringUsed + sizeof length) % kQueueBytes;
    size_t first = size < kQueueBytes - at ? size : kQueueBytes - at;
    iovec pieces[2] = {{server.ring.get() + at, first}, {server.ring.get(), size - first}};
    msghdr header{};
    header.msg_iov = pieces;
    header.msg_iovlen = 2;
    ssize_t got = recvmsg(server.socketFd, &header, MSG_DONTWAIT);
    if (got < 0) return false;
    const uint32_t taken = static_cast<uint32_t>(got);
    RingCopyIn(server, server.ringHead + server.ringUsed, &taken, sizeof taken);
    server.ringUsed += sizeof taken + taken;
    size = taken;
  }
  server.queuedBytes += size + kQueueCostPerMessage;
  ++server.queuedMessages;
  return true;
}

// Moves the messages waiting on the socket into the queue, oldest first,
// while they fit its bound; a message that does not fit stays on the
// socket. Messages longer than the mailslot's largest message are dropped
// whole on the way, so no reader ever sees a part of one. Called with
// queueLock held. Returns true when it queued a message.
bool DrainSocket(MailslotServer& server) {
  bool queued = false;
  for (;;) {
    // MSG_TRUNC gives the message's whole length, however small the buffer.
    ssize_t length = recv(server.socketFd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
      if (errno == EINTR) continue;
      return queued;  // nothing waiting (or a socket error, which the next read meets)
    }
    size_t size = static_cast<size_t>(length);
    if (server.maxMessageSize != 0 && size > server.maxMessageSize) {
      recv(server.socketFd, nullptr, 0, MSG_DONTWAIT);  // dropped whole
      continue;
    }
    if (server.queuedMessages != 0 &&
        (server.hasOversized || server.queuedBytes + size + kQueueCostPerMessage > kQueueBytes)) {
      server.full = true;
      return queued;
    }
    if (!QueueMessage(server, size)) return queued;
    queued = true;
  }
}

// The owner's thread that takes messages off the socket as they come, so
// that writers are never held back by the kernel's datagram queue while
// nobody reads. It makes no call of the layer, so a suspension of the
// owner's threads never parks it; it ends with the close of the handle.
void DrainWhileOpen(std::shared_ptr<MailslotServer> server) {
  while (!server->wakeup.closed.load()) {
    {
      std::unique_lock<std::mutex> lock(server->queueLock);
      // A message that did not fit stays on the socket, readable: wait
      // for a read to make room rather than turn on it.
      server->room.wait(lock, [&] { return server->wakeup.closed.load() || !server->full; });
    }
    if (!WaitReady(server->socketFd, POLLIN, server->wakeup, -1)) return;
    std::lock_guard<std::mutex> guard(server->queueLock);
    if (DrainSocket(*server)) server->arrived.notify_all();
  }
}

// Takes the next message into `buffer`. Returns TRUE with the byte count, or
// FALSE with the last error set.
BOOL ReadMessage(MailslotServer& server, void* buffer, DWORD size, DWORD* count) {
  using Clock = std::chrono::steady_clock;
  const bool forever = server.readTimeout == MAILSLOT_WAIT_FOREVER;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(forever ? 0 : server.readTimeout);
  std::unique_lock<std::mutex> lock(server.queueLock);
  for (;;) {
    if (server.wakeup.closed.load()) return Fail(ERROR_OPERATION_ABORTED, FALSE);
    // What the socket holds now is taken in first, so that a message
    // written before this read is seen by it, whether or not the drain
    // thread has moved it yet.
    DrainSocket(server);
    if (server.queuedMessages != 0) {
      uint32_t length = 0;
      if (server.hasOversized) {
        length = static_cast<uint32_t>(server.oversized.size());
        if (length > size) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
        if (length != 0) memcpy(buffer, server.oversized.data(), length);
        server.hasOversized = false;
        std::vector<char>().swap(server.oversized);
      } else {
        RingCopyOut(server, server.ringHead, &length, sizeof length);
        if (length > size) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
        RingCopyOut(server, server.ringHead + sizeof length, buffer, length);
        server.ringHead = (server.ringHead + sizeof length + length) % kQueueBytes;
        server.ringUsed -= sizeof length + length;
      }
      *count = length;
      server.queuedBytes -= length + kQueueCostPerMessage;
      --server.queuedMessages;
      server.full = false;
      server.room.notify_all();
      return TRUE;
    }
    if (forever) {
      server.arrived.wait(lock);
    } else {
      if (Clock::now() >= deadline) return Fail(ERROR_SEM_TIMEOUT, FALSE);
      server.arrived.wait_until(lock, deadline);
    }
  }
}

// What the owner and a client of a mailslot set up alike: the name's path,
// its folders (made where `create` is set), a datagram socket and the
// address of the mailslot's socket file.
struct Endpoint {
  MailslotPath path;
  Fd topFd;
  Fd folderFd;
  Fd socketFd;
  sockaddr_un address;
  socklen_t addressLength = 0;
};

// Returns 0 or the Win32 error of the step that failed.
DWORD OpenEndpoint(const char* name, bool create, Endpoint* e) {
  if (DWORD error = ParseMailslotName(name, &e->path)) return error;
  if (DWORD error = OpenFolders(e->path, create, &e->topFd, &e->folderFd)) return error;
  e->socketFd.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (e->socketFd.fd < 0) return ErrnoToWin32(errno);
  e->addressLength = SocketAddress(e->folderFd.fd, e->path.leaf, &e->address);
  return 0;
}

// The object behind the handle of a ReadFile (Side: the owner's) or a
// WriteFile (Side: a client's), or nullptr with the last error set: the
// handle of the mailslot's other side is open for the other direction only
// (ERROR_ACCESS_DENIED), any other handle is no mailslot of ours
// (ERROR_INVALID_HANDLE); overlapped calls are not supported, and a missing
// buffer for a non-zero count is refused.
template <typename Side>
std::shared_ptr<Side> SideOfCall(HANDLE file, HandleKind own, HandleKind other, const void* buffer,
                                 DWORD count, LPOVERLAPPED overlapped) {
  std::shared_ptr<Side> side = LookupAs<Side>(file, own);
  if (!side) {
    return Fail(LookupHandle(file, other) ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE,
                std::shared_ptr<Side>());
  }
  if (overlapped != nullptr) return Fail(ERROR_NOT_SUPPORTED, std::shared_ptr<Side>());
  if (buffer == nullptr && count > 0) return Fail(ERROR_INVALID_PARAMETER, std::shared_ptr<Side>());
  return side;
}

}  // namespace
}  // namespace lw

// `maxMessageSize` 0 takes messages of any size; `readTimeout` is the
// longest wait of a ReadFile in milliseconds, MAILSLOT_WAIT_FOREVER for no
// limit.
HANDLE WINAPI CreateMailslotA(LPCSTR name, DWORD maxMessageSize, DWORD readTimeout,
                              LPSECURITY_ATTRIBUTES attributes) {
  lw::LayerCall call;
  (void)attributes;
  lw::Endpoint e;
  if (DWORD error = lw::OpenEndpoint(name, true, &e)) return lw::Fail(error, INVALID_HANDLE_VALUE);
  auto server = std::make_shared<lw::MailslotServer>();
  if (server->wakeup.fd < 0) return lw::Fail(lw::ErrnoToWin32(errno), INVALID_HANDLE_VALUE);
  {
    lw::NameLock lock(e.topFd.fd);
    struct stat st;
    if (fstatat(e.folderFd.fd, e.path.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Something holds the name already: a live owner's socket, the socket
      // of an owner that died, or a folder of other mailslots.
      if (!S_ISSOCK(st.st_mode)) return lw::Fail(ERROR_ALREADY_EXISTS, INVALID_HANDLE_VALUE);
      lw::Fd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (probe.fd < 0) return lw::Fail(lw::ErrnoToWin32(errno), INVALID_HANDLE_VALUE);
      if (connect(probe.fd, reinterpret_cast<const sockaddr*>(&e.address), e.addressLength) == 0) {
        return lw::Fail(ERROR_ALREADY_EXISTS, INVALID_HANDLE_VALUE);
      }
      if (errno != ECONNREFUSED) return lw::Fail(lw::ErrnoToWin32(errno), INVALID_HANDLE_VALUE);
      unlinkat(e.folderFd.fd, e.path.leaf.c_str(), 0);
    }
    if (bind(e.socketFd.fd, reinterpret_cast<const sockaddr*>(&e.address), e.addressLength) != 0) {
      return lw::Fail(errno == EADDRINUSE ? ERROR_ALREADY_EXISTS : lw::ErrnoToWin32(errno),
                      INVALID_HANDLE_VALUE);
    }
    // The socket is the owner's alone, also should its folder ever be
    // opened to others; one that cannot be closed to them is not kept.
    if (fchmodat(e.folderFd.fd, e.path.leaf.c_str(), 0600, 0) != 0) {
      DWORD error = lw::ErrnoToWin32(errno);
      unlinkat(e.folderFd.fd, e.path.leaf.c_str(), 0);
      return lw::Fail(error, INVALID_HANDLE_VALUE);
    }
    if (fstatat(e.folderFd.fd, e.path.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      server->device = st.st_dev;
      server->inode = st.st_ino;
    }
  }
  server->leaf = e.path.leaf;
  server->maxMessageSize = maxMessageSize;
  server->readTimeout = readTimeout;
  server->socketFd = e.socketFd.Release();
  server->folderFd = e.folderFd.Release();
  server->topFd = e.topFd.Release();
  // The thread holds the object, so that its socket outlives the thread's
  // last look at it; the close of the handle ends and joins it. It starts
  // before the handle exists, so that no close can come first.
  server->drain = std::thread(lw::DrainWhileOpen, server);
  HANDLE handle = lw::InsertHandle(server);
  if (handle == nullptr) {
    server->OnClose();  // give the name up again
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// Opens the client side of a local mailslot for writing. A mailslot that no
// live process owns fails with ERROR_FILE_NOT_FOUND.
HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile) {
  lw::LayerCall call;
  (void)shareMode;
  (void)attributes;
  (void)flagsAndAttributes;
  (void)templateFile;
  if (fileName == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (strlen(fileName) < lw::kMailslotPrefixLength || !lw::StartsWithPrefix(fileName)) {
    return lw::Fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
  }
  if (creationDisposition != OPEN_EXISTING && creationDisposition != OPEN_ALWAYS) {
    return lw::Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  if ((access & GENERIC_WRITE) == 0) return lw::Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  lw::Endpoint e;
  if (DWORD error = lw::OpenEndpoint(fileName, false, &e)) {
    return lw::Fail(error, INVALID_HANDLE_VALUE);
  }
  if (connect(e.socketFd.fd, reinterpret_cast<const sockaddr*>(&e.address), e.addressLength) != 0) {
    DWORD error = lw::OwnerGone(errno) || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND
                                                            : lw::ErrnoToWin32(errno);
    return lw::Fail(error, INVALID_HANDLE_VALUE);
  }
  auto client = std::make_shared<lw::MailslotClient>();
  if (client->wakeup.fd < 0) return lw::Fail(lw::ErrnoToWin32(errno), INVALID_HANDLE_VALUE);
  client->socketFd = e.socketFd.Release();
  HANDLE handle = lw::InsertHandle(client);
  return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

// Reads one whole message from a mailslot that the caller owns. A message
// larger than `bytesToRead` stays in the mailslot (ERROR_INSUFFICIENT_BUFFER);
// a read that outlasts the mailslot's time-out fails with ERROR_SEM_TIMEOUT;
// a read that the close of the handle ends fails with
// ERROR_OPERATION_ABORTED.
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                     LPOVERLAPPED overlapped) {
  lw::LayerCall call;
  if (bytesRead != nullptr) *bytesRead = 0;
  auto server = lw::SideOfCall<lw::MailslotServer>(file, lw::HandleKind::MailslotServer,
                                                   lw::HandleKind::MailslotClient, buffer,
                                                   bytesToRead, overlapped);
  if (!server) return FALSE;
  DWORD count = 0;
  if (!lw::ReadMessage(*server, buffer, bytesToRead, &count)) return FALSE;
  if (bytesRead != nullptr) *bytesRead = count;
  return TRUE;
}

// Sends the bytes as one message; 0 bytes is a message too. It never waits
// longer than a moment: a mailslot whose queue is full refuses the message
// with ERROR_NOT_ENOUGH_QUOTA.
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped) {
  lw::LayerCall call;
  if (bytesWritten != nullptr) *bytesWritten = 0;
  auto client = lw::SideOfCall<lw::MailslotClient>(file, lw::HandleKind::MailslotClient,
                                                   lw::HandleKind::MailslotServer, buffer,
                                                   bytesToWrite, overlapped);
  if (!client) return FALSE;
  bool waited = false;
  for (;;) {
    if (client->wakeup.closed.load()) return lw::Fail(ERROR_OPERATION_ABORTED, FALSE);
    ssize_t sent = send(client->socketFd, buffer, bytesToWrite, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      if (bytesWritten != nullptr) *bytesWritten = static_cast<DWORD>(sent);
      return TRUE;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The socket is full: the owner's queue is too, or its thread is a
      // moment behind. Wait that moment, once, and then refuse.
      if (waited) return lw::Fail(ERROR_NOT_ENOUGH_QUOTA, FALSE);
      lw::WaitReady(client->socketFd, POLLOUT, client->wakeup, lw::kWriteWaitMs);
      waited = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (lw::OwnerGone(errno)) return lw::Fail(ERROR_FILE_NOT_FOUND, FALSE);
    if (errno == EMSGSIZE) return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
    return lw::Fail(lw::ErrnoToWin32(errno), FALSE);
  }
}
