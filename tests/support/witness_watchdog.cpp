/*
 * Runs a second service on its own root and uses its log as a clock. The constructor installs it,
 * waits for the running state, then sets a host list and waits for the first success. Each later
 * step notes the newest record number, sends a command and polls until a newer success is logged.
 * The first failure is kept in why_, and Reloads refuses to run after it.
 */
#include "support/witness_watchdog.h"

#include <signal.h>

#include <regex>

#include "support/linewdctl.h"
#include "support/run_program.h"
#include "support/service_processes.h"
#include "support/wait_for.h"

namespace lwtest {
namespace {

const char kAnswered[] = "ICMP connection to 127.0.0.1 successful.";

}  // namespace

WitnessWatchdog::WitnessWatchdog(const std::string& linewd) : linewd_(linewd) {
  if (root_.path().empty()) {
    why_ = "no machine root for the witness";
    return;
  }
  ProgramResult installed = RunProgram({linewd_, "install"}, Env());
  if (installed.status != 0) {
    why_ = "the witness did not install: " + installed.out + installed.err;
    return;
  }
  // The \b stops the 4 from matching the start of a longer number.
  static const std::regex running("STATE\\s*:\\s*4\\b");
  if (!WaitFor([&] {
        return std::regex_search(RunLinewdctl({"sc", "query", "Linewarden"}, Env()).out, running);
      })) {
    why_ = "the witness did not reach the running state";
    return;
  }
  // Setting the list reloads the running service, which reports the host's
  // first success.
  long long mark = RecordOf(Newest());
  ProgramResult set = RunLinewdctl({"hosts", "set", "127.0.0.1"}, Env());
  if (set.status != 0) {
    why_ = "the witness's host list was refused: " + set.out + set.err;
    return;
  }
  if (!WaitFor([&] { return AnsweredAfter(mark); })) why_ = "the witness never saw 127.0.0.1";
}

WitnessWatchdog::~WitnessWatchdog() {
  RunProgram({linewd_, "remove"}, Env());
  // The body runs before root_ is destroyed, so the processes are ended while their root still
  // exists.
  for (pid_t pid : ServicePids(root_.path(), linewd_)) kill(pid, SIGKILL);
}

::testing::AssertionResult WitnessWatchdog::Reloads(int count) {
  if (!ok()) return ::testing::AssertionFailure() << why_;
  for (int i = 0; i < count; ++i) {
    ::testing::AssertionResult answered = Reload();
    if (!answered) return answered << " (reload " << i + 1 << " of " << count << ")";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult WitnessWatchdog::Reload() {
  // Taken before the command is sent: a mark read afterwards could already include the answer, and
  // the wait would then run to its bound.
  long long mark = RecordOf(Newest());
  ProgramResult sent = RunLinewdctl({"send", "REFRESH"}, Env());
  if (sent.status != 0) {
    return ::testing::AssertionFailure() << "the witness took no command: " << sent.err;
  }
  if (!WaitFor([&] { return AnsweredAfter(mark); })) {
    return ::testing::AssertionFailure() << "the witness did not answer a reload";
  }
  return ::testing::AssertionSuccess();
}

std::string WitnessWatchdog::Newest() {
  return RunLinewdctl({"events", "--source", "Linewarden", "--json", "-n", "1"},
                      Env())
      .out;
}

long long WitnessWatchdog::RecordOf(const std::string& event) {
  static const std::regex record("\"record\":([0-9]+)");
  std::smatch m;
  return std::regex_search(event, m, record) ? std::stoll(m[1]) : 0;
}

bool WitnessWatchdog::AnsweredAfter(long long after) {
  const std::string newest = Newest();
  // Both tests use the same reading, so the number and the text belong to one event. Without the
  // number, the success of an earlier reload would count as the answer to this one.
  return RecordOf(newest) > after && newest.find(kAnswered) != std::string::npos;
}

}  // namespace lwtest
