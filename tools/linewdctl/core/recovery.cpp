/*
 * Turns one more failure of a service into a numbered decision, restart after a delay or do
 * nothing, and words that decision as an event. CountFailure updates the caller's history; the id
 * and text functions read only the decision it returns, so both follow the same restart flag.
 */
#include "core/recovery.h"

RecoveryDecision CountFailure(FailureHistory* history, int64_t nowMs, DWORD resetPeriodSeconds,
                              const std::vector<SC_ACTION>& actions) {
  if (history->count > 0 && resetPeriodSeconds != INFINITE &&
      nowMs - history->lastFailureMs >= static_cast<int64_t>(resetPeriodSeconds) * 1000) {
    history->count = 0;
  }
  // Stops at the maximum instead of wrapping to 0, so the count is at least 1 below and `count -
  // 1` cannot underflow.
  if (history->count < 0xFFFFFFFFu) ++history->count;
  history->lastFailureMs = nowMs;
  RecoveryDecision decision;
  decision.failures = history->count;
  if (!actions.empty()) {
    // With three actions, failure 2 takes index 1 and failure 5 takes index 2.
    size_t index = history->count - 1 < actions.size() ? history->count - 1 : actions.size() - 1;
    decision.restart = actions[index].Type == SC_ACTION_RESTART;
    decision.delayMs = decision.restart ? actions[index].Delay : 0;
  }
  return decision;
}

DWORD FailureEventId(const RecoveryDecision& decision) {
  return decision.restart ? kEventTerminatedWithAction : kEventTerminated;
}

std::string FailureEventText(const std::string& displayName, const RecoveryDecision& decision) {
  std::string text = "The " + displayName + " service terminated unexpectedly.  It has done this " +
                     std::to_string(decision.failures) + " time(s).";
  if (decision.restart) {
    text += "  The following corrective action will be taken in " +
            std::to_string(decision.delayMs) + " milliseconds: Restart the service.";
  }
  return text;
}
