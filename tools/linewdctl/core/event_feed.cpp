#include "core/event_feed.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

namespace ctl {
namespace {

// Records per read: large enough that the query's cost is spread thin,
// small enough that a page of long texts stays a few megabytes.
constexpr int64_t kPage = 8192;
// How often a long reading tells how far it has come.
constexpr int64_t kProgressStep = 100000;

}  // namespace

DWORD FeedTimeline(EventFeed* feed, lw::report::Timeline* timeline) {
  bool tell = feed->progress && isatty(STDERR_FILENO);
  bool told = false;
  std::vector<lw::eventlog::EventRecord> page;
  for (;;) {
    page.clear();
    DWORD error = feed->reader.Read(feed->last, "", &page, kPage);
    if (error != ERROR_SUCCESS) return error;
    bool more = true;
    for (const lw::eventlog::EventRecord& e : page) {
      feed->last = e.record;
      ++feed->count;
      if (tell && feed->count % kProgressStep == 0) {
        fprintf(stderr, "\rlinewdctl: %lld events read", static_cast<long long>(feed->count));
        told = true;
      }
      lw::report::Observation o = lw::report::Classify(e.log, e.source, e.eventId, e.strings);
      if (!timeline->Add(e.timeGenerated, o)) {
        more = false;
        break;
      }
    }
    if (!more || static_cast<int64_t>(page.size()) < kPage) break;
  }
  if (told) fprintf(stderr, "\rlinewdctl: %lld events read\n", static_cast<long long>(feed->count));
  return ERROR_SUCCESS;
}

}  // namespace ctl
