// The report as one JSON object (render.h).
#include <string>
#include <vector>

#include "core/escapes.h"
#include "core/report/parts.h"
#include "core/report/render.h"
#include "core/time_text.h"

namespace lw {
namespace report {

// Builds the object by appending text, so every comma is placed by hand: one stands before each
// element but the first, and without hosts the list is simply []. Times appear both as the
// window's raw numbers and as UTC text.
std::string RenderJson(const Window& window, const std::vector<HostFigures>& hosts) {
  std::string out = Format("{\"since\":%lld,\"until\":%lld,", static_cast<long long>(window.since),
                           static_cast<long long>(window.until));
  out += "\"since_time\":" + ctl::JsonString(ctl::IsoUtcTime(window.since)) +
         ",\"until_time\":" + ctl::JsonString(ctl::IsoUtcTime(window.until)) + ",\"hosts\":[";
  for (size_t i = 0; i < hosts.size(); ++i) {
    const HostFigures& h = hosts[i];
    if (i > 0) out += ",";
    out += "{\"host\":" + ctl::JsonString(DisplayText(h.host));
    out += Format(",\"outages\":%lld,\"downtime_seconds\":%lld,\"up_seconds\":%lld,"
                  "\"unknown_seconds\":%lld,",
                  static_cast<long long>(h.outages), static_cast<long long>(h.downSeconds),
                  static_cast<long long>(h.upSeconds), static_cast<long long>(h.unknownSeconds));
    out += "\"availability_percent\":";
    // A negative figure means there is none and becomes null. Otherwise whole and fraction are
    // split by integer division, the fraction padded to two digits: 9995 gives 99.95 and 9905
    // gives 99.05, not 99.5.
    out += h.availabilityHundredths < 0
               ? std::string("null")
               : Format("%lld.%02lld", static_cast<long long>(h.availabilityHundredths / 100),
                        static_cast<long long>(h.availabilityHundredths % 100));
    out += Format(",\"longest_outage_seconds\":%lld", static_cast<long long>(h.longestSeconds));
    out += ",\"mean_time_to_restore_seconds\":";
    // Zero is a real mean here; only a negative value stands for none.
    out += h.meanRestoreSeconds < 0 ? std::string("null")
                                    : std::to_string(h.meanRestoreSeconds);
    out += ",\"state\":" + ctl::JsonString(StateWord(h.endState)) + ",\"state_since\":";
    // An unknown state has no time at which it began, so the field stays but holds null.
    out += h.endState == State::kUnknown ? std::string("null") : std::to_string(h.endStateSince);
    out += ",\"outage_list\":[";
    for (size_t k = 0; k < h.outageList.size(); ++k) {
      const Outage& o = h.outageList[k];
      if (k > 0) out += ",";
      // `seconds` is derived from the same two times as `start` and `end`, so the three always
      // agree; `ended` tells whether the outage was still open.
      out += Format("{\"start\":%lld,\"end\":%lld,\"seconds\":%lld,\"ended\":",
                    static_cast<long long>(o.start), static_cast<long long>(o.end),
                    static_cast<long long>(o.end - o.start));
      out += ctl::JsonString(EndKey(o.how));
      out += std::string(",\"began_before_window\":") + (o.beganBefore ? "true" : "false") + "}";
    }
    out += "]}";
  }
  return out + "]}\n";
}

}  // namespace report
}  // namespace lw
