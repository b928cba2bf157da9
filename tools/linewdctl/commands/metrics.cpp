// linewdctl metrics: the service's state as its manager tells it and the
// hosts as the event log tells them, in the Prometheus text exposition
// format, on standard output or as DIR/linewarden.prom for node_exporter's
// textfile collector. With --follow it goes on: it writes the metrics afresh
// on every change of the log and at least every 15 seconds without one, so
// that a service that died without a word shows, and so that the file's
// age tells whether the follower itself still runs.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "core/availability.h"
#include "core/errors.h"
#include "core/event_feed.h"
#include "core/output_file.h"
#include "core/parameter_store.h"
#include "core/report/render.h"

namespace {

const char kMetricsUsage[] =
    "  linewdctl metrics [--textfile DIR] [--follow]\n"
    "                                    the hosts' states and outage totals in the Prometheus\n"
    "                                    text format; --textfile writes DIR/linewarden.prom\n"
    "                                    for node_exporter's textfile collector; --follow\n"
    "                                    writes them again after every new event and at\n"
    "                                    least every 15 seconds\n";

const char kFileName[] = "linewarden.prom";

// The longest time between two writes of --follow. A service killed without
// its supervisor writes no event, and node_exporter's mtime of the file is
// the only sign that the follower lives: both show within this time.
constexpr long long kRewriteMs = 15000;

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

long long MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whether the service runs, from its manager; a service that is not
// installed does not run. When the manager cannot be asked (the error is
// reported), the service is taken as not running, which raises the
// operator's alert rather than silence.
lw::report::ServiceNow AskService(bool* asked) {
  DWORD state = 0;
  *asked = ctl::QueryServiceState(&state);
  lw::report::ServiceNow service;
  service.running = *asked && state == SERVICE_RUNNING ? lw::report::State::kUp
                                                       : lw::report::State::kDown;
  return service;
}

int Metrics(int argc, char** argv) {
  ctl::SetErrorContext("metrics");
  std::string folder;
  bool follow = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--follow") == 0) {
      follow = true;
    } else if (strcmp(argv[i], "--textfile") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        return ctl::ReportUsage("metrics: --textfile needs a folder", kMetricsUsage);
      }
      folder = argv[++i];
    } else {
      return ctl::ReportUsage(ctl::UnknownWord("metrics", argv[i]), kMetricsUsage);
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
  bool asked = true;
  std::string written;
  long long writtenAt = 0;
  for (bool first = true;; first = false) {
    DWORD error = ctl::FeedTimeline(&feed, &timeline);
    if (error != ERROR_SUCCESS) return ctl::ReportError(error);
    std::string text = lw::report::RenderMetrics(timeline.Now(), AskService(&asked));
    // The first round writes even an empty log, so that the collector
    // finds the file; after it a change, or the time since the last write.
    long long now = MonotonicMs();
    if (first || text != written || now - writtenAt >= kRewriteMs) {
      int status = Write(folder, text);
      if (status != 0) return status;
      written = text;
      writtenAt = now;
    }
    if (!follow) return asked ? 0 : ctl::kExitFailure;
    long long left = writtenAt + kRewriteMs - MonotonicMs();
    // A wait that ends early without a change is the watch failing, not a
    // time-out.
    if (!watch.Wait(left > 0 ? static_cast<int>(left) : 0) &&
        MonotonicMs() < writtenAt + kRewriteMs) {
      return ctl::ReportError(ERROR_GEN_FAILURE);
    }
  }
}

}  // namespace

namespace ctl {
const Command kMetricsCommand = {"metrics", kMetricsUsage, Metrics};
}  // namespace ctl
