// The probe of one host. ProbeHost is the thin part that talks to Windows
// Sockets and the ICMP helper library; the sentences are built from the
// values those calls returned, by functions that need no network.
#include "monitor/probe.h"

#include <stdio.h>
#include <string.h>

#include "config/shared_state.h"
#include "config/text.h"

// The reply buffer of one echo: room for the first reply record, the four
// bytes of echoed data and an ICMP error, as the helper library asks.
#define REPLY_BUFFER_SIZE 108
// Up to 51 characters of configured host text and the NUL; later the
// resolved dotted address (at most 15 characters).
#define ADDRESS_TEXT_SIZE 52
// A copy of the configured host name.
#define NAME_TEXT_SIZE 80
// The request data, then "ICMP connection to A (N)" with a 15-character
// address and a 51-character name plus " failed.  " (98), then the attempt
// tail.
#define CONNECTION_TEXT_SIZE 112
// "less than 5" or a 32-bit number in decimal.
#define ROUND_TRIP_TEXT_SIZE 36
// A dotted address: at most 15 characters and the NUL.
#define REPLY_ADDRESS_TEXT_SIZE 20

// The echo's request data: four bytes, the NUL is not sent.
#define REQUEST_DATA "Pong"
#define REQUEST_DATA_SIZE 4

// What the first reply record reads as when no echo wrote one: the echo
// handle could not be opened, or the send returned without a record. Both
// read as the helper library having had no resource to send the echo with.
#define STATUS_NO_REPLY_RECORD IP_NO_RESOURCES

// One row of the failure table: its format and whether its second %s is the
// address that sent the reply.
struct FailureRow {
  const char* format;
  int showsReplyAddress;
};

// The failure sentences for IP_BUF_TOO_SMALL (11001) to IP_BAD_DESTINATION
// (11018), in that order; every row begins with the connection prefix and
// " failed.  ", so four blanks stand between "failed." and the row's words.
static const FailureRow failureRows[] = {
    {"%s  IP buffer too small.", 0},                             // 11001 IP_BUF_TOO_SMALL
    {"%s  %s reports destination subnet unreachable.", 1},       // 11002 IP_DEST_NET_UNREACHABLE
    {"%s  %s reports destination host unreachable.", 1},         // 11003 IP_DEST_HOST_UNREACHABLE
    {"%s  %s reports destination protocol unreachable.", 1},     // 11004 IP_DEST_PROT_UNREACHABLE
    {"%s  %s reports destination port unreachable.", 1},         // 11005 IP_DEST_PORT_UNREACHABLE
    {"%s  No IP resources available.", 0},                       // 11006 IP_NO_RESOURCES
    {"%s  Bad option.", 0},                                      // 11007 IP_BAD_OPTION
    {"%s  Hardware failure.", 0},                                // 11008 IP_HW_ERROR
    {"%s  Packet too big.", 0},                                  // 11009 IP_PACKET_TOO_BIG
    {"%s  Request timed out.", 0},                               // 11010 IP_REQ_TIMED_OUT
    {"%s  %s reports bad IP number.", 1},                        // 11011 IP_BAD_REQ
    {"%s  %s reports bad route.", 1},                            // 11012 IP_BAD_ROUTE
    {"%s  %s reports TTL expired in transit.", 1},               // 11013 IP_TTL_EXPIRED_TRANSIT
    {"%s  %s reports TTL expired during reassembly.", 1},        // 11014 IP_TTL_EXPIRED_REASSEM
    {"%s  IP parameter error.", 0},                              // 11015 IP_PARAM_PROBLEM
    {"%s  %s reports IP source quenched.", 1},                   // 11016 IP_SOURCE_QUENCH
    {"%s  Option too big.", 0},                                  // 11017 IP_OPTION_TOO_BIG
    {"%s  %s reports bad destination.", 1},                      // 11018 IP_BAD_DESTINATION
};
#define FAILURE_ROW_COUNT (sizeof failureRows / sizeof failureRows[0])

// Every other non-zero status.
static const FailureRow unspecifiedRow = {"%s  Unspecified failure.", 0};

// Copies `text` into `dest` of `size` bytes, cut to fit; always terminated.
static void CopyText(char* dest, size_t size, const char* text) {
  snprintf(dest, size, "%s", text);
}

// The row of a failure status: found by status - 11001 as an unsigned
// number, so that statuses below 11001 wrap past the table like those above
// 11018 and take the last row.
static const FailureRow* FailureRowOf(ULONG status) {
  ULONG index = status - (ULONG)IP_BUF_TOO_SMALL;
  if (index < FAILURE_ROW_COUNT) return &failureRows[index];
  return &unspecifiedRow;
}

int BuildEchoSentence(const char* addressText, const char* nameText, ULONG status,
                      ULONG roundTripTime, const char* replyAddressText, char* resultText) {
  char connectionText[CONNECTION_TEXT_SIZE];
  char roundTripText[ROUND_TRIP_TEXT_SIZE];

  // One round-trip text for the success sentence and the attempt tail.
  if (roundTripTime >= 5) {
    snprintf(roundTripText, sizeof roundTripText, "%lu", (unsigned long)roundTripTime);
  } else {
    CopyText(roundTripText, sizeof roundTripText, "less than 5");
  }

  if (nameText[0] != '\0') {
    snprintf(connectionText, sizeof connectionText, "ICMP connection to %s (%s)", addressText,
             nameText);
  } else {
    snprintf(connectionText, sizeof connectionText, "ICMP connection to %s", addressText);
  }

  if (status == IP_SUCCESS) {
    snprintf(resultText, PROBE_TEXT_SIZE, "%s successful.  Round-trip time was %s ms.",
             connectionText, roundTripText);
    return 1;
  }

  AppendText(connectionText, sizeof connectionText, " failed.  ");
  const FailureRow* row = FailureRowOf(status);
  if (row->showsReplyAddress) {
    snprintf(resultText, PROBE_TEXT_SIZE, row->format, connectionText, replyAddressText);
  } else {
    snprintf(resultText, PROBE_TEXT_SIZE, row->format, connectionText);
  }
  if (status == IP_REQ_TIMED_OUT) return 0;  // the time-out has no attempt tail

  snprintf(connectionText, sizeof connectionText, "  Attempt took %s ms.", roundTripText);
  AppendText(resultText, PROBE_TEXT_SIZE, connectionText);
  return 0;
}

void BuildNameFailureSentence(const char* nameText, char* resultText) {
  snprintf(resultText, PROBE_TEXT_SIZE,
           "DNS lookup failed.  Unable to resolve host name %s to an IP address.  Possible "
           "causes:  DNS configuration error, DNS server unreachable, local network "
           "configuration error, or misspelling of host name.",
           nameText);
}

// Copies the dotted form of a network-order address into `dest` at once,
// before any further socket call can reuse inet_ntoa's buffer.
static void FormatAddress(ULONG address, char* dest, size_t size) {
  IN_ADDR in;
  in.s_addr = address;
  CopyText(dest, size, inet_ntoa(in));
}

// Resolves the host (by inet_addr, else by name), sends one echo with
// sharedState.icmpTimeoutMs and tells the outcome. Relies on Windows Sockets
// being started. Keeps nothing between calls: a handle is opened and closed
// for every probe. The first reply record is filled beforehand with the
// status that stands for "no record written" and the probed address, and
// read after every attempt, so that the count of replies decides nothing.
// An echo handle that could not be opened is neither sent on nor closed: a
// call on INVALID_HANDLE_VALUE is undefined for the helper library (Wine's
// faults on it), and the record then keeps its "no record" status.
int ProbeHost(const char* hostText, char* resultText) {
  char addressText[ADDRESS_TEXT_SIZE];
  char nameText[NAME_TEXT_SIZE];
  char connectionText[CONNECTION_TEXT_SIZE];
  char replyAddressText[REPLY_ADDRESS_TEXT_SIZE];
  alignas(ICMP_ECHO_REPLY) unsigned char replyBuffer[REPLY_BUFFER_SIZE];
  ICMP_ECHO_REPLY reply;

  CopyText(addressText, sizeof addressText, hostText);
  nameText[0] = '\0';

  IPAddr target = inet_addr(addressText);
  if (target == INADDR_NONE) {
    addressText[0] = '\0';
    CopyText(nameText, sizeof nameText, hostText);
    HOSTENT* host = gethostbyname(nameText);
    if (host == NULL || host->h_addr_list == NULL || host->h_addr_list[0] == NULL) {
      BuildNameFailureSentence(nameText, resultText);
      return 0;
    }
    memcpy(&target, host->h_addr_list[0], sizeof target);
    FormatAddress(target, addressText, sizeof addressText);
  }

  CopyText(connectionText, sizeof connectionText, REQUEST_DATA);
  memset(&reply, 0, sizeof reply);
  reply.Address = target;
  reply.Status = STATUS_NO_REPLY_RECORD;
  reply.RoundTripTime = 0;
  memcpy(replyBuffer, &reply, sizeof reply);
  HANDLE echoHandle = IcmpCreateFile();
  if (echoHandle != INVALID_HANDLE_VALUE) {
    IcmpSendEcho(echoHandle, target, connectionText, REQUEST_DATA_SIZE, NULL, replyBuffer,
                 sizeof replyBuffer, (DWORD)sharedState.icmpTimeoutMs);
    IcmpCloseHandle(echoHandle);
  }
  memcpy(&reply, replyBuffer, sizeof reply);

  FormatAddress(reply.Address, replyAddressText, sizeof replyAddressText);
  return BuildEchoSentence(addressText, nameText, reply.Status, reply.RoundTripTime,
                           replyAddressText, resultText);
}
