// The mailslot family on real Unix datagram sockets, each test in a machine
// root of its own.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "layer/win32_contract.h"
#include "platform/win32.h"
#include "support/skip.h"
#include "support/temp_root.h"
#include "support/watched_thread.h"

namespace {

using lwtest::kSentinel;
// Drives the mailslot calls from both sides: Own creates the server end, Open and Send act as the
// client, and ReadOne takes a message back with its result, error and count. The tests cover names
// and file modes, message limits, order, timeouts, the bound on queued data, and owners that close
// or are killed. RootTest supplies the `root` under which the sockets appear, so a test can look
// at the files directly. BlockedRead and the forked children serve the cases where a read must
// already be waiting or another process must hold or open the name.
const char kServiceSlot[] = "\\\\.\\mailslot\\private\\sync\\linewd";

HANDLE Open(const char* name) {
  return CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool Send(HANDLE client, const std::string& bytes) {
  DWORD written = kSentinel;
  BOOL ok = WriteFile(client, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  // A write that succeeds but reports fewer bytes counts as a failure, since a message goes whole
  // or not at all.
  return ok && written == bytes.size();
}

// Reads one message with a buffer of `size` bytes; the bytes past what was
// read keep their fill, so a test sees what the read touched.
struct Read {
  BOOL ok;
  DWORD error;
  DWORD count;
  std::string bytes;
};

Read ReadOne(HANDLE server, DWORD size = 512) {
  // The fill lets the check below tell bytes the read wrote from bytes it left alone.
  std::string buffer(size, '\x5a');
  Read r;
  // Set to kSentinel so that a count of 0 after a failed read proves that ReadFile wrote it.
  r.count = kSentinel;
  SetLastError(kSentinel);
  r.ok = ReadFile(server, size ? &buffer[0] : nullptr, size, &r.count, nullptr);
  r.error = GetLastError();
  r.bytes = r.ok ? buffer.substr(0, r.count) : std::string();
  if (r.ok) {
    // With size 512 and a message of 5 bytes, the remaining 507 must still be fill.
    EXPECT_EQ(buffer.substr(r.count), std::string(size - r.count, '\x5a'))
        << "the read wrote past the message";
  }
  return r;
}

// A ReadFile that waits on a thread of its own; Start returns once the read
// blocks in the layer's wait for the owner's queue.
struct BlockedRead {
  lwtest::WatchedThread thread;
  // Written on the reading thread, so it may be looked at only after Finish has joined that
  // thread.
  Read result{};
  void Start(HANDLE server) {
    thread.Start([this, server] { result = ReadOne(server); });
    // Polls until the thread is seen in a futex wait. Without this a test could send or close
    // before the read began, and would no longer cover the blocked case.
    ASSERT_TRUE(lwtest::WaitFor([this] { return thread.InFutexWait(); }));
  }
  Read Finish() {
    thread.Join();
    return result;
  }
};

class MailslotTest : public lwtest::RootTest {
 protected:
  // The default timeout of 0 makes a read on an empty mailslot fail at once, which many tests use
  // to show that nothing is left. A failed creation is reported here but the bad handle is still
  // returned.
  HANDLE Own(const char* name = kServiceSlot, DWORD maxMessage = 128, DWORD timeout = 0) {
    SetLastError(kSentinel);
    HANDLE h = CreateMailslotA(name, maxMessage, timeout, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    return h;
  }
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // lstat does not follow a link, so a link in place of a folder or socket would show as one. A
  // missing path gives 0, which passes neither S_ISDIR nor S_ISSOCK.
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST_F(MailslotTest, NameBecomesLowerCaseSocketInPrivateFolders) {
  HANDLE h = Own("\\\\.\\MailSlot\\Private\\SYNC\\LineWD");
  for (const char* folder : {"mailslot", "mailslot/private", "mailslot/private/sync"}) {
    mode_t mode = ModeOf(root / folder);
    EXPECT_TRUE(S_ISDIR(mode)) << folder;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so none of those may be set either.
    EXPECT_EQ(mode & 07777, 0700u) << folder;
  }
  mode_t socketMode = ModeOf(root / "mailslot/private/sync/linewd");
  EXPECT_TRUE(S_ISSOCK(socketMode));
  EXPECT_EQ(socketMode & 07777, 0600u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(MailslotTest, FolderThatOthersCouldEnterIsMadePrivateAgain) {
  ASSERT_EQ(mkdir((root / "mailslot").c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, so chmod is needed to make the folder truly open to others
  // before the mailslot is created.
  chmod((root / "mailslot").c_str(), 0777);
  HANDLE h = Own();
  EXPECT_EQ(ModeOf(root / "mailslot") & 07777, 0700u);
  CloseHandle(h);
}

struct BadName {
  const char* name;
  DWORD error;
};

TEST_F(MailslotTest, BadNamesFailWithTheirError) {
  // Together with longestLeaf this marks the limit on the last part of the name: 83 characters are
  // refused, 82 are accepted. longPath ends in a one-letter part, so it is refused for its length
  // elsewhere.
  const std::string longLeaf = "\\\\.\\mailslot\\" + std::string(83, 'x');
  const std::string longestLeaf = "\\\\.\\mailslot\\" + std::string(82, 'y');
  const std::string longPath = "\\\\.\\mailslot\\" + std::string(250, 'z') + "\\a";
  const BadName cases[] = {
      {nullptr, ERROR_INVALID_PARAMETER},
      {"", ERROR_INVALID_NAME},
      {"linewd", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\linewd", ERROR_INVALID_NAME},
      {"\\\\server\\mailslot\\linewd", ERROR_INVALID_NAME},
      {"\\\\.\\mailslot\\", ERROR_INVALID_NAME},
      {"\\\\.\\mailslot\\a\\\\b", ERROR_INVALID_NAME},
      {"\\\\.\\mailslot\\a\\", ERROR_INVALID_NAME},
      {"\\\\.\\mailslot\\..\\registry.db", ERROR_INVALID_NAME},
      {"\\\\.\\mailslot\\a\\.\\b", ERROR_INVALID_NAME},
      {"\\\\.\\mailslot\\a\nb", ERROR_INVALID_NAME},
      {longLeaf.c_str(), ERROR_FILENAME_EXCED_RANGE},
      {longPath.c_str(), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const BadName& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    SetLastError(kSentinel);
    EXPECT_EQ(CreateMailslotA(c.name, 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(kSentinel);
    EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE);
    // Opening a bad name must fail and set some error, but which one is left open here; the exact
    // codes are required of CreateMailslotA alone.
    EXPECT_NE(GetLastError(), kSentinel);
  }
  // Really creating the longest name shows that the limit is not one too strict.
  HANDLE h = Own(longestLeaf.c_str());
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(MailslotTest, SlashAlsoSeparatesAndNamesMeetInAnyCase) {
  // Mixes both separators and another case than the client uses; the two names must lead to the
  // same socket.
  HANDLE server = Own("\\\\.\\mailslot\\Test/Box");
  HANDLE client = Open("\\\\.\\MAILSLOT\\test\\BOX");
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(Send(client, "hello"));
  Read r = ReadOne(server);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "hello");
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(MailslotTest, SecondOwnerFailsUntilTheFirstCloses) {
  HANDLE first = Own();
  SetLastError(kSentinel);
  // The different case matters: the clash has to be found on the folded name, not on the text as
  // given.
  EXPECT_EQ(CreateMailslotA("\\\\.\\MAILSLOT\\Private\\Sync\\LINEWD", 128, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(CloseHandle(first));
  HANDLE second = Own();
  HANDLE client = Open(kServiceSlot);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Send(client, "to the second"));
  // Shows that a client opened after the change reaches the new owner and not a remnant of the
  // first.
  EXPECT_EQ(ReadOne(second).bytes, "to the second");
  CloseHandle(client);
  CloseHandle(second);
}

TEST_F(MailslotTest, EachReadReturnsOneWholeMessageInOrder) {
  HANDLE server = Own(kServiceSlot, 128);
  HANDLE client = Open(kServiceSlot);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // The length is given because the literal holds a zero byte; without it the string would end
  // after "RE".
  std::string withNul("RE\0SET", 6);
  // Empty messages stand first and last, as a read that succeeds with count 0 is different from an
  // empty mailslot. The lengths 127 and 128 lie just below and at the limit given to Own.
  const std::string messages[] = {"", "R", withNul, std::string(127, 'a'), std::string(128, 'b'),
                                  ""};
  for (const std::string& m : messages) ASSERT_TRUE(Send(client, m));
  for (const std::string& m : messages) {
    // The buffer has room for several of these messages, so a read that joined two would be
    // caught.
    Read r = ReadOne(server, 256);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.count, m.size());
    EXPECT_EQ(r.bytes, m);
  }
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(MailslotTest, MessagesLongerThanTheLargestAreDroppedWhole) {
  struct Case {
    DWORD maxMessage;
    size_t length;
    bool delivered;
  };
  const Case cases[] = {
      {128, 128, true}, {128, 129, false}, {128, 4096, false},
      {16, 16, true},   {16, 17, false},   {0, 60000, true},  // 0: any size
      {0, 150000, true},  // larger than the owner's whole queue, so taken alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "largest " << c.maxMessage << ", length " << c.length);
    HANDLE server = Own(kServiceSlot, c.maxMessage, 0);
    HANDLE client = Open(kServiceSlot);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    std::string message(c.length, 'm');
    // The send must succeed even for a message that will be dropped: the client is not told.
    ASSERT_TRUE(Send(client, message));
    ASSERT_TRUE(Send(client, "next"));
    Read r = ReadOne(server, 200000);
    EXPECT_TRUE(r.ok);
    // With a limit of 128, a message of 129 bytes vanishes and the first read returns "next"; one
    // of 128 bytes comes first and "next" follows. A cut message would match neither.
    EXPECT_EQ(r.bytes, c.delivered ? message : std::string("next"));
    if (c.delivered) {
      EXPECT_EQ(ReadOne(server).bytes, "next");
    }
    // Nothing may remain, neither the rest of a dropped message nor an empty one in its place.
    Read empty = ReadOne(server);
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(empty.count, 0u);
    CloseHandle(client);
    CloseHandle(server);
  }
}

TEST_F(MailslotTest, BufferTooSmallLeavesTheMessageInPlace) {
  HANDLE server = Own();
  HANDLE client = Open(kServiceSlot);
  ASSERT_TRUE(Send(client, "twelve bytes"));
  // One byte short of the 12 in the message: the read fails with count 0, and the exact read after
  // it still gets the whole text.
  Read small = ReadOne(server, 11);
  EXPECT_FALSE(small.ok);
  EXPECT_EQ(small.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(small.count, 0u);
  Read exact = ReadOne(server, 12);
  EXPECT_TRUE(exact.ok);
  EXPECT_EQ(exact.bytes, "twelve bytes");
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(MailslotTest, ReadTimesOutAsTheMailslotSays) {
  // 0 gives up at once and 20 after a short wait; both must end with the same error. The time
  // taken is not measured.
  for (DWORD timeout : {0u, 20u}) {
    SCOPED_TRACE(timeout);
    HANDLE server = Own(kServiceSlot, 128, timeout);
    Read r = ReadOne(server);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(r.count, 0u);
    CloseHandle(server);
  }
}

TEST_F(MailslotTest, WaitForeverReadGetsAMessageSentLater) {
  HANDLE server = Own(kServiceSlot, 128, MAILSLOT_WAIT_FOREVER);
  BlockedRead read;
  // Returns once the read is blocked, so the message sent below really arrives during the wait.
  read.Start(server);
  HANDLE client = Open(kServiceSlot);
  ASSERT_TRUE(Send(client, "late"));
  Read r = read.Finish();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "late");
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(MailslotTest, CloseFromAnotherThreadEndsABlockedRead) {
  HANDLE server = Own(kServiceSlot, 128, MAILSLOT_WAIT_FOREVER);
  BlockedRead read;
  read.Start(server);
  // The read is still using this handle; closing it has to wake the reader with an error, or
  // Finish would wait for a message that cannot come.
  EXPECT_TRUE(CloseHandle(server));
  Read r = read.Finish();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(r.count, 0u);
  // The closed handle is gone, and the name is free at once.
  EXPECT_EQ(ReadOne(server).error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Own reports a failure if the aborted read still held the name.
  HANDLE again = Own();
  CloseHandle(again);
}

// The kernel holds a datagram socket's queue to net.unix.max_dgram_qlen
// (10) messages; the owner takes them off into its own queue as they come,
// so writers go on while nobody reads, and the messages wait in order.
TEST_F(MailslotTest, WritesGoOnWhileNobodyReads) {
  HANDLE server = Own(kServiceSlot, 128, 0);
  HANDLE client = Open(kServiceSlot);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  lwtest::WatchedThread writer;
  std::atomic<int> sent{0};
  writer.Start([&] {
    for (int i = 0; i < 100; ++i) {
      if (!Send(client, "m" + std::to_string(i))) return;
      ++sent;
    }
  });
  // All the writes are over before the first read, so none of them can have been helped along by a
  // reader.
  writer.Join();
  EXPECT_EQ(100, sent.load());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ReadOne(server).bytes, "m" + std::to_string(i));
  EXPECT_EQ(ReadOne(server).error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  CloseHandle(client);
  CloseHandle(server);
}

// The owner keeps its messages one behind the other in a queue of fixed
// size that wraps: messages of many lengths, written and read in turns so
// that they stand across the queue's end again and again, come out whole
// and in order.
TEST_F(MailslotTest, MessagesComeWholeWhereTheQueueWraps) {
  HANDLE server = Own(kServiceSlot, 0, 0);
  HANDLE client = Open(kServiceSlot);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  auto message = [](int i) {
    // Lengths jump about instead of growing evenly: 1 gives 977, 2 gives 454, 3 gives 1431.
    // Message 2 is "2:" and 454 times 'c', so a lost, swapped or torn message differs from the
    // expected one.
    std::string m(static_cast<size_t>((i * 977) % 1500), static_cast<char>('a' + i % 26));
    return std::to_string(i) + ":" + m;
  };
  int written = 0, read = 0;
  // These ten stay ahead of the reader through all the rounds, so the queue does not run empty
  // between them and start afresh.
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(Send(client, message(written++))) << written;
  for (int round = 0; round < 60; ++round) {
    // At most 40 messages wait at once, none longer than 1504 bytes, which makes at most 60160
    // bytes. That keeps the sends below the bound tested further down, so each must succeed.
    for (int k = 0; k < 30; ++k) ASSERT_TRUE(Send(client, message(written++))) << written;
    for (int k = 0; k < 30; ++k) ASSERT_EQ(ReadOne(server, 2048).bytes, message(read++)) << read;
  }
  while (read < written) ASSERT_EQ(ReadOne(server, 2048).bytes, message(read++)) << read;
  EXPECT_EQ(ReadOne(server).error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  CloseHandle(client);
  CloseHandle(server);
}

// Past the owner's bound a write is refused at once, with nothing lost of
// what was taken; once the reader makes room, writes are taken again.
TEST_F(MailslotTest, WriteBeyondTheBoundIsRefusedAtOnce) {
  HANDLE server = Own(kServiceSlot, 0, 0);
  HANDLE client = Open(kServiceSlot);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  std::atomic<int> sent{0};
  std::atomic<DWORD> error{0};
  std::atomic<DWORD> written{0};
  lwtest::WatchedThread writer;
  writer.Start([&] {
    // The count is only a ceiling, so that the loop ends even if no write is ever refused.
    for (int i = 0; i < 100000; ++i) {
      std::string message = std::to_string(i) + std::string(500, '.');
      DWORD n = kSentinel;
      SetLastError(kSentinel);
      if (!WriteFile(client, message.data(), static_cast<DWORD>(message.size()), &n, nullptr)) {
        error = GetLastError();
        written = n;
        return;
      }
      // Counts accepted messages only. As the loop stops at the first refusal, the accepted ones
      // are exactly 0 to sent - 1, which the reads below rely on.
      ++sent;
    }
  });
  writer.Join();  // it ends on its own: no write waits for the reader
  EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  EXPECT_EQ(written.load(), 0u);
  int taken = sent;
  // The owner's 64 KiB and the kernel's few messages, and no more.
  EXPECT_GT(taken, 100);
  // Messages are 501 to 503 bytes long, so 64 KiB holds about 130 of them; the range leaves room
  // for the kernel's share and for bookkeeping.
  EXPECT_LT(taken, 200);
  Read first = ReadOne(server, 1024);
  EXPECT_EQ(first.bytes, "0" + std::string(500, '.'));
  // One read has freed enough room for this shorter message, which must still queue behind all
  // those taken earlier.
  EXPECT_TRUE(Send(client, "after room was made"));
  // Starts at 1 because message 0 was read above.
  for (int i = 1; i < taken; ++i) {
    ASSERT_EQ(ReadOne(server, 1024).bytes, std::to_string(i) + std::string(500, '.')) << i;
  }
  EXPECT_EQ(ReadOne(server).bytes, "after room was made");
  EXPECT_EQ(ReadOne(server).error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(MailslotTest, NobodyOwnsTheMailslot) {
  SetLastError(kSentinel);
  EXPECT_EQ(Open(kServiceSlot), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  HANDLE server = Own("\\\\.\\mailslot\\private\\other");
  SetLastError(kSentinel);
  EXPECT_EQ(Open(kServiceSlot), INVALID_HANDLE_VALUE) << "a sibling is no owner";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  SetLastError(kSentinel);
  // The parent name is a mailslot, so a socket stands where a folder would be needed; the answer
  // is still that the file is not found.
  EXPECT_EQ(Open("\\\\.\\mailslot\\private\\other\\below"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A client whose owner has gone fails on its next write.
  HANDLE client = Open("\\\\.\\mailslot\\private\\other");
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // The client handle stays open across this, so the write below meets an owner that has gone
  // since the open.
  EXPECT_TRUE(CloseHandle(server));
  DWORD written = kSentinel;
  SetLastError(kSentinel);
  EXPECT_FALSE(WriteFile(client, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(written, 0u);
  SetLastError(kSentinel);
  EXPECT_EQ(Open("\\\\.\\mailslot\\private\\other"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(client);
}

TEST_F(MailslotTest, ClientOpenRules) {
  HANDLE server = Own();
  struct Case {
    const char* name;
    DWORD access;
    DWORD disposition;
    DWORD error;  // 0: opens
  };
  const Case cases[] = {
      {kServiceSlot, GENERIC_WRITE, OPEN_EXISTING, 0},
      {kServiceSlot, GENERIC_WRITE, OPEN_ALWAYS, 0},
      {kServiceSlot, GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {kServiceSlot, GENERIC_WRITE, CREATE_NEW, ERROR_INVALID_PARAMETER},
      {"Z:\\etc\\passwd", GENERIC_WRITE, OPEN_EXISTING, ERROR_NOT_SUPPORTED},
      {nullptr, GENERIC_WRITE, OPEN_EXISTING, ERROR_INVALID_PARAMETER},
  };
  // The table fixes which check answers: reading is denied, CREATE_NEW is an invalid parameter,
  // and a name on a drive is not supported even with valid access and disposition.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    SetLastError(kSentinel);
    HANDLE h = CreateFileA(c.name, c.access, FILE_SHARE_READ, nullptr, c.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (c.error == 0) {
      EXPECT_NE(h, INVALID_HANDLE_VALUE);
      // Closed within the turn, so that no client stays open into the next case.
      EXPECT_TRUE(CloseHandle(h));
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  CloseHandle(server);
}

TEST_F(MailslotTest, ReadAndWriteOnlyOnTheirOwnSide) {
  HANDLE server = Own();
  HANDLE client = Open(kServiceSlot);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Opened after the other handles and closed at once; nothing is opened between here and the
  // loop, so no new handle can take over its value.
  HANDLE closed = Open(kServiceSlot);
  CloseHandle(closed);
  struct Case {
    HANDLE handle;
    bool read;
    DWORD error;
  };
  const Case cases[] = {
      {client, true, ERROR_ACCESS_DENIED},   {server, false, ERROR_ACCESS_DENIED},
      {event, true, ERROR_INVALID_HANDLE},   {event, false, ERROR_INVALID_HANDLE},
      {closed, true, ERROR_INVALID_HANDLE},  {closed, false, ERROR_INVALID_HANDLE},
      {nullptr, true, ERROR_INVALID_HANDLE}, {INVALID_HANDLE_VALUE, false, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.read ? "read " : "write ") << c.handle);
    char buffer[16] = "sentinel";
    DWORD count = kSentinel;
    SetLastError(kSentinel);
    // A refused call must set the count to 0 and leave the buffer as it was, in either direction.
    BOOL ok = c.read ? ReadFile(c.handle, buffer, sizeof buffer, &count, nullptr)
                     : WriteFile(c.handle, buffer, 4, &count, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(buffer, "sentinel");
  }
  CloseHandle(event);
  CloseHandle(client);
  CloseHandle(server);
}

// A child process owns the mailslot and is then killed: its socket stays
// behind, refuses clients and never blocks the next owner.
TEST_F(MailslotTest, OwnerKilledLeavesNoLastingClaim) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    HANDLE h = CreateMailslotA(kServiceSlot, 128, MAILSLOT_WAIT_FOREVER, nullptr);
    char status = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
    // The byte tells the parent that the creation is over, and how it went. _exit leaves the child
    // without running the parent's inherited exit handlers.
    if (write(ready[1], &status, 1) != 1) _exit(2);
    // Keeps the mailslot open until SIGKILL, which gives the process no chance to remove its
    // socket.
    for (;;) pause();
  }
  // With its own write end closed, the parent's read returns 0 instead of hanging if the child
  // dies before it writes.
  close(ready[1]);
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  close(ready[0]);
  ASSERT_EQ(status, 'y');

  SetLastError(kSentinel);
  // While the child lives, its claim holds across processes: no second owner, but clients may open
  // and write.
  EXPECT_EQ(CreateMailslotA(kServiceSlot, 128, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  HANDLE toChild = Open(kServiceSlot);
  EXPECT_NE(toChild, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Send(toChild, "alive"));

  ASSERT_EQ(kill(child, SIGKILL), 0);
  int raw = 0;
  // kill returns before the child is gone. Once it is reaped, the kernel has closed its socket,
  // and the checks below see a dead owner.
  ASSERT_EQ(waitpid(child, &raw, 0), child);
  ASSERT_TRUE(WIFSIGNALED(raw));
  EXPECT_TRUE(S_ISSOCK(ModeOf(root / "mailslot/private/sync/linewd"))) << "left behind";

  SetLastError(kSentinel);
  EXPECT_EQ(Open(kServiceSlot), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Creation has to tell a socket file without a living owner from one in use, as the same call
  // failed above while the child ran.
  HANDLE server = Own();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = Open(kServiceSlot);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Send(client, "after"));
  EXPECT_EQ(ReadOne(server).bytes, "after");
  CloseHandle(toChild);
  CloseHandle(client);
  CloseHandle(server);
}

// Another user of the machine reaches neither the folders nor the socket.
TEST_F(MailslotTest, OtherUsersCannotWrite) {
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("to act as another user"));
  // Otherwise the temporary root's own mode could keep the other user out, and the test would pass
  // whatever the layer's folders allowed.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);  // the machine root itself is open
  HANDLE server = Own();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Code 100
    // keeps a failed switch apart from a wrong answer, which gives 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    SetLastError(kSentinel);
    HANDLE h = Open(kServiceSlot);
    // The verdict travels in the exit code, since a gtest failure recorded in the child would not
    // reach the parent. A plain "not found" counts as wrong: the answer must be that access is
    // denied.
    _exit(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
  }
  int raw = 0;
  ASSERT_EQ(waitpid(child, &raw, 0), child);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  CloseHandle(server);
}

}  // namespace
