// The report as one self-contained SVG picture (render.h).
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/report/parts.h"
#include "core/report/render.h"
#include "core/time_text.h"

namespace lw {
namespace report {
namespace {

// The picture's colours; the browser test looks for exactly these.
const char kUpColour[] = "#2ca02c";
const char kDownColour[] = "#d62728";
const char kUnknownColour[] = "#a0a0a0";

// The picture is drawn on a 560-unit width and scales to whatever width it
// is shown at; on a phone it shrinks to about two thirds, which the font
// sizes below still leave readable.
constexpr double kWidth = 560;
constexpr double kMargin = 12;
constexpr double kBarLeft = kMargin;
constexpr double kBarWidth = kWidth - 2 * kMargin;
constexpr double kTop = 60;        // below the title and the legend
constexpr double kHeadingBand = 28;  // the title's line, above the legend
constexpr double kRowHeight = 58;  // a host's name and its bar
constexpr double kBarOffset = 24;  // from a row's top to its bar
constexpr double kBarHeight = 24;
// An outage of a few seconds in a week would be far narrower than a pixel:
// it is drawn at least this wide, so that every outage can be seen.
constexpr double kMinimumOutageWidth = 2;

// The step between the picture's time marks: the shortest of these that
// leaves at most six marks along the window.
int64_t TickStep(int64_t length) {
  static const int64_t kSteps[] = {60,        300,        600,        900,        1800,
                                   3600,      2 * 3600,   3 * 3600,   6 * 3600,   12 * 3600,
                                   86400,     2 * 86400,  7 * 86400,  14 * 86400, 28 * 86400,
                                   91 * 86400, 182 * 86400, 364 * 86400};
  for (int64_t step : kSteps) {
    if (length / step <= 6) return step;
  }
  return std::max<int64_t>(length / 6, 1);
}

std::string TickLabel(int64_t seconds, int64_t step) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  char text[32] = "";
  if (localtime_r(&t, &local) != nullptr) {
    strftime(text, sizeof text, step >= 86400 ? "%b %d" : "%H:%M", &local);
  }
  return text;
}

// Seconds east of UTC at that time, so that marks fall on local hours and
// midnights.
int64_t ZoneOffset(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

std::string Coordinate(double x) { return Format("%.2f", x); }

}  // namespace

namespace {

std::string Picture(const Window& window, const std::vector<HostFigures>& hosts, bool heading) {
  int64_t length = std::max<int64_t>(window.until - window.since, 1);
  auto x = [&](int64_t t) {
    return kBarLeft + kBarWidth * static_cast<double>(t - window.since) / length;
  };
  size_t rows = std::max<size_t>(hosts.size(), 1);
  double height = kTop + rows * kRowHeight + 28;
  // Without its heading the view begins below the title's line, so that
  // everything else stands where it stands in the picture alone.
  double viewTop = heading ? 0 : kHeadingBand;
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 " +
                    (heading ? std::string("0") : Coordinate(viewTop)) + " " + Coordinate(kWidth) + " " +
                    Coordinate(height - viewTop) +
                    "\" width=\"100%\" role=\"img\" font-family=\"sans-serif\">\n";
  if (heading) {
    std::string title = "Linewarden availability, " + ctl::LocalTime(window.since) + " to " +
                        ctl::LocalTime(window.until);
    out += "<title>" + XmlEscape(title) + "</title>\n";
  }
  out += std::string("<rect ") + (heading ? "" : "y=\"" + Coordinate(viewTop) + "\" ") +
         "width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  if (heading) {
    out += "<text x=\"" + Coordinate(kMargin) +
           "\" y=\"22\" font-size=\"17\" font-weight=\"bold\">Linewarden availability</text>\n";
    out += "<text x=\"" + Coordinate(kWidth - kMargin) +
           "\" y=\"22\" font-size=\"13\" text-anchor=\"end\">" +
           XmlEscape(ctl::LocalTime(window.since) + " to " + ctl::LocalTime(window.until)) +
           "</text>\n";
  }
  // The legend.
  const struct {
    const char* colour;
    const char* word;
  } kLegend[] = {{kUpColour, "up"}, {kDownColour, "down"}, {kUnknownColour, "unknown"}};
  double lx = kMargin;
  for (const auto& l : kLegend) {
    out += "<rect x=\"" + Coordinate(lx) + "\" y=\"34\" width=\"13\" height=\"13\" fill=\"" +
           l.colour + "\"/>";
    out += "<text x=\"" + Coordinate(lx + 17) + "\" y=\"46\" font-size=\"14\">" + l.word +
           "</text>\n";
    lx += 84;
  }
  // The time marks, on whole local steps, across every row.
  int64_t step = TickStep(length);
  int64_t offset = ZoneOffset(window.since);
  int64_t first = ((window.since + offset + step - 1) / step) * step - offset;
  if (step >= 7 * 86400) first = window.since;  // weeks and longer: from the start
  double bottom = kTop + rows * kRowHeight;
  for (int64_t t = first; t <= window.until; t += step) {
    std::string tx = Coordinate(x(t));
    out += "<line x1=\"" + tx + "\" y1=\"" + Coordinate(kTop + kBarOffset - 4) + "\" x2=\"" + tx +
           "\" y2=\"" + Coordinate(bottom) + "\" stroke=\"#606060\" stroke-width=\"0.5\"/>";
    const char* anchor = x(t) < kMargin + 20            ? "start"
                         : x(t) > kWidth - kMargin - 20 ? "end"
                                                        : "middle";
    out += "<text x=\"" + tx + "\" y=\"" + Coordinate(bottom + 17) +
           "\" font-size=\"14\" text-anchor=\"" + anchor + "\">" + XmlEscape(TickLabel(t, step)) +
           "</text>\n";
  }
  if (hosts.empty()) {
    out += "<text x=\"" + Coordinate(kMargin) + "\" y=\"" + Coordinate(kTop + 30) +
           "\" font-size=\"15\">No host has events in this window.</text>\n";
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    const HostFigures& h = hosts[i];
    std::string name = XmlEscape(DisplayText(h.host));
    double top = kTop + i * kRowHeight;
    std::string y = Coordinate(top + kBarOffset);
    std::string barHeight = Coordinate(kBarHeight);
    out += "<g>\n<text x=\"" + Coordinate(kMargin) + "\" y=\"" + Coordinate(top + 18) +
           "\" font-size=\"17\">" + name + "</text>\n";
    out += "<text x=\"" + Coordinate(kWidth - kMargin) + "\" y=\"" + Coordinate(top + 18) +
           "\" font-size=\"17\" text-anchor=\"end\">" +
           XmlEscape(FormatAvailability(h.availabilityHundredths)) + "</text>\n";
    std::string host = DisplayText(h.host);
    auto rect = [&](double x0, double x1, const char* colour, const std::string& title) {
      out += "<rect x=\"" + Coordinate(x0) + "\" y=\"" + y + "\" width=\"" +
             Coordinate(x1 - x0) + "\" height=\"" + barHeight + "\" fill=\"" + colour +
             "\"><title>" + XmlEscape(title) + "</title></rect>\n";
    };
    // The ground: grey while unknown, green while watched (the outages are
    // drawn over it in red). A stretch far narrower than a pixel goes into
    // the one before it, so that a log of a million events still makes a
    // picture of a size that a browser opens at once.
    struct Piece {
      int64_t start, end;
      bool unknown, stopped, anyDown;
    };
    std::vector<Piece> ground;
    int64_t unit = std::max<int64_t>(length / static_cast<int64_t>(kBarWidth * 2), 1);
    for (const Segment& seg : h.segments) {
      bool unknown = seg.state == State::kUnknown;
      bool down = seg.state == State::kDown;
      if (!ground.empty() &&
          (ground.back().unknown == unknown || seg.end - seg.start < unit)) {
        ground.back().end = seg.end;
        ground.back().anyDown = ground.back().anyDown || down;
        continue;
      }
      ground.push_back(Piece{seg.start, seg.end, unknown, seg.stopped, down});
    }
    for (const Piece& p : ground) {
      std::string span = " from " + ctl::LocalTime(p.start) + " to " + ctl::LocalTime(p.end) +
                         " (" + FormatSeconds(p.end - p.start) + ")";
      std::string title =
          p.unknown ? host + (p.stopped ? ": unknown: the service did not run" : ": unknown: no report") + span
          : p.anyDown ? host + ": watched" + span + ", the outages in red"
                      : host + ": up" + span;
      rect(x(p.start), x(p.end), p.unknown ? kUnknownColour : kUpColour, title);
    }
    // The outages, each at least a little wide; those closer together than
    // a pixel stand as one, which tells how many it holds.
    const std::vector<Outage>& list = h.outageList;
    for (size_t k = 0; k < list.size();) {
      double x0 = x(list[k].start);
      double x1 = std::max(x(list[k].end), x0 + kMinimumOutageWidth);
      size_t j = k + 1;
      int64_t down = list[k].end - list[k].start;
      while (j < list.size() && x(list[j].start) < x1 + 1) {
        x1 = std::max(x1, std::max(x(list[j].end), x(list[j].start) + kMinimumOutageWidth));
        down += list[j].end - list[j].start;
        ++j;
      }
      if (x1 > kBarLeft + kBarWidth) {
        x0 = std::max(kBarLeft, x0 - (x1 - (kBarLeft + kBarWidth)));
        x1 = kBarLeft + kBarWidth;
      }
      std::string title = j == k + 1 ? OutageTitle(host, list[k])
                                     : host + ": " + std::to_string(j - k) + " outages from " +
                                           ctl::LocalTime(list[k].start) + " to " +
                                           ctl::LocalTime(list[j - 1].end) + ", " +
                                           FormatSeconds(down) + " down in all";
      rect(x0, x1, kDownColour, title);
      k = j;
    }
    out += "</g>\n";
  }
  return out + "</svg>\n";
}

}  // namespace

std::string RenderSvg(const Window& window, const std::vector<HostFigures>& hosts) {
  return Picture(window, hosts, true);
}

std::string RenderSvgWithoutTitle(const Window& window, const std::vector<HostFigures>& hosts) {
  return Picture(window, hosts, false);
}

}  // namespace report
}  // namespace lw
