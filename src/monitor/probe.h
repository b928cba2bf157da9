// The probe of one host: one ICMP echo, told in one English sentence.
#ifndef LINEWARDEN_MONITOR_PROBE_H
#define LINEWARDEN_MONITOR_PROBE_H

#include "platform/win32.h"

// The caller's sentence buffer: 512 characters.
#define PROBE_TEXT_SIZE 512

// Probes `hostText` (a host name or dotted IPv4 address) once with
// sharedState.icmpTimeoutMs, writes the sentence into resultText (always
// NUL-terminated) and returns 1 on an echo reply with success status, else 0.
int ProbeHost(const char* hostText, char* resultText);

// The sentence of an echo, from what the echo returned alone: `addressText`
// is the probed address as it is to be shown, `nameText` the configured host
// name (empty when the host was configured as a dotted address), `status`,
// `roundTripTime` and `replyAddressText` come from the first reply record.
// Writes resultText (PROBE_TEXT_SIZE) and returns 1 for IP_SUCCESS, else 0.
int BuildEchoSentence(const char* addressText, const char* nameText, ULONG status,
                      ULONG roundTripTime, const char* replyAddressText, char* resultText);

// The sentence of a host name that did not resolve; nothing was sent.
void BuildNameFailureSentence(const char* nameText, char* resultText);

#endif  // LINEWARDEN_MONITOR_PROBE_H
