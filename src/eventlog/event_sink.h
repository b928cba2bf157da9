// How every report of the running service reaches the event log.
#ifndef LINEWARDEN_EVENTLOG_EVENT_SINK_H
#define LINEWARDEN_EVENTLOG_EVENT_SINK_H

#include "platform/win32.h"

// The two event ids, each always written with the same type.
#define MSG_INFORMATION ((DWORD)0x000203E8L)  // EVENTLOG_INFORMATION_TYPE
#define MSG_ERROR ((DWORD)0xC00203EAL)        // EVENTLOG_ERROR_TYPE

// One event with one insertion string under the source "Linewarden". No
// result: a report that fails is lost without a word.
void WriteServiceEvent(WORD type, DWORD eventId, const char* text);

#endif  // LINEWARDEN_EVENTLOG_EVENT_SINK_H
