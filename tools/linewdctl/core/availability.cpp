/*
 * Turns event log records into availability figures for each host. Classify matches a record's
 * log, source, id and wording to a kind of observation and takes out the host and any told
 * duration. Timeline::Add applies the observations to one Track per host; Change closes the old
 * state through Emit, which sums stretches clipped to the window, and EndOutage, which counts
 * outages, before it opens the new one. Figures finishes copies of the tracks at the window's end,
 * while Now reads the unwindowed totals. Events must come in record order, since each is judged
 * against the state left by those before it.
 */
#include "core/availability.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "config/product.h"
#include "core/recovery.h"
#include "eventlog/event_sink.h"
#include "monitor/sweep.h"
#include "service/startup.h"

namespace lw {
namespace report {
namespace {

// These pieces are compared byte for byte, double blanks included, so a change in the wording of
// the logged sentences has to be made here too, or their hosts are no longer recognized.
const char kConnection[] = "ICMP connection to ";
const char kSuccessTail[] = " successful.  Round-trip time was ";
// " failed.  " and then the row's own "%s  ": four blanks before its words.
const char kFailureTail[] = " failed.    ";
const char kDnsHead[] = "DNS lookup failed.  Unable to resolve host name ";
const char kDnsTail[] =
    " to an IP address.  Possible causes:  DNS configuration error, DNS server unreachable, "
    "local network configuration error, or misspelling of host name.";
const char kRestoredHead[] = RESTORATION_LEAD;
const char kCannotStart[] = "Service cannot start.";

bool StartsWith(std::string_view s, const char* head) {
  return s.compare(0, strlen(head), head) == 0;
}

bool EndsWith(std::string_view s, const char* tail) {
  size_t n = strlen(tail);
  // The length is tested first because the subtraction would wrap for a text shorter than the
  // tail.
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The last place of `needle` in `s`, or npos. A report reads a million of
// these sentences: string's own rfind compares at every position from the
// end, this one only where the needle's first letter stands.
size_t FindLast(std::string_view s, const char* needle) {
  size_t n = strlen(needle);
  if (n == 0 || s.size() < n) return std::string_view::npos;
  // Only the first letters of places where the whole needle still fits are searched, so the memcmp
  // below cannot read past the end. After a mismatch the limit drops to that place, which shortens
  // the search each time and ends the loop.
  size_t limit = s.size() - n + 1;  // positions 0 .. limit-1
  while (limit > 0) {
    const void* at = memrchr(s.data(), needle[0], limit);
    if (at == nullptr) break;
    size_t pos = static_cast<size_t>(static_cast<const char*>(at) - s.data());
    if (memcmp(s.data() + pos, needle, n) == 0) return pos;
    limit = pos;
  }
  return std::string_view::npos;
}

// "The Linewarden service entered the stopped state.", as one text or as
// the two insertion strings (name, state) that Windows' manager gives its
// message file.
bool ServiceEntered(const std::vector<std::string>& strings, const char* state) {
  if (strings.size() == 2) {
    return strcasecmp(strings[0].c_str(), serviceName) == 0 && strings[1] == state;
  }
  if (strings.size() != 1) return false;
  std::string text = std::string("The ") + serviceName + " service entered the " + state +
                     " state.";
  return strings[0] == text;
}

}  // namespace

bool ServiceEndedUnexpectedly(const std::string& service, const std::string& log,
                              const std::string& source, uint32_t eventId,
                              const std::vector<std::string>& strings) {
  // The test for empty strings guards the strings[0] reads below. As with ServiceEntered, the
  // record may carry insertion strings, the name first, or the whole sentence as one text.
  if (strcasecmp(source.c_str(), kManagerSource) != 0 || strcasecmp(log.c_str(), "System") != 0 ||
      (eventId != kEventTerminated && eventId != kEventTerminatedWithAction) || strings.empty()) {
    return false;
  }
  if (strings.size() >= 2 && strcasecmp(strings[0].c_str(), service.c_str()) == 0) return true;
  return StartsWith(strings[0], ("The " + service + " service terminated unexpectedly.").c_str());
}

namespace {

std::string HostOf(std::string_view s) {
  if (StartsWith(s, kDnsHead) && EndsWith(s, kDnsTail)) {
    size_t head = strlen(kDnsHead);
    size_t tail = strlen(kDnsTail);
    // Head and tail could overlap in a short text, or enclose an empty name; both give no host.
    if (s.size() <= head + tail) return "";
    return std::string(s.substr(head, s.size() - head - tail));
  }
  if (!StartsWith(s, kConnection)) return "";
  // The last tail: a name may hold the words of a tail, the sentence's own
  // words after it never do.
  size_t end = FindLast(s, kSuccessTail);
  size_t failed = FindLast(s, kFailureTail);
  if (end == std::string_view::npos || (failed != std::string_view::npos && failed > end)) {
    end = failed;
  }
  size_t head = strlen(kConnection);
  if (end == std::string_view::npos || end <= head) return "";
  std::string_view connection = s.substr(head, end - head);
  // "A (N)": a resolved name after the dotted address it resolved to, which
  // holds only digits and dots; otherwise the dotted address as configured.
  size_t digits = connection.find_first_not_of("0123456789.");
  if (digits != std::string_view::npos && digits > 0 && connection.compare(digits, 2, " (") == 0 &&
      connection.back() == ')' && connection.size() > digits + 3) {
    return std::string(connection.substr(digits + 2, connection.size() - digits - 3));
  }
  return std::string(connection);
}

}  // namespace

std::string HostOfProbeSentence(const std::string& s) { return HostOf(s); }

const char* const kProbeSentenceHeads[2] = {kConnection, kDnsHead};

// Each part is a number, a blank and a unit, and unit only moves forward, so parts may be left out
// but not reordered. "2 hours, 3 seconds" adds 7200, skips "minute" and adds 3, giving 7203. The
// seconds part is required: "2 hours" alone gives -1.
int64_t ParseDurationText(const std::string& text) {
  if (text == "less than 1 second") return 0;
  // "[H hour(s), ][M minute(s), ]S second(s)", the parts in that order.
  static const char* const kUnits[] = {"hour", "minute", "second"};
  static const int64_t kSeconds[] = {3600, 60, 1};
  int64_t total = 0;
  size_t at = 0;
  int unit = 0;
  for (;;) {
    size_t digitsEnd = at;
    while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9') {
      ++digitsEnd;
    }
    // Twelve digits at most keep stoll from throwing and the product with 3600 well inside 64
    // bits.
    if (digitsEnd == at || digitsEnd - at > 12) return -1;
    int64_t n = std::stoll(text.substr(at, digitsEnd - at));
    at = digitsEnd;
    if (at >= text.size() || text[at] != ' ') return -1;
    ++at;
    while (unit < 3 && text.compare(at, strlen(kUnits[unit]), kUnits[unit]) != 0) ++unit;
    if (unit == 3) return -1;
    at += strlen(kUnits[unit]);
    // The plural is strict: "1 second" and "0 seconds" are read, "2 second" and "1 seconds" are
    // refused.
    if (n != 1) {
      if (at >= text.size() || text[at] != 's') return -1;
      ++at;
    }
    total += n * kSeconds[unit];
    if (unit == 2) return at == text.size() ? total : -1;
    if (text.compare(at, 2, ", ") != 0) return -1;
    at += 2;
    ++unit;
  }
}

Observation Classify(const std::string& log, const std::string& source, uint32_t eventId,
                     const std::vector<std::string>& strings) {
  Observation o;
  if (strcasecmp(source.c_str(), kManagerSource) == 0 && strcasecmp(log.c_str(), "System") == 0) {
    if ((eventId == kEventStateChange && ServiceEntered(strings, "stopped")) ||
        ServiceEndedUnexpectedly(serviceName, log, source, eventId, strings)) {
      o.kind = Kind::kStop;
    }
    return o;
  }
  if (strcasecmp(source.c_str(), serviceName) != 0 || strings.size() != 1) return o;
  const std::string& text = strings[0];
  if (eventId == MSG_ERROR) {
    // An error text that begins with the product line is about the service itself, so it is
    // settled here and not tried as a probe sentence.
    if (StartsWith(text, productLine)) {
      if (EndsWith(text, kCannotStart)) o.kind = Kind::kStop;
      return o;
    }
    o.host = HostOfProbeSentence(text);
    if (!o.host.empty()) o.kind = Kind::kOutage;
    return o;
  }
  if (eventId != MSG_INFORMATION) return o;
  if (StartsWith(text, productLine)) {
    if (EndsWith(text, START_SENTENCE)) o.kind = Kind::kStart;
    return o;
  }
  if (StartsWith(text, kRestoredHead)) {
    size_t head = strlen(kRestoredHead);
    size_t gap = text.find(RESTORATION_TAIL, head);
    if (gap == std::string::npos) return o;
    o.host = HostOf(std::string_view(text).substr(gap + strlen(RESTORATION_TAIL)));
    if (o.host.empty()) return o;
    o.kind = Kind::kRestoration;
    // An unreadable duration leaves toldSeconds at -1 but the event stays a restoration, as the
    // host is known to be up again.
    o.toldSeconds = ParseDurationText(text.substr(head, gap - head));
    return o;
  }
  o.host = HostOfProbeSentence(text);
  if (!o.host.empty() && FindLast(text, kSuccessTail) != std::string_view::npos) {
    o.kind = Kind::kFirstSuccess;
  } else {
    // A host can also be read from a failure sentence; without the success words the event stays
    // kNone, and the host is dropped with it.
    o.host.clear();
  }
  return o;
}

// ---------------------------------------------------------------------------

Timeline::Timeline(int64_t since, int64_t until)
    : since_(since), until_(until), last_(std::numeric_limits<int64_t>::min()) {}

Timeline Timeline::WholeLog() {
  Timeline t(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  // Segments and outage lists would grow with the whole log. Figures subtracts the window's bounds
  // from each other, so it needs a timeline with real ones; this one is for Now.
  t.detail_ = false;
  return t;
}

Timeline::Track& Timeline::TrackOf(const std::string& host) {
  auto it = tracks_.find(host);
  if (it != tracks_.end()) return it->second;
  Track& t = tracks_[host];
  // The lowest time stands for no change so far: Emit clips it to the window's start, and a told
  // outage start is not held back by it.
  t.since = std::numeric_limits<int64_t>::min();
  t.figures.host = host;
  return t;
}

// Only the part inside [since_, until_) counts. Equal neighbours are joined, which happens when a
// state of no length came between them, such as an outage of 0 seconds between two up stretches.
void Timeline::Emit(Track* t, int64_t from, int64_t to, State state, bool stopped) const {
  from = std::max(from, since_);
  to = std::min(to, until_);
  if (to <= from) return;
  if (state == State::kUp) t->figures.upSeconds += to - from;
  if (state == State::kDown) t->figures.downSeconds += to - from;
  if (!detail_) return;
  std::vector<Segment>& s = t->figures.segments;
  if (!s.empty() && s.back().end == from && s.back().state == state &&
      s.back().stopped == stopped) {
    s.back().end = to;
  } else {
    s.push_back(Segment{from, to, state, stopped});
  }
}

void Timeline::EndOutage(Track* t, int64_t start, int64_t end, OutageEnd how) const {
  // The total takes the full length, before any clipping, and leaves out an outage that is still
  // open. In a window from 100 to 200, an outage from 90 to 130 adds 40 here, but is listed as 100
  // to 130 with beganBefore set.
  if (how != OutageEnd::kOpen) t->totals.downtimeTotal += end - start;
  // An outage counts in the window where any of it lies there; one that
  // began and ended in the same second counts where that second lies.
  bool counts = start < until_ && (end > since_ || (end == start && start >= since_));
  if (!counts) return;
  Outage o;
  o.beganBefore = start < since_;
  o.start = std::max(start, since_);
  o.end = std::min(end, until_);
  o.how = how;
  HostFigures& f = t->figures;
  ++f.outages;
  f.longestSeconds = std::max(f.longestSeconds, o.end - o.start);
  if (detail_) f.outageList.push_back(o);
}

void Timeline::Change(Track* t, int64_t time, State state, bool stopped, OutageEnd how) {
  // A repeated state keeps its first start time. The steps below read the old state, its start and
  // outageStart, so they must run before these are overwritten; how matters only when the old
  // state is down.
  if (t->state == state && t->stopped == stopped) return;
  Emit(t, t->since, time, t->state, t->stopped);
  if (t->state == State::kDown) EndOutage(t, t->outageStart, time, how);
  if (state == State::kDown) {
    t->outageStart = time;
    ++t->totals.outagesTotal;
  }
  t->state = state;
  t->stopped = stopped;
  t->since = time;
}

bool Timeline::Add(int64_t time, const Observation& o) {
  if (o.kind == Kind::kNone) return last_ < until_;
  // A time that went back is raised to the latest one seen. Once the window's end is reached,
  // last_ holds it there, so later calls return false as well and no track changes.
  time = std::max(time, last_);
  last_ = time;
  if (time >= until_) return false;
  switch (o.kind) {
    case Kind::kNone:
      break;
    case Kind::kStart:
    case Kind::kStop: {
      bool stop = o.kind == Kind::kStop;
      // Either event makes the state of each host seen so far unknown, since earlier reports no
      // longer vouch for it, and cuts short an open outage. Only a stop marks the stretch as
      // stopped.
      for (auto& entry : tracks_) {
        Change(&entry.second, time, State::kUnknown, stop,
               stop ? OutageEnd::kServiceStopped : OutageEnd::kServiceStarted);
      }
      break;
    }
    case Kind::kOutage:
    case Kind::kRestoration:
    case Kind::kFirstSuccess: {
      Track& t = TrackOf(o.host);
      if (time >= since_) t.inWindow = true;
      if (o.kind == Kind::kOutage) {
        if (t.state != State::kDown) Change(&t, time, State::kDown, false, OutageEnd::kRestored);
        break;
      }
      if (o.kind == Kind::kRestoration && t.state != State::kDown) {
        // The outage event is not in the log (it went with the oldest
        // records, or lies before the reading): the restoration tells when
        // the outage began, though never before what the log last said of
        // the host.
        int64_t start = o.toldSeconds >= 0 ? std::max(time - o.toldSeconds, t.since) : time;
        // With an event at 1000 that tells 300 seconds and a host up since 800, the outage starts
        // at 800, not 700. An unreadable length starts it at 1000, so it counts as an outage of 0
        // seconds.
        Change(&t, start, State::kDown, false, OutageEnd::kRestored);
      }
      Change(&t, time, State::kUp, false, OutageEnd::kRestored);
      break;
    }
  }
  return true;
}

std::vector<HostFigures> Timeline::Figures() const {
  std::vector<const Track*> byName;
  for (const auto& entry : tracks_) byName.push_back(&entry.second);
  std::sort(byName.begin(), byName.end(),
            [](const Track* a, const Track* b) { return a->figures.host < b->figures.host; });
  std::vector<HostFigures> out;
  for (const Track* track : byName) {
    // The open outage and the last stretch are closed on a copy, so more events can be added
    // afterwards and Figures called again.
    Track t = *track;
    // With no event in the window, the state it entered with holds
    // throughout; a host unknown all along has nothing to show.
    if (!t.inWindow && t.state == State::kUnknown) continue;
    if (t.state == State::kDown) EndOutage(&t, t.outageStart, until_, OutageEnd::kOpen);
    Emit(&t, t.since, until_, t.state, t.stopped);
    HostFigures f = std::move(t.figures);
    // Unknown time is what remains of the window, which includes the time before a host's first
    // event.
    f.unknownSeconds = (until_ - since_) - f.upSeconds - f.downSeconds;
    // Adding half the divisor rounds to the nearest second: 10 seconds over 4 outages give 24 / 8
    // = 3.
    if (f.outages > 0) f.meanRestoreSeconds = (2 * f.downSeconds + f.outages) / (2 * f.outages);
    int64_t seen = f.upSeconds + f.downSeconds;
    // Unknown time is left out of the divisor. With 86399 seconds up and 1 down the division gives
    // 9999, that is 99.99 percent, not 100.00.
    if (seen > 0) f.availabilityHundredths = f.upSeconds * 10000 / seen;
    f.endState = t.state;
    f.endStateSince = t.since;
    out.push_back(std::move(f));
  }
  return out;
}

std::map<std::string, HostNow> Timeline::Now() const {
  std::map<std::string, HostNow> out;
  for (const auto& entry : tracks_) {
    // The totals carry only the two counters; state and since are filled in from the track here,
    // with the lowest time shown as 0.
    HostNow n = entry.second.totals;
    n.state = entry.second.state;
    n.since = entry.second.since == std::numeric_limits<int64_t>::min() ? 0 : entry.second.since;
    out[entry.first] = n;
  }
  return out;
}

}  // namespace report
}  // namespace lw
