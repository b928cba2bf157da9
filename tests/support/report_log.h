// Event logs for the report and metrics tests: the service's own events
// (start, outage, restoration, first success) and the service manager's
// stop, written through the layer into the machine root that
// LINEWARDEN_ROOT names, each at the calendar time the test gives.
#ifndef LINEWARDEN_TESTS_SUPPORT_REPORT_LOG_H
#define LINEWARDEN_TESTS_SUPPORT_REPORT_LOG_H

#include <stdint.h>

#include <string>
#include <vector>

namespace lwtest {

class ReportLog {
 public:
  // Registers the service manager's source in the System log, as the
  // layer's service manager does, and writes a first event of another
  // source through the layer, which makes the log.
  ReportLog();

  void Start(int64_t time);
  // 7036: "The Linewarden service entered the stopped state."
  void Stop(int64_t time);
  // 7034, or with `restart` 7031, as the supervisor writes them for a
  // service that ended without its stopped report.
  void Terminated(const std::string& service, int64_t time, bool restart);
  // `host` as configured: a dotted address stands alone in the sentence, a
  // name stands after the address it resolved to (192.0.2.1).
  void Outage(const std::string& host, int64_t time);
  void Restored(const std::string& host, int64_t time, const std::string& duration);
  void FirstSuccess(const std::string& host, int64_t time);
  // `count` events of another source, at `time`, written at once.
  void Many(int64_t count, int64_t time);

  // An hour, 2023-11-14 22:00 to 23:00 UTC: router1 down from minute 10 to
  // minute 20, the service stopped from minute 40 to minute 50, 192.0.2.7
  // down from minute 55 on.
  void HourExample();
  // The README's day, 2023-11-14 UTC: three hosts, three outages restored,
  // a stop of half an hour, and an outage still open at the day's end.
  void DayExample();

  // Events written so far.
  int64_t count() const { return count_; }

 private:
  void Write(const char* source, unsigned short type, uint32_t id,
             const std::vector<std::string>& strings, int64_t time);
  int64_t count_ = 0;
};

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_REPORT_LOG_H
