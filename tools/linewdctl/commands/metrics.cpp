// linewdctl metrics: what the event log says now, in the Prometheus text
// exposition format, on standard output or as DIR/linewarden.prom for
// node_exporter's textfile collector. With --follow it goes on and writes
// the metrics afresh after every new event, waiting for the log to change
// rather than polling it.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "core/availability.h"
#include "core/errors.h"
#include "core/event_feed.h"
#include "core/output_file.h"
#include "core/report/render.h"

namespace {

const char kMetricsUsage[] =
    "  linewdctl metrics [--textfile DIR] [--follow]\n"
    "                                    the hosts' states and outage totals in the Prometheus\n"
    "                                    text format; --textfile writes DIR/linewarden.prom\n"
    "                                    for node_exporter's textfile collector; --follow\n"
    "                                    writes them again after every new event\n";

const char kFileName[] = "linewarden.prom";

// node_exporter reads the file as its own user, not as the writer.
constexpr int kFileMode = 0644;

int Write(const std::string& folder, const std::string& text) {
  if (folder.empty()) {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    return 0;
  }
  std::string problem;
  if (!ctl::ReplaceFile(folder + "/" + kFileName, text, kFileMode, &problem)) {
    return ctl::ReportProblem(problem);
  }
  return 0;
}

int Metrics(int argc, char** argv) {
  ctl::SetErrorContext("metrics");
  std::string folder;
  bool follow = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--follow") == 0) {
      follow = true;
    } else if (strcmp(argv[i], "--textfile") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
      folder = argv[++i];
    } else {
      fprintf(stderr, "Usage:\n%s", kMetricsUsage);
      return ctl::kExitFailure;
    }
  }
  lw::report::Timeline timeline = lw::report::Timeline::WholeLog();
  ctl::EventFeed feed;
  feed.progress = !follow;
  lw::eventlog::ChangeWatch watch;
  // The watch is set up before the first read, so that an event written
  // between that read and the first wait still wakes it.
  if (follow) {
    DWORD error = watch.Open();
    if (error != ERROR_SUCCESS) return ctl::ReportError(error);
  }
  for (bool first = true;; first = false) {
    int64_t before = feed.count;
    DWORD error = ctl::FeedTimeline(&feed, &timeline);
    if (error != ERROR_SUCCESS) return ctl::ReportError(error);
    // The first round writes even an empty log, so that the collector
    // finds the file; after it only new events give a reason to.
    if (first || feed.count != before) {
      int status = Write(folder, lw::report::RenderMetrics(timeline.Now(), timeline.Service()));
      if (status != 0 || !follow) return status;
    }
    if (!watch.Wait(-1)) return ctl::ReportError(ERROR_GEN_FAILURE);
  }
}

}  // namespace

namespace ctl {
const Command kMetricsCommand = {"metrics", kMetricsUsage, Metrics};
}  // namespace ctl
