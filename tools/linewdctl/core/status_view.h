// What `linewdctl status` says, computed from what it read: each parameter
// as stored and as the service reads it (through the parameter reader's own
// rules), with warnings where the two differ from what was meant, and each
// host's state as the event log tells it since the service's last start.
// Pure: the registry's and the log's contents come in as data.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_STATUS_VIEW_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_STATUS_VIEW_H

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "core/availability.h"

#include "platform/event_log_reading.h"
#include "platform/registry_update.h"
#include "platform/win32.h"

namespace ctl {

// One value as a query with room for all of it gave it.
using StoredValue = lw::registry::ValueAsRead;

struct ParameterView {
  std::string name;
  bool set = false;
  bool unread = false;   // set, but passed over for the default (type, length)
  std::string stored;    // "REG_SZ \"abc\"", "REG_MULTI_SZ, 3 entries", "not set"
  std::string reads;     // "1 second", "on", "3 hosts"
  long long value = 0;   // what the service keeps: seconds, ms, 0/1, or the host count
  std::vector<std::string> warnings;
};

// The six parameters, in the order the service reads them: Hosts, Alarm,
// ManualReset, LogSuccessMsgs, RefreshDelay, ICMPTimeOut. `values` holds
// them in that order. The host names, as the service's table holds them
// (an entry over 51 characters cut as the service cuts it), go to *hosts.
std::vector<ParameterView> ViewParameters(const StoredValue values[6],
                                          std::vector<std::string>* hosts);

// The parameters' names, in that order.
extern const char* const kParameterNames[6];

enum HostState { kNoReport, kDown, kRestored, kFirstSuccess };

struct HostView {
  std::string name;
  HostState state = kNoReport;
  int64_t time = 0;      // down since, restored at, or first success at
  std::string length;    // the outage's length: so far (down) or in all (restored)
  std::string sentence;  // the probe's sentence of the last event
};

// The record of the service's last start event among `events` (in record
// order), or 0 when there is none; its time goes to *startTime.
int64_t LastStart(const std::vector<lw::eventlog::EventRecord>& events, int64_t* startTime);

// Each configured host's state, from events taken newest first: the first
// outage, restoration or first-success event of a host is its last. Each
// event is read once, and goes to the host entry that its sentence names,
// found by that name.
class HostStates {
 public:
  explicit HostStates(const std::vector<std::string>& hosts);

  // Takes the next older event, `o` its reading (lw::report::Classify).
  // False once every host has its state: no older event can change them.
  bool TakeOlder(const lw::eventlog::EventRecord& e, const lw::report::Observation& o);

  // One view per configured host, in their order. A down host's length
  // runs to the calendar clock's now, in the outage duration text of the
  // service itself.
  std::vector<HostView> Views() const;

 private:
  std::vector<std::string> hosts_;
  std::unordered_map<std::string, HostView> views_;  // by name
  size_t open_ = 0;  // names without a state yet
};

// Each host's last outage, restoration or first-success event after the
// record `afterRecord`, as HostStates tells it.
std::vector<HostView> ViewHosts(const std::vector<std::string>& hosts,
                                const std::vector<lw::eventlog::EventRecord>& events,
                                int64_t afterRecord);

// Whether the alarm sounds now, as far as what the tool can read tells it.
// The alarm's own flag lives in the running service's memory; it is set at
// the end of a sweep that found a host down and cleared at the end of one
// that found none (unless ManualReset holds it) or by a RESET, which no log
// records. So: a host down now (by the log) means sounding while the
// service runs with Alarm on; none down, without ManualReset, silent; none
// down with ManualReset after an outage since the start, sounding unless
// a RESET came since, which is said as such (`sounding` is then unknown).
struct AlarmView {
  enum Sounding { kSilent, kSounding, kUnknown } sounding = kSilent;
  std::string text;  // "sounding: 1 host down (router1)", "silent: the service is paused"
};

// `state` is the service's (SERVICE_RUNNING, ..., 0 when not installed);
// `alarm` and `manualReset` the switches as read; `hosts` the hosts' views
// since the last start; `outageSinceStart` whether any outage was logged
// since then.
AlarmView ViewAlarm(DWORD state, bool alarm, bool manualReset, const std::vector<HostView>& hosts,
                    bool outageSinceStart);

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_STATUS_VIEW_H
