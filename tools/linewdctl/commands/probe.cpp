// linewdctl probe: one probe of a host, told in the sentence that the
// service would write to the event log for it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/commands.h"
#include "config/shared_state.h"
#include "core/errors.h"
#include "monitor/probe.h"

namespace {

const char kProbeUsage[] =
    "  linewdctl probe HOST [--timeout MS]\n"
    "                                    one ICMP echo to HOST (a name or dotted address,\n"
    "                                    at most 51 characters), waiting MS milliseconds\n"
    "                                    (default 1200); prints the probe's sentence and\n"
    "                                    exits 0 when HOST answered, 1 when it did not\n";

// The echo time-out when none is given, as an operator would expect from
// the service's own default.
const long kDefaultTimeoutMs = 1200;

int Usage(const std::string& problem) { return ctl::ReportUsage("probe: " + problem, kProbeUsage); }

// A time-out in milliseconds: decimal digits only, 1 to 2147483647.
bool ParseTimeout(const char* text, long* value) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 1 || v > 2147483647L) return false;
  *value = v;
  return true;
}

int Probe(int argc, char** argv) {
  const char* host = nullptr;
  long timeout = kDefaultTimeoutMs;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--timeout") == 0) {
      if (i + 1 >= argc) return Usage("--timeout needs a number of milliseconds");
      if (!ParseTimeout(argv[++i], &timeout)) {
        return Usage("the time-out is a whole number of milliseconds from 1 to 2147483647");
      }
    } else if (host == nullptr && argv[i][0] != '-') {
      host = argv[i];
    } else {
      return argv[i][0] == '-' ? ctl::ReportUsage(ctl::UnknownWord("probe", argv[i]), kProbeUsage)
                               : Usage("only one HOST is probed");
    }
  }
  if (host == nullptr) return Usage("which HOST?");
  const size_t length = strlen(host);
  if (length == 0 || length >= HOST_NAME_SIZE) {
    return Usage("HOST is 1 to 51 characters, as a host entry of the service holds it");
  }

  WSADATA winsock;
  int started = WSAStartup(MAKEWORD(1, 1), &winsock);
  if (started != 0) {
    fprintf(stderr, "linewdctl probe: Windows Sockets did not start\n");
    return ctl::ReportError(static_cast<DWORD>(started));
  }
  sharedState.icmpTimeoutMs = static_cast<int32_t>(timeout);
  char sentence[PROBE_TEXT_SIZE];
  const int answered = ProbeHost(host, sentence);
  printf("%s\n", sentence);
  // The sentence cannot say why no echo handle could be opened; the
  // operator reads it here, on standard error. Only a failed probe asks,
  // so that a probe that answered costs no socket besides its own.
  if (!answered) {
    HANDLE echo = IcmpCreateFile();
    if (echo == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      fflush(stdout);
      fprintf(stderr,
              "linewdctl probe: no ICMP socket may be opened (a datagram socket needs the caller's "
              "group in net.ipv4.ping_group_range, a raw socket root or CAP_NET_RAW)\n");
      ctl::ReportError(error);
    } else {
      IcmpCloseHandle(echo);
    }
  }
  WSACleanup();
  return answered ? 0 : 1;
}

}  // namespace

namespace ctl {
const Command kProbeCommand = {"probe", kProbeUsage, Probe};
}  // namespace ctl
