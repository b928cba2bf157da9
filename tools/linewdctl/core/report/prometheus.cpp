// The hosts' state now in the Prometheus text exposition format
// (render.h).
#include <map>
#include <string>

#include "core/report/parts.h"
#include "core/report/render.h"

namespace lw {
namespace report {

// Writes one family after another, looping over the hosts anew for each, because the format wants
// all samples of a metric together below its HELP and TYPE lines. Those lines appear even when no
// sample follows. The map keeps the hosts in the order of their names.
std::string RenderMetrics(const std::map<std::string, HostNow>& hosts, const ServiceNow& service) {
  struct Family {
    const char* name;
    const char* type;
    const char* help;
  };
  const Family kUp = {"linewarden_host_up", "gauge",
                      "Whether the host answered at its last report: 1 up, 0 down; absent while "
                      "unknown (no report since the service started) and while the service does "
                      "not run."};
  const Family kOutages = {"linewarden_host_outages_total", "counter",
                           "Outages of the host that the event log holds, the open one included."};
  const Family kDowntime = {"linewarden_host_downtime_seconds_total", "counter",
                            "Seconds of the host's ended outages that the event log holds."};
  const Family kChange = {"linewarden_host_last_change_timestamp_seconds", "gauge",
                          "When the host's state last changed (Unix time)."};
  const Family kRunning = {"linewarden_service_running", "gauge",
                           "Whether the service runs, as its service manager tells: 1 running, 0 "
                           "not (stopped, starting, stopping, paused, or not installed)."};
  auto head = [](const Family& f) {
    return std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type +
           "\n";
  };
  // Gives a line such as linewarden_host_outages_total{host="a"} 3; the label is escaped here, so
  // callers pass the host's raw name.
  auto sample = [](const Family& f, const std::string& host, int64_t value) {
    return std::string(f.name) + "{host=\"" + PrometheusLabel(host) + "\"} " +
           std::to_string(value) + "\n";
  };
  std::string out = head(kUp);
  for (const auto& h : hosts) {
    // A host without a current state gets no sample at all, since a 0 would report it as down.
    if (service.running == State::kUp && h.second.state != State::kUnknown) {
      // The comparison's bool converts to the value 1 or 0.
      out += sample(kUp, h.first, h.second.state == State::kUp);
    }
  }
  out += head(kOutages);
  // The totals come from the log, so they are written whether or not the service runs.
  for (const auto& h : hosts) out += sample(kOutages, h.first, h.second.outagesTotal);
  out += head(kDowntime);
  for (const auto& h : hosts) out += sample(kDowntime, h.first, h.second.downtimeTotal);
  out += head(kChange);
  for (const auto& h : hosts) {
    // A time of 0 or less gives no sample, rather than a change in 1970.
    if (h.second.since > 0) out += sample(kChange, h.first, h.second.since);
  }
  out += head(kRunning);
  // An unknown service state leaves the sample out, where 0 would claim that it is not running.
  // The line has no host label and so bypasses `sample`.
  if (service.running != State::kUnknown) {
    out += std::string(kRunning.name) + " " + (service.running == State::kUp ? "1" : "0") + "\n";
  }
  return out;
}

}  // namespace report
}  // namespace lw
