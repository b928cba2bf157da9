// linewdctl events [--follow] [--source NAME]: the event log, one block per
// event, oldest first, in place of the Event Viewer. With --follow it goes
// on printing the events that come in until it is interrupted; it sleeps
// until the log changes rather than polling it.
#include <strings.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/product.h"
#include "ctl.h"
#include "eventlog/event_sink.h"
#include "platform/posix/eventlog/eventlog_store.h"

namespace {

const char kEventsUsage[] =
    "  linewdctl events [--follow] [--source NAME]\n"
    "                                    print the event log, oldest first; --follow goes on\n"
    "                                    printing new events until interrupted; --source\n"
    "                                    keeps the events of one source\n";

const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "Success";
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
    case EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
    default: return nullptr;
  }
}

// The names of the service's own event ids; other sources' ids have none
// that this tool knows.
const char* EventIdName(const lw::eventlog::EventRecord& e) {
  if (strcasecmp(e.source.c_str(), serviceName) != 0) return nullptr;
  if (e.eventId == MSG_INFORMATION) return "MSG_INFORMATION";
  if (e.eventId == MSG_ERROR) return "MSG_ERROR";
  return nullptr;
}

// The message lines, indented under "Message:". The service's texts end
// their lines with a carriage return and a line feed; a terminal gets the
// line feed alone. Several insertion strings stand on lines of their own.
void PrintMessage(const std::vector<std::string>& strings) {
  printf("Message:\n");
  std::string line;
  auto flush = [&line] {
    if (line.empty()) {
      printf("\n");
    } else {
      printf("  %s\n", line.c_str());
    }
    line.clear();
  };
  for (const std::string& s : strings) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      if (s[i] == '\n') {
        flush();
      } else {
        line += s[i];
      }
    }
    flush();
  }
}

void PrintEvent(const lw::eventlog::EventRecord& e) {
  char when[64] = "";
  time_t t = static_cast<time_t>(e.timeGenerated);
  struct tm local;
  if (localtime_r(&t, &local) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  printf("Record:    %lld\n", static_cast<long long>(e.record));
  printf("Time:      %s\n", when);
  const char* type = TypeName(e.type);
  if (type != nullptr) {
    printf("Type:      %s\n", type);
  } else {
    printf("Type:      %u\n", static_cast<unsigned>(e.type));
  }
  printf("Source:    %s\n", e.source.c_str());
  const char* name = EventIdName(e);
  if (name != nullptr) {
    printf("Event ID:  0x%08X (%s)\n", static_cast<unsigned>(e.eventId), name);
  } else {
    printf("Event ID:  0x%08X\n", static_cast<unsigned>(e.eventId));
  }
  PrintMessage(e.strings);
  printf("\n");
}

// Prints the events after *last and moves *last on. Returns ERROR_SUCCESS or
// the error of the read.
DWORD PrintNew(lw::eventlog::EventReader* reader, const std::string& source, int64_t* last) {
  std::vector<lw::eventlog::EventRecord> records;
  DWORD error = reader->Read(*last, source, &records);
  if (error != ERROR_SUCCESS) return error;
  for (const auto& e : records) {
    PrintEvent(e);
    *last = e.record;
  }
  fflush(stdout);
  return ERROR_SUCCESS;
}

int Events(int argc, char** argv) {
  bool follow = false;
  std::string source;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--follow") == 0) {
      follow = true;
    } else if (strcmp(argv[i], "--source") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
      source = argv[++i];
    } else {
      fprintf(stderr, "Usage:\n%s", kEventsUsage);
      return ERROR_INVALID_PARAMETER;
    }
  }
  int64_t last = 0;
  lw::eventlog::EventReader reader;
  lw::eventlog::ChangeWatch watch;
  // The watch is set up before the first read, so that an event written
  // between that read and the first wait still wakes it.
  if (follow) {
    DWORD error = watch.Open();
    if (error != ERROR_SUCCESS) return ctl::ReportError(error);
  }
  for (;;) {
    DWORD error = PrintNew(&reader, source, &last);
    if (error != ERROR_SUCCESS) return ctl::ReportError(error);
    if (!follow) return 0;
    if (!watch.Wait(-1)) return ctl::ReportError(ERROR_GEN_FAILURE);
  }
}

}  // namespace

LW_CTL_COMMAND("events", kEventsUsage, Events);
