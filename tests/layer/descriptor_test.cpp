// Descriptor hygiene of the layer in a long-running process: the calls that
// the service repeats for every probe, event, parameter read, message and
// report leave no descriptor behind, and every descriptor the layer holds
// open is closed on exec, so a program started from the process inherits
// none of them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/process_files.h"
#include "support/skip.h"
#include "support/temp_root.h"

namespace {

const int kRounds = 300;
const char kMailslot[] = "\\\\.\\mailslot\\descriptor\\test";
const char kOtherMailslot[] = "\\\\.\\mailslot\\descriptor\\other";

// The descriptors open in this process now, by number.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  for (const auto& file : lwtest::OpenFiles()) fds.insert(file.first);
  return fds;
}

std::string Target(int fd) { return lwtest::OpenFiles()[fd]; }

std::string Describe(const std::set<int>& fds) {
  std::string text;
  for (int fd : fds) text += std::to_string(fd) + " -> " + Target(fd) + "\n";
  return text;
}

// What the cases share: the machine root, Windows Sockets, and a mailslot
// owner for the message case.
class DescriptorTest : public lwtest::RootTest {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(1, 1), &data));
  }
  void TearDown() override {
    if (mailslot != INVALID_HANDLE_VALUE) CloseHandle(mailslot);
    WSACleanup();
  }

 public:
  HANDLE mailslot = INVALID_HANDLE_VALUE;
};

// One echo of 127.0.0.1 by name and by address, as a probe sends it: a
// handle of its own, one send, the handle closed.
bool Probe(DescriptorTest*) {
  HOSTENT* host = gethostbyname("localhost");
  if (host == nullptr || host->h_addr_list[0] == nullptr) return false;
  IPAddr target = inet_addr("127.0.0.1");
  HANDLE echo = IcmpCreateFile();
  if (echo == INVALID_HANDLE_VALUE) return false;
  char request[] = "descriptor";
  alignas(ICMP_ECHO_REPLY) unsigned char reply[sizeof(ICMP_ECHO_REPLY) + 64];
  DWORD replies = IcmpSendEcho(echo, target, request, sizeof request - 1, nullptr, reply,
                               sizeof reply, 1000);
  BOOL closed = IcmpCloseHandle(echo);
  return replies == 1 && closed == TRUE;
}

// A manual event made, set, waited on and closed; a thread started and
// joined alongside.
DWORD WINAPI Nothing(LPVOID) { return 0; }

bool Event(DescriptorTest*) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return false;
  bool ok = SetEvent(event) == TRUE && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  HANDLE thread = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
  ok = ok && thread != nullptr && WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0;
  if (thread != nullptr) ok = CloseHandle(thread) == TRUE && ok;
  return CloseHandle(event) == TRUE && ok;
}

// A key made, written, opened again, read and closed, as the parameters are
// read at every sweep.
bool Registry(DescriptorTest*) {
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Descriptor", &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD value = 42;
  bool ok = RegSetValueExA(key, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof value) == ERROR_SUCCESS;
  ok = RegCloseKey(key) == ERROR_SUCCESS && ok;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Descriptor", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  DWORD read = 0;
  DWORD size = sizeof read;
  DWORD type = 0;
  ok = RegQueryValueExA(key, "Value", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size) ==
           ERROR_SUCCESS &&
       type == REG_DWORD && read == 42 && ok;
  return RegCloseKey(key) == ERROR_SUCCESS && ok;
}

// One message: a client opened, the message written, the client closed and
// the message read by the owner.
bool Message(DescriptorTest* t) {
  if (t->mailslot == INVALID_HANDLE_VALUE) {
    t->mailslot = CreateMailslotA(kMailslot, 0, 0, nullptr);
    if (t->mailslot == INVALID_HANDLE_VALUE) return false;
  }
  HANDLE client = CreateFileA(kMailslot, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (client == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(client, "STOP", 4, &written, nullptr) == TRUE && written == 4;
  ok = CloseHandle(client) == TRUE && ok;
  char buffer[16];
  DWORD received = 0;
  return ReadFile(t->mailslot, buffer, sizeof buffer, &received, nullptr) == TRUE &&
         received == 4 && memcmp(buffer, "STOP", 4) == 0 && ok;
}

// A mailslot owned and given up again, as a service that starts and stops.
bool Mailslot(DescriptorTest*) {
  HANDLE owner = CreateMailslotA(kOtherMailslot, 0, 0, nullptr);
  if (owner == INVALID_HANDLE_VALUE) return false;
  return CloseHandle(owner) == TRUE;
}

// One report to the event log, as the service sends each of its events.
bool Report(DescriptorTest*) {
  HANDLE source = RegisterEventSourceA(nullptr, "Descriptor");
  if (source == nullptr) return false;
  const char* strings[] = {"a report"};
  bool ok = ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings,
                         nullptr) == TRUE;
  return DeregisterEventSource(source) == TRUE && ok;
}

struct Case {
  const char* name;
  bool (*call)(DescriptorTest*);
};

const Case kCases[] = {
    {"Probe", Probe},     {"Event", Event},       {"Registry", Registry},
    {"Message", Message}, {"Mailslot", Mailslot}, {"Report", Report},
};

TEST_F(DescriptorTest, RepeatedCallsLeaveTheDescriptorCountUnchanged) {
  LW_SKIP_UNLESS(lwtest::WhyNoIcmpSocket());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The first calls may set up what the family keeps for the process (the
    // net family loads its raw socket filter at the second raw socket).
    ASSERT_TRUE(c.call(this));
    ASSERT_TRUE(c.call(this));
    std::set<int> before = OpenDescriptors();
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(c.call(this)) << "round " << i;
    }
    std::set<int> after = OpenDescriptors();
    EXPECT_EQ(before.size(), after.size()) << "before:\n"
                                           << Describe(before) << "after:\n"
                                           << Describe(after);
  }
}

// Every descriptor that the layer opened for the objects it holds (an echo
// handle, a mailslot owner and client, an open key, an event source, an
// event and a thread) is marked close-on-exec.
TEST_F(DescriptorTest, DescriptorsOfOpenObjectsAreClosedOnExec) {
  LW_SKIP_UNLESS(lwtest::WhyNoIcmpSocket());
  std::set<int> before = OpenDescriptors();
  HANDLE echo = IcmpCreateFile();
  ASSERT_NE(INVALID_HANDLE_VALUE, echo);
  mailslot = CreateMailslotA(kMailslot, 0, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, mailslot);
  HANDLE client = CreateFileA(kMailslot, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, client);
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Descriptor", &key));
  HANDLE source = RegisterEventSourceA(nullptr, "Descriptor");
  ASSERT_NE(nullptr, source);
  const char* strings[] = {"held open"};
  ASSERT_EQ(TRUE, ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings,
                               nullptr));
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, event);

  std::set<int> held = OpenDescriptors();
  std::vector<std::string> inherited;
  size_t added = 0;
  for (int fd : held) {
    if (before.count(fd) != 0) continue;
    ++added;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) == 0) {
      inherited.push_back(std::to_string(fd) + " -> " + Target(fd));
    }
  }
  // The echo handle and the mailslot's two ends hold a socket each at least.
  EXPECT_GE(added, 3u) << Describe(held);
  EXPECT_TRUE(inherited.empty()) << ::testing::PrintToString(inherited);

  EXPECT_EQ(TRUE, CloseHandle(event));
  EXPECT_EQ(TRUE, DeregisterEventSource(source));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
  EXPECT_EQ(TRUE, CloseHandle(client));
  EXPECT_EQ(TRUE, IcmpCloseHandle(echo));
}

}  // namespace
