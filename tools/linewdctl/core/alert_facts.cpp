// What an alert program is told of one event; see alert_facts.h.
#include "core/alert_facts.h"

#include "core/availability.h"
#include "core/escapes.h"
#include "core/event_text.h"

namespace ctl {

// The kind that Classify finds picks the state: a restoration told as "2 hours, 3 seconds" gives
// "up" and 7203 seconds. Service starts and stops and unknown events leave through the default
// before the host is set, so their facts keep the defaults; replay is left to the caller.
AlertFacts FactsOf(const lw::eventlog::EventRecord& e) {
  AlertFacts facts;
  lw::report::Observation o = lw::report::Classify(e.log, e.source, e.eventId, e.strings);
  switch (o.kind) {
    case lw::report::Kind::kOutage:
      facts.state = "down";
      break;
    case lw::report::Kind::kRestoration:
      facts.state = "up";
      facts.downSeconds = o.toldSeconds;
      break;
    case lw::report::Kind::kFirstSuccess:
      facts.state = "up";
      break;
    default:
      return facts;
  }
  facts.host = o.host;
  return facts;
}

std::string AlertJson(const lw::eventlog::EventRecord& e, const AlertFacts& facts,
                      const std::string& machine) {
  // EventJson's object, opened again at its closing brace.
  std::string out = EventJson(e);
  // The closing brace must be the last character of EventJson's text. Each addition brings its own
  // leading comma, and the last one puts the brace back.
  out.pop_back();
  out += ",\"host\":" + (facts.host.empty() ? std::string("null") : JsonString(facts.host));
  out += ",\"state\":" + (facts.state[0] == '\0' ? std::string("null") : JsonString(facts.state));
  out += ",\"down_seconds\":" +
         (facts.downSeconds < 0 ? std::string("null") : std::to_string(facts.downSeconds));
  out += std::string(",\"replay\":") + (facts.replay ? "true" : "false");
  out += ",\"machine\":" + JsonString(machine) + "}";
  return out;
}

}  // namespace ctl
