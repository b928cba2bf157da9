// The probe of one host: one ICMP echo, told in one English sentence.
#ifndef LINEWARDEN_MONITOR_PROBE_H
#define LINEWARDEN_MONITOR_PROBE_H

// The caller's sentence buffer: 512 characters.
#define PROBE_TEXT_SIZE 512

// Probes `hostText` (a host name or dotted IPv4 address) once with
// sharedState.icmpTimeoutMs, writes the sentence into resultText (always
// NUL-terminated) and returns 1 on an echo reply with success status, else 0.
int ProbeHost(const char* hostText, char* resultText);

#endif  // LINEWARDEN_MONITOR_PROBE_H
