// A second watchdog, on a machine root of its own, whose answers mark time
// in a watchdog's own steps. A test that must show that a service did
// nothing (it was paused, or what it was told leaves nothing to report)
// cannot wait for the nothing; it waits instead until the witness, told to
// reload after the service was told its command, has answered a few
// reloads one after the other. Each reload after the first comes while the
// witness has just begun its pause, so it is answered at the end of that
// pause's one-second step: by then a service that was free to act on its
// command (which ends its pause within a step, too) would have acted. The
// witness runs where the test runs and slows down as the machine does.
#ifndef LINEWARDEN_TESTS_SUPPORT_WITNESS_WATCHDOG_H
#define LINEWARDEN_TESTS_SUPPORT_WITNESS_WATCHDOG_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_root.h"

namespace lwtest {

class WitnessWatchdog {
 public:
  // Installs `linewd` (a Linux build) on a new machine root, which
  // LINEWARDEN_ROOT does not name, and has it watch 127.0.0.1. The test
  // needs an ICMP socket (WhyNoIcmpSocket).
  explicit WitnessWatchdog(const std::string& linewd);
  // Removes the service; what is left of it is ended by process id.
  ~WitnessWatchdog();
  WitnessWatchdog(const WitnessWatchdog&) = delete;
  WitnessWatchdog& operator=(const WitnessWatchdog&) = delete;

  // Whether it runs and has answered its first reload, and why not.
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // Sends "REFRESH" `count` times, each once the first success that the
  // one before it brought is in the witness's log.
  ::testing::AssertionResult Reloads(int count);

 private:
  // The witness's newest event of its own source, as `linewdctl events
  // --json` writes it; empty when there is none.
  std::string Newest();
  // Its record number (0 for none).
  static long long RecordOf(const std::string& event);
  // Whether the newest event came after record `after` and reports
  // 127.0.0.1 answering.
  bool AnsweredAfter(long long after);
  ::testing::AssertionResult Reload();
  // The settings that make a program act on the witness's root.
  std::vector<std::pair<std::string, std::string>> Env() const {
    return {{"LINEWARDEN_ROOT", root_.path()}};
  }

  std::string linewd_;
  TempRoot root_{TempRoot::kUnnamed};
  std::string why_;
};

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_WITNESS_WATCHDOG_H
