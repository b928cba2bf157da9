// How available each host was, told from the event log alone: which events
// open and close an outage, when the service ran, and the figures of a time
// window. Nothing here reads the log or writes output; `linewdctl report`
// and `linewdctl metrics` feed it events and render what it gives back, so
// the figures are a function of the events and nothing else.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_AVAILABILITY_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_AVAILABILITY_H

#include <stdint.h>

#include <map>
#include <unordered_map>
#include <string>
#include <vector>

namespace lw {
namespace report {

// What one event says about the service or a host.
enum class Kind {
  kNone,          // nothing this reading knows
  kStart,         // the service's start event
  kStop,          // the service stopped: its stopped state, an unexpected end, a failed start
  kOutage,        // a host's outage event
  kRestoration,   // a host's restoration event, with the length it tells
  kFirstSuccess,  // a host's first success after the parameters were loaded
};

struct Observation {
  Kind kind = Kind::kNone;
  std::string host;          // as configured: the name, or the dotted address
  int64_t toldSeconds = -1;  // a restoration's outage length; -1 when it cannot be read
};

// Reads one event. `strings` are its insertion strings.
Observation Classify(const std::string& log, const std::string& source, uint32_t eventId,
                     const std::vector<std::string>& strings);

// Whether the event is the service manager's report that `service` (its
// display name, which is the name for this system's service) ended without
// its stopped report: 7034, or 7031 when a recovery action follows.
bool ServiceEndedUnexpectedly(const std::string& service, const std::string& log,
                              const std::string& source, uint32_t eventId,
                              const std::vector<std::string>& strings);

// The host of a probe sentence ("ICMP connection to 192.0.2.1 (router1)
// failed. ...", "DNS lookup failed.  Unable to resolve host name x ..."), or
// "" when the text is not one.
std::string HostOfProbeSentence(const std::string& sentence);

// How every probe sentence begins: a probe's ("ICMP connection to ") and
// a failed lookup's ("DNS lookup failed.  ...").
extern const char* const kProbeSentenceHeads[2];

// Seconds of an outage duration text ("2 hours, 3 seconds", "less than 1
// second"), or -1 when the text is not one.
int64_t ParseDurationText(const std::string& text);

enum class State { kUnknown, kUp, kDown };

enum class OutageEnd {
  kRestored,        // the host answered again
  kOpen,            // still down at the window's end
  kServiceStarted,  // cut short by a start of the service
  kServiceStopped,  // cut short by a stop of the service
};

struct Outage {
  int64_t start = 0;  // inside the window: the window's start for one that began before it
  int64_t end = 0;
  OutageEnd how = OutageEnd::kRestored;
  bool beganBefore = false;  // began before the window
};

// A stretch of one state inside the window; `stopped` tells an unknown
// stretch in which the service did not run from one with no report.
struct Segment {
  int64_t start = 0;
  int64_t end = 0;
  State state = State::kUnknown;
  bool stopped = false;
};

struct HostFigures {
  std::string host;
  int64_t outages = 0;
  int64_t downSeconds = 0;
  int64_t upSeconds = 0;
  int64_t unknownSeconds = 0;
  int64_t longestSeconds = 0;   // 0 without outages
  int64_t meanRestoreSeconds = -1;  // downtime over outages, to the nearest second; -1 without
  // Up over up and down, in hundredths of a percent, rounded down so that
  // 100.00 means no downtime at all; -1 when neither was seen.
  int64_t availabilityHundredths = -1;
  State endState = State::kUnknown;
  int64_t endStateSince = 0;  // when the end state began (may lie before the window)
  std::vector<Outage> outageList;
  std::vector<Segment> segments;  // the whole window, in order, without gaps
};

// What the event log says now, for the metrics: every event ever, no window.
struct HostNow {
  State state = State::kUnknown;
  int64_t since = 0;             // the last change of state; 0 before the first
  int64_t outagesTotal = 0;      // outages begun
  int64_t downtimeTotal = 0;     // seconds of the outages that have ended
};

// Takes the events in record order, one at a time, and keeps for every host
// its state and the window's figures. Times that go back (a clock set back)
// are taken as the latest time seen, so that the timeline never runs
// backwards. Events before the window set the state with which each host
// enters it; events at or after its end change nothing in the window.
class Timeline {
 public:
  // The figures of the window [since, until).
  Timeline(int64_t since, int64_t until);
  // The state now and the totals of the whole log, without a window.
  static Timeline WholeLog();

  // Returns false once `time` has reached the window's end: later events
  // change nothing in it, and the reading may stop.
  bool Add(int64_t time, const Observation& o);

  // The figures of each host that has an event in the window or enters it
  // with a known state, in the order of their names.
  std::vector<HostFigures> Figures() const;

  // Every host ever named, by name.
  std::map<std::string, HostNow> Now() const;

 private:
  struct Track {
    State state = State::kUnknown;
    int64_t since = 0;
    bool stopped = false;      // unknown because the service is not running
    int64_t outageStart = 0;   // while down
    bool inWindow = false;     // has an event in the window
    HostFigures figures;
    HostNow totals;
  };

  Track& TrackOf(const std::string& host);
  // Ends the track's current state at `time` and begins `state`.
  void Change(Track* t, int64_t time, State state, bool stopped, OutageEnd how);
  void Emit(Track* t, int64_t from, int64_t to, State state, bool stopped) const;
  void EndOutage(Track* t, int64_t start, int64_t end, OutageEnd how) const;

  int64_t since_;
  int64_t until_;
  bool detail_ = true;  // keeps segments and outages; the whole log needs only totals
  int64_t last_;
  // By name: a hash an event, where a map would compare names at each of
  // its levels; Figures and Now put them in the order of the names.
  std::unordered_map<std::string, Track> tracks_;
};

}  // namespace report
}  // namespace lw

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_AVAILABILITY_H
