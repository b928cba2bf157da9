#include "doubles/net_double.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/posix/net/inet_text.h"
#include "platform/posix/layer.h"

namespace lwtest {
namespace net {
namespace {

struct State {
  std::mutex lock;
  int startupResult = 0;
  std::string description = "Linewarden test double";
  std::string status = "Running";
  unsigned short maxSockets = 1024;
  unsigned short maxUdpDg = 65507;
  int startups = 0;
  int cleanups = 0;
  // WSAStartup calls not yet matched by WSACleanup, as Windows counts them.
  int outstanding = 0;
  std::map<std::string, std::vector<std::string>> names;
  std::map<std::string, Echo> echoes;
  Echo defaultEcho;
  DWORD createFailure = 0;
  DWORD sendFailure = 0;
  std::function<void(const std::string&)> echoHook;
  std::vector<std::string> targets;
  std::vector<std::string> resolved;
  std::string lastData;
  DWORD lastTimeout = 0;
  int openHandles = 0;
};

State& S() {
  static State* state = new State;
  return *state;
}

Echo TimedOut() {
  Echo e;
  e.status = IP_REQ_TIMED_OUT;
  e.roundTripMs = 0;
  return e;
}

struct EchoHandle : lw::HandleObject {
  EchoHandle() : lw::HandleObject(lw::HandleKind::IcmpEcho) {}
};

// gethostbyname's result, kept per thread as Windows Sockets keeps it.
thread_local lw::HostEntryBuffer hostEntry;
thread_local char ntoaBuffer[16];

}  // namespace

void Reset() {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  s.startupResult = 0;
  s.description = "Linewarden test double";
  s.status = "Running";
  s.maxSockets = 1024;
  s.maxUdpDg = 65507;
  s.startups = 0;
  s.cleanups = 0;
  s.outstanding = 0;
  s.names.clear();
  s.echoes.clear();
  s.defaultEcho = TimedOut();
  s.createFailure = 0;
  s.sendFailure = 0;
  s.echoHook = nullptr;
  s.targets.clear();
  s.resolved.clear();
  s.lastData.clear();
  s.lastTimeout = 0;
  s.openHandles = 0;
}

void SetStartupResult(int code) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().startupResult = code;
}

void SetWsaData(const std::string& description, const std::string& status,
                unsigned short maxSockets, unsigned short maxUdpDg) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().description = description;
  S().status = status;
  S().maxSockets = maxSockets;
  S().maxUdpDg = maxUdpDg;
}

int StartupCount() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().startups;
}

int CleanupCount() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().cleanups;
}

void AddName(const std::string& name, const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().names[name] = addresses;
}

void SetEcho(const std::string& address, const Echo& echo) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().echoes[address] = echo;
}

void SetDefaultEcho(const Echo& echo) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().defaultEcho = echo;
}

void FailIcmpCreateFile(DWORD error) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().createFailure = error;
}

void FailSendEcho(DWORD error) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().sendFailure = error;
}

void SetEchoHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().echoHook = std::move(hook);
}

std::vector<std::string> EchoTargets() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().targets;
}

std::vector<std::string> ResolvedNames() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().resolved;
}

std::string LastRequestData() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().lastData;
}

DWORD LastTimeout() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().lastTimeout;
}

int OpenEchoHandles() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().openHandles;
}

}  // namespace net
}  // namespace lwtest

using lwtest::net::S;

int WINAPI WSAStartup(WORD versionRequested, LPWSADATA data) {
  lw::LayerCall call;
  (void)versionRequested;
  auto& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.startups;
  if (s.startupResult != 0) return s.startupResult;
  memset(data, 0, sizeof *data);
  data->wVersion = MAKEWORD(1, 1);
  data->wHighVersion = MAKEWORD(1, 1);
  snprintf(data->szDescription, sizeof data->szDescription, "%s", s.description.c_str());
  snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "%s", s.status.c_str());
  data->iMaxSockets = s.maxSockets;
  data->iMaxUdpDg = s.maxUdpDg;
  ++s.outstanding;
  return 0;
}

int WINAPI WSACleanup(void) {
  lw::LayerCall call;
  std::lock_guard<std::mutex> guard(S().lock);
  ++S().cleanups;
  if (S().outstanding <= 0) return lw::Fail(WSANOTINITIALISED, SOCKET_ERROR);
  --S().outstanding;
  return 0;
}

int WINAPI WSAGetLastError(void) { return static_cast<int>(GetLastError()); }

ULONG WINAPI inet_addr(const char* text) {
  lw::LayerCall call;
  return lw::ParseInetAddress(text);
}

HOSTENT* WINAPI gethostbyname(const char* name) {
  lw::LayerCall call;
  std::vector<std::string> addresses;
  {
    auto& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.resolved.push_back(name != nullptr ? name : "");
    if (s.outstanding <= 0) return lw::Fail(WSANOTINITIALISED, static_cast<HOSTENT*>(nullptr));
    auto it = s.names.find(name != nullptr ? name : "");
    if (it != s.names.end()) addresses = it->second;
  }
  if (addresses.empty()) return lw::Fail(WSAHOST_NOT_FOUND, static_cast<HOSTENT*>(nullptr));
  std::vector<ULONG> parsed;
  for (const std::string& a : addresses) parsed.push_back(lw::ParseInetAddress(a.c_str()));
  return lw::FillHostEntry(&lwtest::net::hostEntry, name, parsed.data(), static_cast<int>(parsed.size()));
}

char* WINAPI inet_ntoa(IN_ADDR address) {
  lw::LayerCall call;
  lw::FormatInetAddress(address.s_addr, lwtest::net::ntoaBuffer);
  return lwtest::net::ntoaBuffer;
}

HANDLE WINAPI IcmpCreateFile(void) {
  lw::LayerCall call;
  {
    auto& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.createFailure != 0) return lw::Fail(s.createFailure, INVALID_HANDLE_VALUE);
    ++s.openHandles;
  }
  return lw::InsertHandle(std::make_shared<lwtest::net::EchoHandle>());
}

// The helper library's calls on INVALID_HANDLE_VALUE are undefined (Wine's
// fault on it), so the double fails the test that makes one, and then
// answers as the real family does.
BOOL WINAPI IcmpCloseHandle(HANDLE icmpHandle) {
  lw::LayerCall call;
  if (icmpHandle == INVALID_HANDLE_VALUE) ADD_FAILURE() << "IcmpCloseHandle(INVALID_HANDLE_VALUE)";
  if (!lw::RemoveHandle(icmpHandle, lw::HandleKind::IcmpEcho)) {
    return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
  }
  std::lock_guard<std::mutex> guard(S().lock);
  --S().openHandles;
  return TRUE;
}

// Every call is recorded. On a handle that is not open the call fails, as
// in the real family, with ERROR_INVALID_HANDLE and writes no reply record.
DWORD WINAPI IcmpSendEcho(HANDLE icmpHandle, IPAddr destination, LPVOID requestData,
                          WORD requestSize, PIP_OPTION_INFORMATION requestOptions,
                          LPVOID replyBuffer, DWORD replySize, DWORD timeout) {
  lw::LayerCall call;
  (void)requestOptions;
  if (icmpHandle == INVALID_HANDLE_VALUE) ADD_FAILURE() << "IcmpSendEcho(INVALID_HANDLE_VALUE, ...)";
  char target[16];
  lw::FormatInetAddress(destination, target);
  lwtest::net::Echo echo;
  std::function<void(const std::string&)> hook;
  DWORD failure;
  {
    auto& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.targets.push_back(target);
    s.lastData.assign(static_cast<const char*>(requestData), requestSize);
    s.lastTimeout = timeout;
    auto it = s.echoes.find(target);
    echo = it != s.echoes.end() ? it->second : s.defaultEcho;
    hook = s.echoHook;
    failure = s.sendFailure;
  }
  if (!lw::LookupHandle(icmpHandle, lw::HandleKind::IcmpEcho)) {
    return lw::Fail(ERROR_INVALID_HANDLE, DWORD{0});
  }
  if (hook) hook(target);
  if (failure != 0) return lw::Fail(failure, DWORD{0});
  if (replySize < sizeof(ICMP_ECHO_REPLY)) return lw::Fail(IP_BUF_TOO_SMALL, DWORD{0});
  ICMP_ECHO_REPLY* reply = static_cast<ICMP_ECHO_REPLY*>(replyBuffer);
  memset(reply, 0, sizeof *reply);
  reply->Address = echo.replyFrom.empty() ? destination : lw::ParseInetAddress(echo.replyFrom.c_str());
  reply->Status = echo.status;
  reply->RoundTripTime = echo.roundTripMs;
  if (echo.status == IP_REQ_TIMED_OUT) return lw::Fail(IP_REQ_TIMED_OUT, DWORD{0});
  return 1;
}
