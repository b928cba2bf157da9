// What `linewdctl status` says; see status_view.h.
#include "core/status_view.h"

#include <cstring>

#include "config/parameters.h"
#include "core/availability.h"
#include "core/escapes.h"
#include "core/host_list.h"
#include "core/registry_text.h"
#include "monitor/duration.h"
#include "monitor/sweep.h"

namespace ctl {

// The position is the parameter's index throughout: ViewParameters expects its six stored values
// in this order, and the view functions take their name from here.
const char* const kParameterNames[6] = {"Hosts",          "Alarm",        "ManualReset",
                                        "LogSuccessMsgs", "RefreshDelay", "ICMPTimeOut"};

namespace {

// The defaults, as the service's LoadParameters passes them.
const int kSwitchDefaults[3] = {1, 0, 1};  // Alarm, ManualReset, LogSuccessMsgs

std::string Plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The cut comes before the escaping, so that it cannot split an escape in two. A text of exactly
// 60 bytes is shown whole; from 61 on, three dots follow the first 60.
std::string Quoted(const std::string& text) {
  // Long values are shown by their start; the warning gives their length.
  const size_t kShown = 60;
  std::string shown = text.size() > kShown ? text.substr(0, kShown) + "..." : text;
  return "\"" + EscapeOneLine(shown) + "\"";
}

// The text of a string value up to its first NUL, as the reader ends it.
std::string StringOf(const StoredValue& v) {
  const char* bytes = reinterpret_cast<const char*>(v.data.data());
  // The search is bounded by the size, because registry data need not end with a NUL; without one
  // the whole data is the text.
  const void* nul = memchr(bytes, '\0', v.data.size());
  return std::string(bytes, nul != nullptr ? static_cast<const char*>(nul) - bytes : v.data.size());
}

// Describes the value as it lies in the registry, whether or not the service can use it; what it
// is read as goes into ParameterView separately.
std::string StoredText(const StoredValue& v) {
  if (v.status != ERROR_SUCCESS) return "not set";
  std::string type = RegistryTypeName(v.type);
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return type + " " + Quoted(StringOf(v));
    case REG_MULTI_SZ: {
      size_t n = v.data.size();
      while (n > 0 && v.data[n - 1] == '\0') --n;
      // The NULs at the end have been dropped, so each one left separates two entries: the data a
      // NUL b NUL NUL shrinks to three bytes with one NUL inside, which makes 1 + 1 = 2 entries.
      long long entries = n == 0 ? 0 : 1;
      for (size_t i = 0; i < n; ++i) entries += v.data[i] == '\0';
      return type + ", " + Plural(entries, "entry", "entries");
    }
    case REG_DWORD:
      return type + " " + RegistryDataText(v.type, v.data);
    default:
      return type + ", " + Plural(static_cast<long long>(v.data.size()), "byte", "bytes");
  }
}

// The status, type and count of the service's own query of the value: the
// rules take a count above the largest data read as a value too long.
struct Query {
  LONG status;
  DWORD type;
  const char* data;
  DWORD count;
};

// The result points into the StoredValue's own data and must not outlive it.
Query QueryOf(const StoredValue& v) {
  return Query{v.status, v.type, reinterpret_cast<const char*>(v.data.data()),
               static_cast<DWORD>(v.data.size())};
}

// A warning for a value that the reader passes over for its default, or
// an empty text when it reads the value. `types` names what it reads.
std::string Unread(const StoredValue& v, size_t largest, const char* types,
                   const std::string& defaultText) {
  // A value that is not set gets its default without a warning, as that is an ordinary state.
  if (v.status != ERROR_SUCCESS) return std::string();
  // The text in types also decides: any wording other than exactly "REG_SZ" admits REG_MULTI_SZ as
  // well. REG_EXPAND_SZ is refused in both cases.
  bool typeRead = v.type == REG_SZ || (v.type == REG_MULTI_SZ && strcmp(types, "REG_SZ") != 0);
  if (!typeRead) {
    return "a " + RegistryTypeName(v.type) + " value is not read, only " + types + ": " +
           defaultText + " applies";
  }
  if (v.data.size() > largest) {
    return Plural(static_cast<long long>(v.data.size()), "byte", "bytes") + ", more than the " +
           std::to_string(largest) + " that are read: " + defaultText + " applies";
  }
  return std::string();
}

// Runs the stored value through HostTextFromQuery and FillHostTable and reports the table they
// leave, rather than parsing the list on its own. The entries are then compared with that table to
// explain what was lost. Both buffers are static, so two threads must not call this at once.
ParameterView ViewHosts(const StoredValue& v, std::vector<std::string>* hosts) {
  ParameterView p;
  p.name = kParameterNames[0];
  p.set = v.status == ERROR_SUCCESS;
  p.stored = StoredText(v);
  Query q = QueryOf(v);
  static char text[HOST_TEXT_SIZE];
  HostTextFromQuery(q.status, q.type, q.data, q.count, text, "");
  static HostSlot slots[HOST_TABLE_SIZE];
  FillHostTable(text, slots);
  hosts->clear();
  for (const HostSlot& s : slots) {
    if (s.name[0] != '\0') hosts->push_back(s.name);
  }
  p.value = static_cast<long long>(hosts->size());
  p.reads = hosts->empty() ? "no hosts" : Plural(p.value, "host", "hosts");

  std::string unread = Unread(v, HOST_TEXT_MAX_DATA, "REG_SZ or REG_MULTI_SZ", "the empty list");
  // The content of a value that is not read has no effect, so warnings about its entries would
  // mislead.
  if (!unread.empty()) {
    p.unread = true;
    p.warnings.push_back(unread);
    return p;
  }
  if (!p.set) return p;
  const std::vector<std::string> entries = HostEntries(v.data);
  if (text[0] == '\0' && !entries.empty()) {
    p.warnings.push_back("the first entry is empty, which empties the whole list: no host is "
                         "watched");
    return p;
  }
  // Entry k is compared with slot k, so the loop has to stop at the size of the table as well as
  // at the end of the entries.
  for (size_t k = 0; k < entries.size() && k < HOST_TABLE_SIZE; ++k) {
    if (entries[k].size() > HOST_NAME_SIZE - 1) {
      p.warnings.push_back("entry " + std::to_string(k + 1) + " has " +
                           std::to_string(entries[k].size()) + " characters, more than the " +
                           std::to_string(HOST_NAME_SIZE - 1) + " of a host name: it is probed as " +
                           Quoted(slots[k].name) + ", which fails");
    }
  }
  if (entries.size() > HOST_TABLE_SIZE) {
    // The index HOST_TABLE_SIZE is that of the first entry that no longer fits; the test above
    // ensures that it exists.
    p.warnings.push_back(Plural(static_cast<long long>(entries.size()), "entry", "entries") +
                         ": those after the " + std::to_string(HOST_TABLE_SIZE) +
                         "th are dropped, from " + Quoted(entries[HOST_TABLE_SIZE]) + " on");
  }
  return p;
}

// Takes the indexes 1 to 3. The defaults have no place for Hosts, hence the index - 1.
ParameterView ViewSwitch(size_t index, const StoredValue& v) {
  ParameterView p;
  p.name = kParameterNames[index];
  p.set = v.status == ERROR_SUCCESS;
  p.stored = StoredText(v);
  int defaultValue = kSwitchDefaults[index - 1];
  Query q = QueryOf(v);
  p.value = SwitchFromQuery(q.status, q.type, q.data, q.count, defaultValue);
  p.reads = p.value != 0 ? "on" : "off";
  std::string defaultText = std::string("the default, ") + (defaultValue ? "on" : "off") + ",";
  std::string unread = Unread(v, PARAMETER_TEXT_MAX_DATA, "REG_SZ", defaultText);
  if (!unread.empty()) {
    p.unread = true;
    p.warnings.push_back(unread);
  } else if (p.set) {
    // The default decides only where no row of the switch words fits.
    std::string text = StringOf(v);
    // Asks twice with opposite fallbacks. A known word gives the same answer both times; a text
    // that fits none returns the fallback itself, 0 and then 1, and the difference reveals it.
    if (SwitchWordValue(text.c_str(), 0) != SwitchWordValue(text.c_str(), 1)) {
      p.warnings.push_back(Quoted(text) +
                           " is not a switch word (TRUE, FALSE, YES, NO, ON, OFF, T, F, Y, N or a "
                           "number): " + defaultText + " applies");
    }
  }
  return p;
}

// True for an optional sign and decimal digits, with blanks around them at
// most: what an administrator means by a number.
bool PlainNumber(const std::string& text) {
  size_t i = 0, end = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < end && blank(text[i])) ++i;
  while (end > i && blank(text[end - 1])) --end;
  if (i < end && (text[i] == '+' || text[i] == '-')) ++i;
  // Nothing but blanks, or a sign alone, is not a number.
  if (i == end) return false;
  for (; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The value that applies comes from NumberFromQuery with the limits already enforced. The text is
// then read a second time without them, to tell the operator why the two differ.
ParameterView ViewNumber(size_t index, const StoredValue& v, int32_t defaultValue, int32_t low,
                         int32_t high, const char* one, const char* many) {
  ParameterView p;
  p.name = kParameterNames[index];
  p.set = v.status == ERROR_SUCCESS;
  p.stored = StoredText(v);
  Query q = QueryOf(v);
  p.value = NumberFromQuery(q.status, q.type, q.data, q.count, defaultValue, low, high);
  p.reads = Plural(p.value, one, many);
  std::string unread = Unread(v, PARAMETER_TEXT_MAX_DATA, "REG_SZ",
                              "the default, " + std::to_string(defaultValue) + ",");
  if (!unread.empty()) {
    p.unread = true;
    p.warnings.push_back(unread);
    return p;
  }
  if (!p.set) return p;
  std::string text = StringOf(v);
  // The number before the limits apply; p.value can no longer show that it was out of range.
  int32_t read = DecimalTextValue(text.c_str());
  std::string warning;
  if (!PlainNumber(text)) {
    warning = Quoted(text) + " is not a number: it reads as " + std::to_string(read);
  }
  if (read < low || read > high) {
    int32_t bound = read < low ? low : high;
    std::string clamp = std::string(read < low ? "below the least, " : "above the most, ") +
                        std::to_string(bound) + ", so " + std::to_string(bound) + " applies";
    // Both troubles can meet in one value, and then make one sentence: with a least of 10, a text
    // that is no number and reads as 5 is said to read as 5, "which is below the least, 10, so 10
    // applies".
    warning = warning.empty() ? Quoted(text) + " is " + clamp : warning + ", which is " + clamp;
  }
  if (!warning.empty()) p.warnings.push_back(warning);
  return p;
}

// The strings are joined without anything between them, so a sentence that was split over several
// is whole again.
std::string JoinedStrings(const lw::eventlog::EventRecord& e) {
  std::string text;
  for (const std::string& s : e.strings) text += s;
  return text;
}

}  // namespace

// The views come back in the order of kParameterNames, and hosts is replaced by the names that the
// service would watch.
std::vector<ParameterView> ViewParameters(const StoredValue values[6],
                                          std::vector<std::string>* hosts) {
  std::vector<ParameterView> views;
  views.push_back(ViewHosts(values[0], hosts));
  for (size_t i = 1; i <= 3; ++i) views.push_back(ViewSwitch(i, values[i]));
  views.push_back(ViewNumber(4, values[4], REFRESH_DELAY_DEFAULT, REFRESH_DELAY_MIN,
                             REFRESH_DELAY_MAX, "second", "seconds"));
  views.push_back(ViewNumber(5, values[5], ICMP_TIMEOUT_DEFAULT, ICMP_TIMEOUT_MIN, ICMP_TIMEOUT_MAX,
                             "ms", "ms"));
  return views;
}

// Walks from the back, so with events in order of time it finds the latest start. Without one it
// returns 0 and leaves startTime untouched, so the caller has to set that beforehand.
int64_t LastStart(const std::vector<lw::eventlog::EventRecord>& events, int64_t* startTime) {
  for (size_t i = events.size(); i-- > 0;) {
    const lw::eventlog::EventRecord& e = events[i];
    if (lw::report::Classify(e.log, e.source, e.eventId, e.strings).kind == lw::report::Kind::kStart) {
      *startTime = e.timeGenerated;
      return e.record;
    }
  }
  return 0;
}

HostStates::HostStates(const std::vector<std::string>& hosts) : hosts_(hosts) {
  for (const std::string& name : hosts) {
    HostView& h = views_[name];
    // A name listed twice shares one view and is counted once; otherwise open_ could not come down
    // to 0. An empty view name marks a first sight, so the hosts' names must not be empty.
    if (h.name.empty()) ++open_;
    h.name = name;
  }
}

// Has to be fed from the newest event to the oldest: the first one that tells a host's state
// settles it, and older ones are passed over. It returns whether a host is still without a state,
// so that the caller can stop early.
bool HostStates::TakeOlder(const lw::eventlog::EventRecord& e, const lw::report::Observation& o) {
  if (o.kind != lw::report::Kind::kOutage && o.kind != lw::report::Kind::kRestoration &&
      o.kind != lw::report::Kind::kFirstSuccess) {
    return open_ > 0;
  }
  auto it = views_.find(o.host);
  if (it == views_.end() || it->second.state != kNoReport) return open_ > 0;
  HostView& h = it->second;
  std::string text = JoinedStrings(e);
  if (o.kind == lw::report::Kind::kOutage) {
    h.state = kDown;
    h.sentence = text;
  } else if (o.kind == lw::report::Kind::kRestoration) {
    h.state = kRestored;
    // Takes for granted that a restoration's text begins with RESTORATION_LEAD. The length of the
    // outage stands between lead and tail; if the tail is missing, the length stays empty and the
    // whole text becomes the sentence.
    size_t start = strlen(RESTORATION_LEAD);
    size_t end = text.find(RESTORATION_TAIL, start);
    h.length = text.substr(start, end == std::string::npos ? 0 : end - start);
    h.sentence = end == std::string::npos ? text : text.substr(end + strlen(RESTORATION_TAIL));
  } else {
    h.state = kFirstSuccess;
    h.sentence = text;
  }
  h.time = e.timeGenerated;
  return --open_ > 0;
}

std::vector<HostView> HostStates::Views() const {
  std::vector<HostView> views;
  for (const std::string& name : hosts_) {
    // A copy, since the length of an outage that still lasts is filled in anew at each call. The
    // lookup cannot fail, as the constructor entered each name of hosts_.
    HostView h = views_.at(name);
    if (h.state == kDown) {
      char length[DURATION_TEXT_SIZE];
      FormatOutageDuration(static_cast<time_t>(h.time), length);
      h.length = length;
    }
    views.push_back(h);
  }
  return views;
}

std::vector<HostView> ViewHosts(const std::vector<std::string>& hosts,
                                const std::vector<lw::eventlog::EventRecord>& events,
                                int64_t afterRecord) {
  // The same reading of an event as the availability report's, so that
  // status and report never disagree about whose event it is.
  HostStates states(hosts);
  for (size_t i = events.size(); i-- > 0;) {
    const lw::eventlog::EventRecord& e = events[i];
    // Skips the events up to and including afterRecord, such as the start that LastStart found. An
    // afterRecord of 0 leaves in all records with a positive number.
    if (e.record <= afterRecord) continue;
    if (!states.TakeOlder(e, lw::report::Classify(e.log, e.source, e.eventId, e.strings))) break;
  }
  return states.Views();
}

// The checks run from the strongest reason for silence to the weakest: the service's state, the
// Alarm setting, the hosts that are down, and last a ManualReset that outlasts its outages. The
// first that applies gives the text.
AlarmView ViewAlarm(DWORD state, bool alarm, bool manualReset, const std::vector<HostView>& hosts,
                    bool outageSinceStart) {
  AlarmView a;
  // A service that is about to continue counts as running; one that is starting or stopping does
  // not.
  if (state != SERVICE_RUNNING && state != SERVICE_CONTINUE_PENDING) {
    // A paused service's alarm thread is suspended: no tone starts.
    a.text = state == SERVICE_PAUSED || state == SERVICE_PAUSE_PENDING
                 ? "silent: the service is paused"
                 : "silent: the service is not running";
    return a;
  }
  if (!alarm) {
    a.text = "silent: the Alarm setting is off";
    return a;
  }
  std::string down;
  long long count = 0;
  for (const HostView& h : hosts) {
    if (h.state != kDown) continue;
    down += (count++ == 0 ? "" : ", ") + EscapeOneLine(h.name);
  }
  if (count > 0) {
    a.sounding = AlarmView::kSounding;
    a.text = "sounding: " + Plural(count, "host", "hosts") + " down (" + down +
             "); a RESET silences it until a sweep finds one down";
  } else if (manualReset && outageSinceStart) {
    // Neither sounding nor silent can be told from the log here, so the state stays unknown and
    // the text says what it depends on.
    a.sounding = AlarmView::kUnknown;
    a.text = "sounding unless a RESET was sent: ManualReset keeps it on after the outages "
             "since the start, until linewdctl send RESET (which no log shows)";
  } else {
    a.text = "silent: no host is down";
  }
  return a;
}

}  // namespace ctl
