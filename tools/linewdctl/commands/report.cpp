// linewdctl report: how available each host was over a window of time, as a
// table or JSON on standard output and, on request, a picture (SVG) and a
// page (HTML) written to files. The figures come from the event log alone
// (availability.h); this file reads the options and the log and writes.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "core/availability.h"
#include "core/errors.h"
#include "core/event_feed.h"
#include "core/output_file.h"
#include "core/report/render.h"
#include "core/time_spec.h"
#include "core/time_text.h"

namespace {

const char kReportUsage[] =
    "  linewdctl report [--since T] [--until T] [--host NAME]... [--json] [--svg FILE]\n"
    "                   [--html FILE]\n"
    "                                    each host's availability over a window (default: the\n"
    "                                    last 7 days): outages, downtime, unknown time,\n"
    "                                    availability, longest outage, mean time to restore,\n"
    "                                    state at the end; --svg and --html also write a\n"
    "                                    picture of up and down over time; T as for events\n";

// Printed by --help alone; usage errors show kReportUsage without it. The sentences describe how
// the Timeline's figures are reckoned, so a change of those rules has to be made here too.
const char kReportRules[] =
    "How the figures are read from the event log:\n"
    "  - An outage runs from its outage event to its restoration event; one still open at the\n"
    "    window's end counts to the end; one that began before the window counts from its\n"
    "    start.\n"
    "  - An outage open when the service started again or stopped ends there, and is marked\n"
    "    as cut short.\n"
    "  - Time while the service did not run is unknown, neither up nor down; so is a host's\n"
    "    time before its first report, and its time after a start until its next report.\n"
    "  - Availability is up time over up and down time, rounded down to two decimals: 100.00%\n"
    "    means no downtime at all. Unknown time is a figure of its own.\n"
    "  - The mean time to restore is the downtime over the outages.\n"
    "  - A host is shown when it has events in the window or enters it in a known state.\n";

constexpr int64_t kDefaultDays = 7;

// Goes to standard output with status 0, since help that was asked for is no error.
int Help() {
  printf("Usage:\n%s\n%s", kReportUsage, kReportRules);
  return 0;
}

// Runs in three steps: the options settle the window and outputs, one pass over the log fills the
// Timeline, and a single set of figures feeds every renderer, so that table, picture and page
// agree. Nothing is printed before the log has been read, so a failed read leaves standard output
// empty.
int Report(int argc, char** argv) {
  ctl::SetErrorContext("report");
  // Read once, so that the default window and both time options are measured from the same
  // instant.
  time_t now = time(nullptr);
  // 7 * 86400 = 604800 seconds before now. The default start hangs on now, not on --until.
  long long since = static_cast<long long>(now) - kDefaultDays * 86400;
  long long until = static_cast<long long>(now);
  bool json = false;
  std::string svgFile, htmlFile;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    bool hasValue = i + 1 < argc;
    // Acts at once: words after it are not looked at, but a bad word before it has already ended
    // the command.
    if (word == "--help" || word == "-h") return Help();
    if (word == "--json") {
      json = true;
    } else if ((word == "--since" || word == "--until") && hasValue) {
      std::string error;
      long long* target = word == "--since" ? &since : &until;
      // The increment steps onto the value, so argv[i] in the message below is the text that
      // failed to parse.
      if (!ctl::ParseTimeSpec(argv[++i], now, target, &error)) {
        return ctl::ReportUsage("report: " + word + " '" + argv[i] + "': " + error, kReportUsage);
      }
    } else if (word == "--host" && hasValue && argv[i + 1][0] != '\0') {
      only.insert(argv[++i]);
    } else if (word == "--svg" && hasValue && argv[i + 1][0] != '\0') {
      svgFile = argv[++i];
    } else if (word == "--html" && hasValue && argv[i + 1][0] != '\0') {
      htmlFile = argv[++i];
    } else if (word == "--since" || word == "--until" || word == "--host" || word == "--svg" ||
               word == "--html") {
      // Reached when the option is the last word or, for --host, --svg and --html, when its value
      // is empty; it must stay below the branches that take the value.
      return ctl::ReportUsage("report: " + word + " needs a value", kReportUsage);
    } else {
      return ctl::ReportUsage(ctl::UnknownWord("report", word), kReportUsage);
    }
  }
  // Checked after the loop because the two options may come in either order. An empty window is
  // refused as well, and so is --until ten days ago without --since, as the default start is only
  // seven days back.
  if (since >= until) {
    return ctl::ReportProblem("the window's start (" + ctl::LocalTime(since) +
                              ") is not before its end (" + ctl::LocalTime(until) +
                              ")");
  }

  lw::report::Timeline timeline(since, until);
  ctl::EventFeed feed;
  feed.progress = true;
  DWORD error = ctl::FeedTimeline(&feed, &timeline);
  if (error != ERROR_SUCCESS) return ctl::ReportError(error);

  std::vector<lw::report::HostFigures> hosts = timeline.Figures();
  // Names match exactly, case included. A name without figures drops out silently, and the order
  // of the figures is kept.
  if (!only.empty()) {
    std::vector<lw::report::HostFigures> kept;
    for (auto& h : hosts) {
      if (only.count(h.host) != 0) kept.push_back(std::move(h));
    }
    hosts.swap(kept);
  }
  lw::report::Window window{since, until};
  std::string text = json ? lw::report::RenderJson(window, hosts)
                          : lw::report::RenderTable(window, hosts);
  fwrite(text.data(), 1, text.size(), stdout);
  // The table or JSON is out before any file is tried, so a file that cannot be written does not
  // cost the reader the figures.
  fflush(stdout);

  // The paths are references to the option strings above, which outlive the table; an empty path
  // means the option was not given.
  const struct {
    const std::string& path;
    std::string (*render)(const lw::report::Window&, const std::vector<lw::report::HostFigures>&);
  } files[] = {{svgFile, lw::report::RenderSvg}, {htmlFile, lw::report::RenderHtml}};
  for (const auto& f : files) {
    if (f.path.empty()) continue;
    std::string problem;
    if (!ctl::ReplaceFile(f.path, f.render(window, hosts), -1, &problem)) {
      // The first failure ends the command: when the SVG fails, the HTML is not attempted.
      return ctl::ReportProblem(problem);
    }
  }
  return 0;
}

}  // namespace

namespace ctl {
const Command kReportCommand = {"report", kReportUsage, Report};
}  // namespace ctl
