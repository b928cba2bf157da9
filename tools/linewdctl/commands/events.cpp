// linewdctl events: the event log, one block per event, oldest first, in
// place of the Event Viewer, with the filters an administrator knows from
// journalctl. --follow shows the last 10 and then the events that come in
// until it is interrupted; it sleeps until the log changes rather than
// polling it. --exec runs a program for each new event instead (alerts).
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "core/alert.h"
#include "core/alert_facts.h"
#include "core/availability.h"
#include "core/errors.h"
#include "core/escapes.h"
#include "core/event_text.h"
#include "core/time_spec.h"
#include "core/time_text.h"
#include "platform/event_log_reading.h"

namespace {

const char kEventsUsage[] =
    "  linewdctl events [-n N] [--since TIME] [--until TIME] [--type TYPE] [--source NAME]\n"
    "                   [--log NAME] [--service NAME] [--json] [--follow]\n"
    "                                    print the event log, oldest first: the last N events,\n"
    "                                    those since or until TIME (YYYY-MM-DD[ HH:MM[:SS]],\n"
    "                                    today, yesterday, -30m, -2h, -7d), of one TYPE (error,\n"
    "                                    warning, information), source or log, or a service's\n"
    "                                    own and its unexpected ends (7034, 7031); --json prints\n"
    "                                    one object a line; --follow prints the last 10 and then\n"
    "                                    new events until interrupted\n"
    "  linewdctl events --follow [FILTERS] [--exec-timeout SECONDS] [--cursor FILE]\n"
    "                   --exec PROGRAM [ARG...]\n"
    "                                    run PROGRAM, without a shell, once for each new event,\n"
    "                                    the event in its environment (LW_RECORD, LW_TIME,\n"
    "                                    LW_TYPE, LW_EVENT_ID, LW_SOURCE, LW_LOG, LW_TEXT,\n"
    "                                    LW_HOST, LW_STATE, LW_DOWN_SECONDS, LW_REPLAY, LW_JSON);\n"
    "                                    one that runs longer than SECONDS (30) is killed, and\n"
    "                                    it ends with the follower; FILE keeps the last record\n"
    "                                    handled across restarts, FILE.lock one follower at a\n"
    "                                    time; at the first start each host down now is alerted\n"
    "                                    once, with LW_REPLAY=1\n";

// How many events --follow shows before it follows, as journalctl -f does.
const size_t kFollowBacklog = 10;
const int kDefaultExecTimeout = 30;

struct Options {
  ctl::EventFilter filter;
  bool hasCount = false;
  size_t count = 0;
  bool json = false;
  bool follow = false;
  std::vector<std::string> exec;  // the program and its arguments
  int execTimeout = kDefaultExecTimeout;
  std::string cursor;
};

int Usage(const std::string& problem) { return ctl::ReportUsage("events: " + problem, kEventsUsage); }

// A whole decimal number from low to high.
bool ParseCount(const char* text, long long low, long long high, long long* value) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

// Reads the words into *o; the text of a usage problem otherwise.
std::string ParseOptions(int argc, char** argv, Options* o) {
  time_t now = time(nullptr);
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    bool hasValue = i + 1 < argc;
    if (word == "--follow") {
      o->follow = true;
    } else if (word == "--json") {
      o->json = true;
    } else if (word == "--exec") {
      if (!hasValue) return "--exec needs a PROGRAM";
      for (++i; i < argc; ++i) o->exec.push_back(argv[i]);
    } else if (!hasValue) {
      bool valued = word == "-n" || word == "--since" || word == "--until" || word == "--type" ||
                    word == "--source" || word == "--log" || word == "--service" ||
                    word == "--exec-timeout" ||
                    word == "--cursor";
      return valued ? word + " needs a value" : "unknown word '" + word + "'";
    } else if (word == "-n") {
      long long n = 0;
      if (!ParseCount(argv[++i], 0, 1000000000, &n)) return "-n takes a number of events";
      o->hasCount = true;
      o->count = static_cast<size_t>(n);
    } else if (word == "--since" || word == "--until") {
      long long seconds = 0;
      std::string error;
      if (!ctl::ParseTimeSpec(argv[++i], now, &seconds, &error)) {
        return word + " '" + argv[i] + "': " + error;
      }
      if (word == "--since") {
        o->filter.hasSince = true;
        o->filter.since = seconds;
      } else {
        o->filter.hasUntil = true;
        o->filter.until = seconds;
      }
    } else if (word == "--type") {
      if (!ctl::ParseTypeClass(argv[++i], &o->filter.typeClass)) {
        return std::string("--type takes error, warning or information, not '") + argv[i] + "'";
      }
    } else if (word == "--source" && argv[i + 1][0] != '\0') {
      o->filter.source = argv[++i];
    } else if (word == "--log" && argv[i + 1][0] != '\0') {
      o->filter.log = argv[++i];
    } else if (word == "--service" && argv[i + 1][0] != '\0') {
      o->filter.service = argv[++i];
    } else if (word == "--exec-timeout") {
      long long seconds = 0;
      if (!ParseCount(argv[++i], 1, 86400, &seconds)) {
        return "--exec-timeout takes a number of seconds from 1 to 86400";
      }
      o->execTimeout = static_cast<int>(seconds);
    } else if (word == "--cursor" && argv[i + 1][0] != '\0') {
      o->cursor = argv[++i];
    } else {
      return "unknown word '" + word + "'";
    }
  }
  bool execOptions = !o->cursor.empty() || o->execTimeout != kDefaultExecTimeout;
  if (o->exec.empty() && execOptions) return "--exec-timeout and --cursor go with --exec";
  if (!o->exec.empty() && !o->follow) return "--exec goes with --follow";
  if (!o->exec.empty() && (o->json || o->hasCount)) return "--exec takes neither -n nor --json";
  return std::string();
}

void PrintMessage(const std::string& message) {
  printf("Message:\n");
  size_t start = 0;
  for (;;) {
    size_t end = message.find('\n', start);
    std::string line = message.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.empty()) {
      printf("\n");
    } else {
      printf("  %s\n", ctl::EscapeControls(line).c_str());
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

void PrintEvent(const lw::eventlog::EventRecord& e, bool json) {
  if (json) {
    printf("%s\n", ctl::EventJson(e).c_str());
    return;
  }
  printf("Record:    %lld\n", static_cast<long long>(e.record));
  printf("Time:      %s\n", ctl::LocalTime(e.timeGenerated).c_str());
  const char* type = ctl::EventTypeName(e.type);
  if (type != nullptr) {
    printf("Type:      %s\n", type);
  } else {
    printf("Type:      %u\n", static_cast<unsigned>(e.type));
  }
  printf("Source:    %s\n", ctl::EscapeOneLine(e.source).c_str());
  printf("Log:       %s\n", ctl::EscapeOneLine(e.log).c_str());
  printf("Event ID:  %u\n", ctl::EventViewerId(e.eventId));
  PrintMessage(ctl::EventMessage(e));
  printf("\n");
}

// How many records a read takes at a time: a long log is streamed, never
// held whole (88,000 events would take some 35 MB).
constexpr int64_t kPageSize = 512;

// Hands each event after *last that passes the filter to `each`, in order,
// a page at a time; *last moves to the last record read, whether it passed
// the filter or not.
template <typename Each>
DWORD ForEachNew(lw::eventlog::EventReader* reader, const Options& o, int64_t* last, Each each) {
  for (;;) {
    std::vector<lw::eventlog::EventRecord> page;
    DWORD error = reader->Read(*last, std::string(), &page, kPageSize);
    if (error != ERROR_SUCCESS) return error;
    for (auto& e : page) {
      *last = e.record;
      if (ctl::EventMatches(o.filter, e)) each(e);
    }
    if (static_cast<int64_t>(page.size()) < kPageSize) return ERROR_SUCCESS;
  }
}

// The events after *last, in order, collected.
DWORD ReadNew(lw::eventlog::EventReader* reader, const Options& o, int64_t* last,
              std::vector<lw::eventlog::EventRecord>* out) {
  return ForEachNew(reader, o, last,
                    [out](lw::eventlog::EventRecord& e) { out->push_back(std::move(e)); });
}

// The first record that --since can show: every one before it was
// generated earlier. 0 without --since; kEndOfLog when none can be shown.
DWORD FirstShown(lw::eventlog::EventReader* reader, const Options& o, int64_t* first) {
  *first = 0;
  if (!o.filter.hasSince) return ERROR_SUCCESS;
  DWORD error = reader->FirstRecordSince(o.filter.since, first);
  if (error == ERROR_SUCCESS && *first == 0) *first = lw::eventlog::kEndOfLog;
  return error;
}

// The last `count` events that pass the filter, in order, read from the
// log's end back, so that what a read costs is what it shows and what it
// passes over. *last becomes the log's last record (0 for an empty log).
DWORD ReadLast(lw::eventlog::EventReader* reader, const Options& o, size_t count, int64_t* last,
               std::vector<lw::eventlog::EventRecord>* out) {
  int64_t first = 0;
  DWORD error = FirstShown(reader, o, &first);
  if (error != ERROR_SUCCESS) return error;
  *last = 0;
  // A page just larger than the count, then larger ones while the filter
  // passes over what they hold.
  int64_t limit = std::min<int64_t>(kPageSize, static_cast<int64_t>(count) + 1);
  std::vector<lw::eventlog::EventRecord> page;
  for (int64_t before = lw::eventlog::kEndOfLog;; limit = std::min(kPageSize, limit * 2)) {
    page.clear();
    error = reader->ReadBefore(before, std::string(), &page, limit);
    if (error != ERROR_SUCCESS) return error;
    for (auto& e : page) {
      if (*last == 0) *last = e.record;
      before = e.record;
      if (e.record < first || out->size() == count) break;
      if (ctl::EventMatches(o.filter, e)) out->push_back(std::move(e));
    }
    if (static_cast<int64_t>(page.size()) < limit || before < first || out->size() == count) break;
  }
  std::reverse(out->begin(), out->end());
  return ERROR_SUCCESS;
}

// Prints the log as it is now: all that match, as they are read from the
// first that --since can show on, or the last `count` of them. *last
// becomes the last record read.
DWORD PrintBacklog(lw::eventlog::EventReader* reader, const Options& o, bool limited, size_t count,
                   int64_t* last) {
  if (limited) {
    std::vector<lw::eventlog::EventRecord> tail;
    DWORD error = ReadLast(reader, o, count, last, &tail);
    if (error != ERROR_SUCCESS) return error;
    for (const auto& e : tail) PrintEvent(e, o.json);
    fflush(stdout);
    return ERROR_SUCCESS;
  }
  int64_t first = 0;
  DWORD error = FirstShown(reader, o, &first);
  if (error != ERROR_SUCCESS || first == lw::eventlog::kEndOfLog) return error;
  *last = first > 0 ? first - 1 : 0;
  error = ForEachNew(reader, o, last, [&](lw::eventlog::EventRecord& e) { PrintEvent(e, o.json); });
  fflush(stdout);
  return error;
}

int Follow(const Options& o) {
  lw::eventlog::EventReader reader;
  lw::eventlog::ChangeWatch watch;
  // The watch is set up before the first read, so that an event written
  // between that read and the first wait still wakes it.
  DWORD error = watch.Open();
  if (error != ERROR_SUCCESS) return ctl::ReportError(error);
  int64_t last = 0;
  error = PrintBacklog(&reader, o, true, o.hasCount ? o.count : kFollowBacklog, &last);
  if (error != ERROR_SUCCESS) return ctl::ReportError(error);
  for (;;) {
    if (!watch.Wait(-1)) return ctl::ReportError(ERROR_GEN_FAILURE);
    std::vector<lw::eventlog::EventRecord> records;
    error = ReadNew(&reader, o, &last, &records);
    if (error != ERROR_SUCCESS) return ctl::ReportError(error);
    for (const auto& e : records) PrintEvent(e, o.json);
    fflush(stdout);
  }
}

// The record to start after: the cursor's, or the end of the log as it is
// now when there is no cursor yet. A cursor past the end of the log (a log
// made anew) starts at its beginning, so that no event goes without an
// alert.
//
// Without a cursor the follower has never run here, and the changes it
// would have alerted are behind it: a host that is down now would go
// unmentioned until its next change. *openOutages gets, in record order,
// the outage event of each host that the log tells is down at its end (as
// the report and the metrics read it: a start or a stop of the service
// ends every outage) and that the filter passes.
bool StartingRecord(lw::eventlog::EventReader* reader, const Options& o, int64_t* start,
                    std::vector<lw::eventlog::EventRecord>* openOutages) {
  bool exists = false;
  int64_t record = 0;
  std::string problem;
  if (!o.cursor.empty() && !ctl::ReadCursor(o.cursor, &exists, &record, &problem)) {
    ctl::ReportProblem(problem);
    return false;
  }
  int64_t end = 0;
  Options all;
  lw::report::Timeline timeline = lw::report::Timeline::WholeLog();
  std::map<std::string, lw::eventlog::EventRecord> lastOutage;
  DWORD error = ForEachNew(reader, all, &end, [&](lw::eventlog::EventRecord& e) {
    if (exists) return;
    lw::report::Observation seen = lw::report::Classify(e.log, e.source, e.eventId, e.strings);
    timeline.Add(e.timeGenerated, seen);
    if (seen.kind == lw::report::Kind::kOutage) lastOutage[seen.host] = std::move(e);
  });
  if (error != ERROR_SUCCESS) {
    ctl::ReportError(error);
    return false;
  }
  if (!exists) {
    *start = end;
    for (const auto& host : timeline.Now()) {
      auto outage = lastOutage.find(host.first);
      if (host.second.state == lw::report::State::kDown && outage != lastOutage.end() &&
          ctl::EventMatches(o.filter, outage->second)) {
        openOutages->push_back(outage->second);
      }
    }
    std::sort(openOutages->begin(), openOutages->end(),
              [](const lw::eventlog::EventRecord& a, const lw::eventlog::EventRecord& b) {
                return a.record < b.record;
              });
  } else if (record > end) {
    ctl::ReportProblem("the cursor's record " + std::to_string(record) +
                       " is past the end of the log (" + std::to_string(end) +
                       "); the log was made anew, so every event in it is handled");
    *start = 0;
  } else {
    *start = record;
  }
  return true;
}

// Runs the program for one event and, unless `recorded` is null (a replay,
// which lies before the cursor's start), records it as handled in the
// cursor; false (the problem reported) when the cursor cannot be written.
bool Handle(const Options& o, const lw::eventlog::EventRecord& e, const ctl::AlertFacts& facts,
            int64_t* recorded) {
  ctl::RunAlert(o.exec, e, facts, o.execTimeout);
  std::string problem;
  bool ok = true;
  if (recorded != nullptr && !o.cursor.empty()) {
    ok = ctl::WriteCursor(o.cursor, e.record, &problem);
    if (ok) *recorded = e.record;
  }
  ctl::ReleaseHeldSignals();
  if (!ok) ctl::ReportProblem(problem);
  return ok;
}

int Alert(const Options& o) {
  ctl::SetErrorContext("events --exec");
  std::string problem;
  if (!o.cursor.empty() && !ctl::LockCursor(o.cursor, &problem)) {
    return ctl::ReportProblem(problem);
  }
  lw::eventlog::EventReader reader;
  lw::eventlog::ChangeWatch watch;
  DWORD error = watch.Open();
  if (error != ERROR_SUCCESS) return ctl::ReportError(error);
  int64_t last = 0;
  std::vector<lw::eventlog::EventRecord> openOutages;
  if (!StartingRecord(&reader, o, &last, &openOutages)) return ctl::kExitFailure;
  // Replays lie before the cursor's start and move it nowhere; the cursor
  // is written only after them, so that a follower ended among them replays
  // them all again at its next start.
  for (const auto& e : openOutages) {
    ctl::AlertFacts facts = ctl::FactsOf(e);
    facts.replay = true;
    Handle(o, e, facts, nullptr);
  }
  // The cursor is written at once, also with no event to handle yet, so that
  // events that come while the follower is down later are not taken for
  // old ones at its next start.
  int64_t recorded = -1;
  for (;;) {
    std::vector<lw::eventlog::EventRecord> records;
    int64_t readTo = last;
    error = ReadNew(&reader, o, &readTo, &records);
    if (error != ERROR_SUCCESS) return ctl::ReportError(error);
    for (const auto& e : records) {
      if (!Handle(o, e, ctl::FactsOf(e), &recorded)) return ctl::kExitFailure;
      last = e.record;
    }
    // Events that the filter passed over move the cursor on too, so that a
    // restart does not read them again.
    last = readTo;
    if (!o.cursor.empty() && recorded != last) {
      if (!ctl::WriteCursor(o.cursor, last, &problem)) return ctl::ReportProblem(problem);
      recorded = last;
    }
    if (!watch.Wait(-1)) return ctl::ReportError(ERROR_GEN_FAILURE);
  }
}

// The usage problem of a --log that names none of the machine's logs, which
// would show nothing as if the log were empty; the empty text for one that
// names a log. A log is named in any case, as the filter compares it. The
// two that every machine has are taken also where the registry cannot be
// read, which keeps them from the log; another name is then the
// registry's error.
DWORD LogProblem(const std::string& log, std::string* problem) {
  problem->clear();
  if (log.empty()) return ERROR_SUCCESS;
  std::vector<std::string> logs;
  DWORD error = lw::eventlog::MachineLogs(&logs);
  std::string names;
  for (size_t i = 0; i < logs.size(); ++i) {
    if (strcasecmp(logs[i].c_str(), log.c_str()) == 0) return ERROR_SUCCESS;
    names += (i == 0 ? "" : i + 1 == logs.size() ? " or " : ", ") + ctl::EscapeOneLine(logs[i]);
  }
  if (error != ERROR_SUCCESS) return error;
  *problem = "--log takes " + names + ", not '" + log + "'";
  return ERROR_SUCCESS;
}

int Events(int argc, char** argv) {
  Options o;
  std::string problem = ParseOptions(argc, argv, &o);
  if (!problem.empty()) return Usage(problem);
  DWORD known = LogProblem(o.filter.log, &problem);
  if (known != ERROR_SUCCESS) return ctl::ReportError(known);
  if (!problem.empty()) return Usage(problem);
  if (!o.exec.empty()) return Alert(o);
  if (o.follow) return Follow(o);
  lw::eventlog::EventReader reader;
  int64_t last = 0;
  DWORD error = PrintBacklog(&reader, o, o.hasCount, o.count, &last);
  return error == ERROR_SUCCESS ? 0 : ctl::ReportError(error);
}

}  // namespace

namespace ctl {
const Command kEventsCommand = {"events", kEventsUsage, Events};
}  // namespace ctl
