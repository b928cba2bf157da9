// The event log sink: every report of the running service becomes one event
// in the Application log under the source "Linewarden", its whole text in
// the one insertion string.
#include "eventlog/event_sink.h"

#include "config/product.h"

// The source is registered afresh for every event and never kept, so a
// report needs no state and no lock, and may run on any thread, also while
// the caller holds configMutex. Nothing is looked at: a report that cannot
// be written is lost without a word, and one whose source cannot be
// registered is dropped.
void WriteServiceEvent(WORD type, DWORD eventId, const char* text) {
  HANDLE source = RegisterEventSourceA(NULL, serviceName);
  if (source == NULL) return;
  LPCSTR strings[1] = {text};
  ReportEventA(source, type, 0, eventId, NULL, 1, 0, strings, NULL);
  DeregisterEventSource(source);
}
