// The net double: Windows Sockets and the ICMP helper library with scripted
// outcomes. Addresses are dotted-decimal texts throughout.
#ifndef LINEWARDEN_TESTS_DOUBLES_NET_DOUBLE_H
#define LINEWARDEN_TESTS_DOUBLES_NET_DOUBLE_H

#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace lwtest {
namespace net {

// The outcome of one echo: the status and round-trip time of the first reply
// record, and the address that sent it (empty: the probed address itself).
struct Echo {
  ULONG status = IP_SUCCESS;
  ULONG roundTripMs = 1;
  std::string replyFrom;
};

// Back to the start: WSAStartup succeeds with a description, status and
// limits of the double, and none is outstanding; no names resolve; every echo times out; no hooks.
void Reset();

// WSAStartup returns this code (0: success) and fills nothing on failure.
// As in the real family, each successful WSAStartup must be matched by one
// WSACleanup: gethostbyname before any (or after the last cleanup) and a
// WSACleanup without one fail with WSANOTINITIALISED.
void SetStartupResult(int code);
void SetWsaData(const std::string& description, const std::string& status,
                unsigned short maxSockets, unsigned short maxUdpDg);
int StartupCount();
int CleanupCount();

// gethostbyname of `name` (compared exactly) gives these addresses in order;
// an empty list, or a name never added, fails.
void AddName(const std::string& name, const std::vector<std::string>& addresses);

// What an echo to `address` answers; SetDefaultEcho for every other address
// (at first: IP_REQ_TIMED_OUT with round-trip time 0).
void SetEcho(const std::string& address, const Echo& echo);
void SetDefaultEcho(const Echo& echo);

// IcmpCreateFile fails with this last error (0: it succeeds again). An
// IcmpSendEcho or IcmpCloseHandle on the INVALID_HANDLE_VALUE it then gives
// fails the running test.
void FailIcmpCreateFile(DWORD error);
// IcmpSendEcho writes no reply record and returns 0 with this last error
// (0: it answers again).
void FailSendEcho(DWORD error);

// Runs inside IcmpSendEcho with the target, before the reply is written.
void SetEchoHook(std::function<void(const std::string& address)> hook);

// What was asked, in order.
std::vector<std::string> EchoTargets();
std::vector<std::string> ResolvedNames();
// The request data of the last echo, and its time-out.
std::string LastRequestData();
DWORD LastTimeout();
// Echo handles opened and not closed.
int OpenEchoHandles();

}  // namespace net
}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_DOUBLES_NET_DOUBLE_H
