// The start-up: Winsock, the command mailslot, configMutex, the first load
// of the parameters, and the one event that tells how the start went.
#include "service/startup.h"

#include <stdio.h>
#include <string.h>

#include "config/parameters.h"
#include "config/product.h"
#include "config/shared_state.h"
#include "config/text.h"
#include "eventlog/event_sink.h"
#include "signals/listener.h"

// 511 characters of event text and the NUL: the banner, then a failure
// sentence, or the three Winsock lines and the closing sentence.
#define EVENT_TEXT_SIZE 512
// 127 characters of one Winsock line and the NUL.
#define LINE_SIZE 128

static const char winsockFailure[] =
    "Could not initialize Winsock Subsystem.  Service cannot start.";
static const char mailslotFailure[] = "Could not create internal mailslot.  Service cannot start.";
static const char startedSentence[] = START_SENTENCE;

// Appends one Winsock line so that `reserve` characters stay free for the
// closing sentence. A line that does not fit is cut before its line end,
// which it keeps, so the event's lines stay lines.
static void AppendLine(char* text, const char* line, size_t reserve) {
  size_t used = strlen(text);
  size_t length = strlen(line);
  if (used + 1 + reserve >= EVENT_TEXT_SIZE) return;
  size_t room = EVENT_TEXT_SIZE - 1 - used - reserve;
  if (length <= room) {
    AppendText(text, EVENT_TEXT_SIZE, line);
  } else if (room >= 2) {
    memcpy(text + used, line, room - 2);
    memcpy(text + used + room - 2, "\r\n", 3);
  }
}

// Ends a Winsock line that snprintf has formatted into the line buffer with
// `length` characters. A value longer than the line holds (Winsock's
// description has up to 256 characters, its status up to 128) has been cut;
// the cut line gets its line end back.
static void EndLine(char* line, int length) {
  if (length >= LINE_SIZE) memcpy(line + LINE_SIZE - 3, "\r\n", 3);
}

// Writes the start-failure event and gives false, with the failed step's
// error as the last error (the code WSAStartup returned, or the mailslot
// creation's error), whatever the event write left: ServiceMain's stopped
// report carries it, so a start that failed never looks like a clean stop.
static BOOL StartFailed(const char* eventText, DWORD error) {
  WriteServiceEvent(EVENTLOG_ERROR_TYPE, MSG_ERROR, eventText);
  SetLastError(error);
  return FALSE;
}

// Runs once per start, on ServiceMain's thread, before any worker exists.
// Writes exactly one event: the start event on success, the banner and the
// failure sentence otherwise. After a failure Winsock may stay started: the
// exit sequence of ServiceMain releases it.
BOOL InitializeService(void) {
  char eventText[EVENT_TEXT_SIZE];
  char line[LINE_SIZE];

  snprintf(eventText, sizeof eventText, "%s\r\nBuild %s\r\n%s\r\n\r\n", productLine, buildString,
           makerNotice);

  sharedState.winsockStarted = 0;
  int winsockError = WSAStartup(MAKEWORD(1, 1), &sharedState.winsockInfo);
  if (winsockError != 0) {
    AppendText(eventText, sizeof eventText, winsockFailure);
    return StartFailed(eventText, (DWORD)winsockError);
  }
  sharedState.winsockStarted = 1;

  HANDLE mailslot =
      CreateMailslotA(commandMailslotName, COMMAND_MESSAGE_LIMIT, MAILSLOT_WAIT_FOREVER, NULL);
  WriteWord(sharedState.commandMailslot, mailslot);
  if (mailslot == INVALID_HANDLE_VALUE) {
    DWORD mailslotError = GetLastError();
    AppendText(eventText, sizeof eventText, mailslotFailure);
    return StartFailed(eventText, mailslotError);
  }

  sharedState.configMutex = CreateMutexA(NULL, FALSE, NULL);
  LoadParameters();

  size_t reserve = strlen(startedSentence);
  EndLine(line, snprintf(line, sizeof line, "  - %s\r\n", sharedState.winsockInfo.szDescription));
  AppendLine(eventText, line, reserve);
  EndLine(line, snprintf(line, sizeof line, "  - Winsock Status: %s\r\n",
                         sharedState.winsockInfo.szSystemStatus));
  AppendLine(eventText, line, reserve);
  snprintf(line, sizeof line, "  - Max Sockets: %u  MaxUdpDg: %u\r\n",
           (unsigned)sharedState.winsockInfo.iMaxSockets,
           (unsigned)sharedState.winsockInfo.iMaxUdpDg);
  AppendLine(eventText, line, reserve);
  AppendText(eventText, sizeof eventText, startedSentence);

  WriteServiceEvent(EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION, eventText);
  return TRUE;
}
