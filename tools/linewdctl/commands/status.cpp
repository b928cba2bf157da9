// linewdctl status [--json]: is the service running, since when, with which
// parameters as it reads them, and which hosts are down now, in one view,
// as systemctl status and monit summary give it.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/sc.h"
#include "config/parameters.h"
#include "config/product.h"
#include "core/errors.h"
#include "core/escapes.h"
#include "core/parameter_store.h"
#include "core/status_view.h"
#include "core/time_text.h"
#include "eventlog/event_sink.h"
#include "monitor/duration.h"
#include "platform/event_log_reading.h"
#include "platform/machine_root_name.h"

namespace {

const char kStatusUsage[] =
    "  linewdctl status [--json]         the service's state, process and start; whether\n"
    "                                    the alarm sounds (by the hosts' states); each\n"
    "                                    parameter as stored and as the service reads it,\n"
    "                                    with a warning where those differ from what was\n"
    "                                    meant; each host as the event log tells it since\n"
    "                                    the last start (down, up, or no report yet). A\n"
    "                                    REFRESH is not in the log: an outage open at a\n"
    "                                    reload reads as down until the host's next event\n";

struct ServiceView {
  bool installed = false;
  DWORD code = 0;  // SERVICE_RUNNING, ...
  const char* state = "not installed";
  unsigned long process = 0;
};

const char* StateWord(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "start pending";
    case SERVICE_STOP_PENDING: return "stop pending";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continue pending";
    case SERVICE_PAUSE_PENDING: return "pause pending";
    case SERVICE_PAUSED: return "paused";
    default: return "unknown";
  }
}

// The service's state from the service manager; false (with the error
// reported) when the manager cannot be asked. A service that is not
// installed is a state, not a failure.
bool QueryService(ServiceView* view) {
  DWORD state = 0;
  if (!ctl::QueryServiceState(&state)) return false;
  if (state == 0) return true;
  view->installed = true;
  view->code = state;
  view->state = StateWord(state);
  if (state != SERVICE_STOPPED) view->process = ctl::ServicePid(serviceName);
  return true;
}

std::string Since(int64_t seconds) {
  char length[DURATION_TEXT_SIZE];
  FormatOutageDuration(static_cast<time_t>(seconds), length);
  return length;
}

const char* StateName(ctl::HostState state) {
  switch (state) {
    case ctl::kDown: return "down";
    case ctl::kRestored: return "restored";
    case ctl::kFirstSuccess: return "first success";
    default: return "no report";
  }
}

struct View {
  ServiceView service;
  std::string root;
  int64_t startRecord = 0;
  int64_t startTime = 0;
  std::vector<ctl::ParameterView> parameters;
  std::vector<ctl::HostView> hosts;
  ctl::AlarmView alarm;
};

void PrintPlain(const View& v) {
  printf("%s: %s", serviceName, v.service.state);
  if (v.service.process != 0) printf(", process %lu", v.service.process);
  printf("\n");
  if (v.startRecord != 0) {
    printf("Last start: %s (%s ago)\n", ctl::LocalTime(v.startTime).c_str(), Since(v.startTime).c_str());
  } else {
    printf("Last start: none in the event log\n");
  }
  printf("Alarm: %s\n", v.alarm.text.c_str());
  printf("Machine root: %s\n", ctl::EscapeOneLine(v.root).c_str());
  printf("\nParameters of HKEY_LOCAL_MACHINE\\%s, as stored and as the service reads them:\n",
         parameterKey);
  for (const ctl::ParameterView& p : v.parameters) {
    printf("  %-15s %-36s %s\n", p.name.c_str(), p.stored.c_str(), p.reads.c_str());
    for (const std::string& w : p.warnings) printf("      warning: %s\n", w.c_str());
  }
  if (v.startRecord != 0) {
    printf("\nHosts, as the event log tells them since the last start:\n");
  } else {
    printf("\nHosts, as the event log tells them:\n");
  }
  if (v.hosts.empty()) printf("  none\n");
  size_t width = 0;
  for (const ctl::HostView& h : v.hosts) width = std::max(width, ctl::EscapeOneLine(h.name).size());
  for (const ctl::HostView& h : v.hosts) {
    std::string name = ctl::EscapeOneLine(h.name);
    printf("  %-*s  ", static_cast<int>(width), name.c_str());
    switch (h.state) {
      case ctl::kDown:
        printf("down since %s, for %s\n", ctl::LocalTime(h.time).c_str(), h.length.c_str());
        printf("  %-*s    %s\n", static_cast<int>(width), "",
               ctl::EscapeOneLine(h.sentence).c_str());
        break;
      case ctl::kRestored:
        printf("up: restored at %s after %s\n", ctl::LocalTime(h.time).c_str(),
               ctl::EscapeOneLine(h.length).c_str());
        break;
      case ctl::kFirstSuccess:
        printf("up: first success at %s\n", ctl::LocalTime(h.time).c_str());
        break;
      default:
        printf("no report yet\n");
    }
  }
}

std::string JsonTime(int64_t seconds, bool known) {
  return known ? ctl::JsonString(ctl::IsoUtcTime(seconds)) : "null";
}

void PrintJson(const View& v) {
  std::string out = "{\"service\":{\"name\":" + ctl::JsonString(serviceName);
  out += ",\"state\":" + ctl::JsonString(v.service.state);
  out += ",\"process\":" + (v.service.process != 0 ? std::to_string(v.service.process) : "null");
  out += ",\"started\":" + JsonTime(v.startTime, v.startRecord != 0);
  out += ",\"started_seconds\":" + (v.startRecord != 0 ? std::to_string(v.startTime) : "null");
  out += "},\"machine_root\":" + ctl::JsonString(v.root);
  out += std::string(",\"alarm\":{\"sounding\":") +
         (v.alarm.sounding == ctl::AlarmView::kUnknown ? "null"
          : v.alarm.sounding == ctl::AlarmView::kSounding ? "true" : "false") +
         ",\"text\":" + ctl::JsonString(v.alarm.text) + "}";
  out += ",\"parameters\":[";
  for (size_t i = 0; i < v.parameters.size(); ++i) {
    const ctl::ParameterView& p = v.parameters[i];
    if (i > 0) out += ",";
    out += "{\"name\":" + ctl::JsonString(p.name) + ",\"set\":" + (p.set ? "true" : "false") +
           ",\"stored\":" + ctl::JsonString(p.stored) + ",\"reads\":" + ctl::JsonString(p.reads) +
           ",\"value\":" + std::to_string(p.value) + ",\"warnings\":[";
    for (size_t k = 0; k < p.warnings.size(); ++k) {
      if (k > 0) out += ",";
      out += ctl::JsonString(p.warnings[k]);
    }
    out += "]}";
  }
  out += "],\"hosts\":[";
  for (size_t i = 0; i < v.hosts.size(); ++i) {
    const ctl::HostView& h = v.hosts[i];
    bool known = h.state != ctl::kNoReport;
    if (i > 0) out += ",";
    out += "{\"name\":" + ctl::JsonString(h.name) + ",\"state\":" + ctl::JsonString(StateName(h.state)) +
           ",\"time\":" + JsonTime(h.time, known) +
           ",\"seconds\":" + (known ? std::to_string(h.time) : "null") +
           ",\"length\":" + (h.length.empty() ? "null" : ctl::JsonString(h.length)) +
           ",\"text\":" + (known ? ctl::JsonString(h.sentence) : "null") + "}";
  }
  out += "]}";
  printf("%s\n", out.c_str());
}

// The service's last start event: its record and time, or 0 where the log
// has none. Its candidates, the information events whose text begins with
// the product's line, come newest first through the log's index of event
// heads; the first that reads as a start is the last.
DWORD FindLastStart(lw::eventlog::EventReader* reader, int64_t* record, int64_t* time) {
  *record = 0;
  const int64_t kCandidates = 16;
  std::vector<lw::eventlog::EventRecord> page;
  for (int64_t before = lw::eventlog::kEndOfLog;;) {
    page.clear();
    DWORD error = reader->ReadHeadedBefore(before, MSG_INFORMATION, productLine, &page, kCandidates);
    if (error != ERROR_SUCCESS) return error;
    for (const lw::eventlog::EventRecord& e : page) {
      before = e.record;
      if (lw::report::Classify(e.log, e.source, e.eventId, e.strings).kind ==
          lw::report::Kind::kStart) {
        *record = e.record;
        *time = e.timeGenerated;
        return ERROR_SUCCESS;
      }
    }
    if (static_cast<int64_t>(page.size()) < kCandidates) return ERROR_SUCCESS;
  }
}

// Whether the service logged an outage after the record `startRecord`: the
// candidates, error events whose text begins as a probe sentence does,
// come newest first through the log's index of event heads.
DWORD OutageSince(lw::eventlog::EventReader* reader, int64_t startRecord, bool* outage) {
  *outage = false;
  const int64_t kCandidates = 16;
  std::vector<lw::eventlog::EventRecord> page;
  for (const char* head : lw::report::kProbeSentenceHeads) {
    for (int64_t before = lw::eventlog::kEndOfLog; before > startRecord + 1;) {
      page.clear();
      DWORD error = reader->ReadHeadedBefore(before, MSG_ERROR, head, &page, kCandidates);
      if (error != ERROR_SUCCESS) return error;
      for (const lw::eventlog::EventRecord& e : page) {
        before = e.record;
        if (e.record <= startRecord) break;
        if (lw::report::Classify(e.log, e.source, e.eventId, e.strings).kind ==
            lw::report::Kind::kOutage) {
          *outage = true;
          return ERROR_SUCCESS;
        }
      }
      if (static_cast<int64_t>(page.size()) < kCandidates) break;
    }
  }
  return ERROR_SUCCESS;
}

// Each host's state since the start event `startRecord`: the service's
// events read back from the log's end, in pages that grow, until every
// host has its state or the start is reached. A long log since the start
// costs only what lies after each host's last event.
DWORD ReadHostStates(lw::eventlog::EventReader* reader, const std::vector<std::string>& hosts,
                     int64_t startRecord, std::vector<ctl::HostView>* views) {
  ctl::HostStates states(hosts);
  bool more = !hosts.empty();
  std::vector<lw::eventlog::EventRecord> page;
  int64_t limit = 256;
  for (int64_t before = lw::eventlog::kEndOfLog; more; limit = std::min<int64_t>(limit * 2, 8192)) {
    page.clear();
    DWORD error = reader->ReadBefore(before, serviceName, &page, limit);
    if (error != ERROR_SUCCESS) return error;
    more = static_cast<int64_t>(page.size()) == limit;
    for (const lw::eventlog::EventRecord& e : page) {
      before = e.record;
      if (e.record <= startRecord ||
          !states.TakeOlder(e, lw::report::Classify(e.log, e.source, e.eventId, e.strings))) {
        more = false;
        break;
      }
    }
  }
  *views = states.Views();
  return ERROR_SUCCESS;
}

int Status(int argc, char** argv) {
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--json") == 0) {
      json = true;
    } else {
      return ctl::ReportUsage(ctl::UnknownWord("status", argv[i]), kStatusUsage);
    }
  }
  View v;
  // Only the name: status reads, and a read never makes the root.
  DWORD named = lw::MachineRootName(&v.root);
  if (named != ERROR_SUCCESS) return ctl::ReportError(named);
  if (!QueryService(&v.service)) return ctl::kExitFailure;
  ctl::StoredValue values[6];
  if (!ctl::ReadParameters(values)) return ctl::kExitFailure;
  std::vector<std::string> hosts;
  v.parameters = ctl::ViewParameters(values, &hosts);
  lw::eventlog::EventReader reader;
  DWORD error = FindLastStart(&reader, &v.startRecord, &v.startTime);
  if (error != ERROR_SUCCESS) return ctl::ReportError(error);
  error = ReadHostStates(&reader, hosts, v.startRecord, &v.hosts);
  if (error != ERROR_SUCCESS) return ctl::ReportError(error);
  bool outage = false;
  error = OutageSince(&reader, v.startRecord, &outage);
  if (error != ERROR_SUCCESS) return ctl::ReportError(error);
  // The switches as the service reads them: Alarm, then ManualReset.
  v.alarm = ctl::ViewAlarm(v.service.code, v.parameters[1].value != 0, v.parameters[2].value != 0,
                           v.hosts, outage);
  if (json) {
    PrintJson(v);
  } else {
    PrintPlain(v);
  }
  return 0;
}

}  // namespace

namespace ctl {
const Command kStatusCommand = {"status", kStatusUsage, Status};
}  // namespace ctl
