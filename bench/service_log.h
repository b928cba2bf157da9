// A long event log in the shape the service writes, for the benchmarks that
// read one: start events, each followed by the first success of every
// host, then outages and restorations of the hosts in turn, one event every
// 20 seconds up to a few seconds ago. The hosts are configured in the
// machine root's registry as the service reads them, and the Application
// log's MaxSize is raised so that a later write through the layer keeps
// the whole log.
#ifndef LINEWARDEN_BENCH_SERVICE_LOG_H
#define LINEWARDEN_BENCH_SERVICE_LOG_H

#include <stdint.h>

#include <string>
#include <vector>

namespace lwbench {

struct ServiceLog {
  int64_t events = 1000000;
  int hosts = 255;
  // A start event (and the hosts' first successes) every this many events,
  // from the first on.
  int64_t startEvery = 250000;
  int64_t stepSeconds = 20;
};

// The host entries of the log, as configured: "host-N.branch.example.net"
// for even N, the dotted address for odd N.
std::vector<std::string> ServiceLogHosts(const ServiceLog& shape);

// Writes the log into the machine root `root`, which LINEWARDEN_ROOT names
// (a LayerRoot's), its last event `stepSeconds` ago. False, with a line on
// standard error, when it cannot.
bool MakeServiceLog(const std::string& root, const ServiceLog& shape);

// Appends, as the service does when it starts again, a start event and the
// first success of every host, timed now.
bool AppendStart(const std::string& root, const ServiceLog& shape);

}  // namespace lwbench

#endif  // LINEWARDEN_BENCH_SERVICE_LOG_H
