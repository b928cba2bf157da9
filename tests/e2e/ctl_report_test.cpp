// linewdctl report, run as an operator runs it, on events written through
// the layer into the test's own machine root: the table and JSON, the
// picture and the page (parsed as XML, and looked at in a real browser),
// the files it writes, and its progress on a long log.
#include <fcntl.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/linewdctl.h"
#include "support/report_log.h"
#include "support/report_texts.h"
#include "support/skip.h"
#include "support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using lwtest::ReportLog;

lwtest::ProgramResult Ctl(const std::vector<std::string>& words) {
  return lwtest::RunLinewdctl(words, {{"TZ", "UTC"}});
}

const std::vector<std::string> kHour = {"--since", "2023-11-14 22:00", "--until",
                                        "2023-11-14 23:00"};

std::vector<std::string> Words(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class CtlReportTest : public lwtest::RootTest {};

TEST_F(CtlReportTest, TableAndJsonOfTheLog) {
  ReportLog log;
  log.HourExample();
  lwtest::ProgramResult r = Ctl(Words({"report"}, kHour));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(
      lwtest::kHourTable,
      r.out);

  r = Ctl(Words({"report", "--host", "router1", "--json"}, kHour));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "{\"since\":1699999200,\"until\":1700002800,\"since_time\":\"2023-11-14T22:00:00Z\","
      "\"until_time\":\"2023-11-14T23:00:00Z\",\"hosts\":["
      "{\"host\":\"router1\",\"outages\":1,\"downtime_seconds\":600,\"up_seconds\":2400,"
      "\"unknown_seconds\":600,\"availability_percent\":80.00,\"longest_outage_seconds\":600,"
      "\"mean_time_to_restore_seconds\":600,\"state\":\"up\",\"state_since\":1700002200,"
      "\"outage_list\":[{\"start\":1699999800,\"end\":1700000400,\"seconds\":600,"
      "\"ended\":\"restored\",\"began_before_window\":false}]}]}\n",
      r.out);
  // A JSON reader takes it.
  std::ofstream(root / "report.json") << r.out;
  int status = -1;
  std::string parsed = lwtest::RunCommand(
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "print(d[\"hosts\"][0][\"availability_percent\"])' " +
          lwtest::ShellQuote(root / "report.json") + " 2>&1",
      &status);
  EXPECT_EQ(0, status) << parsed;
  EXPECT_EQ("80.0\n", parsed);
}

// The default window is the last seven days, up to now.
TEST_F(CtlReportTest, DefaultWindowIsTheLastSevenDays) {
  ReportLog log;
  int64_t now = time(nullptr);
  log.Start(now - 8 * 86400);
  log.FirstSuccess("192.0.2.7", now - 8 * 86400);
  log.Outage("192.0.2.7", now - 86400);
  lwtest::ProgramResult r = Ctl({"report", "--json"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\"outages\":1,\"downtime_seconds\":8640"))
      << r.out;  // 86400 s give or take the seconds between the log and the report
  EXPECT_NE(std::string::npos, r.out.find("\"state\":\"down\",\"state_since\":" +
                                          std::to_string(now - 86400)));
}

TEST_F(CtlReportTest, RefusesWhatItCannotRead) {
  const struct {
    std::vector<std::string> words;
    int status;
    std::string err;
  } cases[] = {
      {{"report", "--since", "yesterday noon"}, 87,
       "linewdctl: report: --since 'yesterday noon': expected YYYY-MM-DD[ HH:MM[:SS]], today, "
       "yesterday, or -N followed by s, m, h or d\nUsage:\n"},
      {{"report", "--until", "2023-02-30"}, 87,
       "linewdctl: report: --until '2023-02-30': there is no day 30 in 2023-02\nUsage:\n"},
      {{"report", "--since", "2023-11-14 23:00", "--until", "2023-11-14 22:00"}, 1,
       "linewdctl: report: the window's start (2023-11-14 23:00:00) is not before its end "
       "(2023-11-14 22:00:00)\n"},
      {{"report", "--svg"}, 87, "linewdctl: report: --svg needs a value\nUsage:\n"},
  };
  for (const auto& c : cases) {
    lwtest::ProgramResult r = Ctl(c.words);
    EXPECT_EQ(c.status, r.status) << c.words.back();
    EXPECT_EQ(0u, r.err.find(c.err)) << r.err;
    EXPECT_EQ("", r.out);
  }
  lwtest::ProgramResult help = Ctl({"report", "--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos,
            help.out.find("An outage open when the service started again or stopped ends there"));
}

// The picture and the page stand alone: the SVG is well-formed XML, the
// page loads nothing and runs nothing.
TEST_F(CtlReportTest, PictureAndPageStandAlone) {
  LW_SKIP_UNLESS(lwtest::WhyNoProgram("python3", "python3"));
  ReportLog log;
  log.HourExample();
  // A host whose name is made to break out of the markup.
  log.Outage("<b onmouseover=\"x\">&amp;\x1b", 1699999200 + 100);
  std::string svg = root / "out.svg", html = root / "out.html";
  lwtest::ProgramResult r = Ctl(Words({"report", "--svg", svg, "--html", html}, kHour));
  ASSERT_EQ(0, r.status) << r.err;
  int status = -1;
  std::string out = lwtest::RunCommand(
      "python3 -c 'import sys, xml.parsers.expat as e; p = e.ParserCreate(); "
      "p.Parse(open(sys.argv[1], \"rb\").read(), True); print(\"ok\")' " +
          lwtest::ShellQuote(svg) + " 2>&1",
      &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ("ok\n", out);
  std::string page = lwtest::FileBytes(html);
  std::string picture = lwtest::FileBytes(svg);
  // The page holds the picture from its legend on: the page's title is
  // its one title, and each table has a heading.
  EXPECT_NE(std::string::npos, page.find(picture.substr(picture.find("<rect x=")))) << page;
  EXPECT_EQ(std::string::npos, page.find("<title>Linewarden availability,")) << page;
  const std::string h1 = "<h1>Linewarden availability</h1>";
  size_t title = page.find(h1, page.find("<body>"));
  EXPECT_NE(std::string::npos, title);
  EXPECT_EQ(std::string::npos, page.find("Linewarden availability", title + h1.size())) << page;
  int tables = 0;
  for (size_t at = page.find("<table>"); at != std::string::npos; at = page.find("<table>", at + 1)) {
    ++tables;
    EXPECT_EQ(at, page.find("</h2>\n<table>", page.rfind("<h2>", at)) + 6) << page;
  }
  EXPECT_EQ(2, tables);
  for (const std::string& text : {page, picture}) {
    EXPECT_NE(std::string::npos, text.find("&lt;b onmouseover=&quot;x&quot;&gt;&amp;amp;\\x1b"));
    for (const char* banned : {"<script", "<b ", "src=", "href=", "url(", "@import", "https:",
                               "<link", "<iframe", "<object", "<img"}) {
      EXPECT_EQ(std::string::npos, text.find(banned)) << banned;
    }
    // The one address in either is the SVG namespace's name, which loads nothing.
    size_t http = text.find("http:");
    EXPECT_EQ(text.find("http://www.w3.org/2000/svg\""), http);
    EXPECT_EQ(std::string::npos, text.find("http:", http + 1));
  }
  EXPECT_NE(std::string::npos, page.find("<meta name=\"viewport\" content=\"width=device-width"));
  EXPECT_NE(std::string::npos, page.find("Content-Security-Policy\" content=\"default-src 'none'"));
}

// The README's example, run again, gives the picture checked in beside it.
TEST_F(CtlReportTest, ReadmeExampleGivesTheCheckedInPicture) {
  ReportLog log;
  log.DayExample();
  std::string svg = root / "example.svg";
  lwtest::ProgramResult r =
      Ctl({"report", "--since", "2023-11-14", "--until", "2023-11-15", "--svg", svg});
  ASSERT_EQ(0, r.status) << r.err;
  // After a deliberate change of the picture: LW_REGENERATE_DOC=1 writes it
  // anew for the commit that makes the change.
  if (getenv("LW_REGENERATE_DOC") != nullptr) {
    fs::copy_file(svg, std::string(LW_SOURCE_DIR) + "/doc/report-example.svg",
                  fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(lwtest::FileBytes(std::string(LW_SOURCE_DIR) + "/doc/report-example.svg"), lwtest::FileBytes(svg))
      << "doc/report-example.svg is not what the README's example gives now";
  std::string readme = lwtest::FileBytes(std::string(LW_SOURCE_DIR) + "/README.md");
  EXPECT_NE(std::string::npos, readme.find(r.out)) << "the README's example output:\n" << r.out;
}

// A file is replaced in one step, and never written through a link: a link
// at its name is replaced, a link on the way to it is refused.
TEST_F(CtlReportTest, WritesFilesNeverThroughALink) {
  ReportLog log;
  log.HourExample();
  std::string victim = root / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, root / "link.svg");
  lwtest::ProgramResult r = Ctl(Words({"report", "--svg", root / "link.svg"}, kHour));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("precious", lwtest::FileBytes(victim));
  EXPECT_FALSE(fs::is_symlink(root / "link.svg"));
  EXPECT_EQ(0u, lwtest::FileBytes(root / "link.svg").find("<svg "));

  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "folder");
  r = Ctl(Words({"report", "--html", root / "folder/page.html"}, kHour));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("linewdctl: report: cannot write " + (root / "folder") +
                ": a symbolic link, which is not followed\n",
            r.err);
  EXPECT_TRUE(fs::is_empty(root / "real"));

  r = Ctl(Words({"report", "--svg", root / "missing/x.svg"}, kHour));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("linewdctl: report: cannot write " + (root / "missing") +
                ": No such file or directory\n",
            r.err);
  // Nothing but the files asked for is left behind.
  for (const auto& entry : fs::directory_iterator(root.path())) {
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp"))
        << entry.path();
  }
}

// On a terminal a long reading tells how far it has come; in a pipe it
// says nothing.
TEST_F(CtlReportTest, TellsItsProgressOnATerminal) {
  ReportLog log;
  log.HourExample();
  log.Many(250000, 1699999200 + 3000);
  int master = -1;
  fflush(nullptr);
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    int out = open("/dev/null", O_WRONLY);
    dup2(out, STDOUT_FILENO);
    setenv("TZ", "UTC", 1);
    execl(lwtest::LinewdctlPath().c_str(), "linewdctl", "report", "--since", "2023-11-14 22:00",
          "--until", "2023-11-14 23:00", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<size_t>(n));
  close(master);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(std::string::npos, seen.find("\rlinewdctl: 100000 events read")) << seen;
  EXPECT_NE(std::string::npos, seen.find("\rlinewdctl: 200000 events read")) << seen;
  EXPECT_NE(std::string::npos,
            seen.find("\rlinewdctl: " + std::to_string(log.count()) + " events read\r\n"))
      << seen;

  lwtest::ProgramResult piped = Ctl(Words({"report"}, kHour));
  EXPECT_EQ(0, piped.status);
  EXPECT_EQ("", piped.err);
}

// ---------------------------------------------------------------------------
// The page in a real browser: headless Chromium, in a network namespace of
// the test's own with nothing but loopback, takes a screenshot of the page
// at a phone's width and at a desktop's, and the bar of the host's row
// shows green, red from minute 10 to minute 20, green, grey from minute 40
// to minute 50 while the service was stopped, and green.

struct Image {
  int width = 0, height = 0;
  std::string rgb;
  const unsigned char* At(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * width + x);
  }
};

bool ReadPpm(const std::string& path, Image* image) {
  std::string data = lwtest::FileBytes(path);
  std::istringstream in(data);
  std::string magic;
  int maximum = 0;
  in >> magic >> image->width >> image->height >> maximum;
  if (magic != "P6" || maximum != 255) return false;
  in.get();
  image->rgb = data.substr(static_cast<size_t>(in.tellg()));
  return image->rgb.size() == static_cast<size_t>(3 * image->width * image->height);
}

enum Colour { kOther, kUp, kDown, kUnknown };

// The picture's three colours, with room for the browser's colour handling.
Colour ColourOf(const unsigned char* p) {
  auto near = [p](int r, int g, int b) {
    return std::abs(p[0] - r) <= 24 && std::abs(p[1] - g) <= 24 && std::abs(p[2] - b) <= 24;
  };
  if (near(0x2c, 0xa0, 0x2c)) return kUp;
  if (near(0xd6, 0x27, 0x28)) return kDown;
  if (near(0xa0, 0xa0, 0xa0)) return kUnknown;
  return kOther;
}

class BrowserTest : public CtlReportTest {
 protected:
  void SetUp() override {
    LW_SKIP_UNLESS(lwtest::WhyNoProgram("chromium", "chromium"));
    LW_SKIP_UNLESS(lwtest::WhyNoProgram("python3", "python3"));
    LW_SKIP_UNLESS(lwtest::WhyNoNamespaces());
    ns_ = "lwbrowser-" + std::to_string(getpid());
    int status = -1;
    std::string out = lwtest::RunCommand("ip netns add " + ns_ + " 2>&1 && ip -n " + ns_ +
                                             " link set lo up 2>&1",
                                         &status);
    ASSERT_EQ(0, status) << out;
  }
  void TearDown() override {
    if (!ns_.empty()) lwtest::RunCommand("ip netns del " + ns_ + " 2>/dev/null");
  }

  // A screenshot of the local file at the given window size.
  bool Screenshot(const std::string& page, int width, int height, Image* image) {
    std::string png = root / ("shot-" + std::to_string(width) + ".png");
    std::string profile = root / "chromium";
    // No proxy, no name resolution, none of the browser's own traffic; the
    // namespace holds no way out in any case.
    std::string line =
        "ip netns exec " + ns_ + " env HOME=" + lwtest::ShellQuote(profile) +
        " chromium --headless --no-sandbox --disable-gpu --no-proxy-server"
        " --host-resolver-rules='MAP * ~NOTFOUND' --disable-background-networking"
        " --disable-component-update --disable-sync --disable-extensions --no-first-run"
        " --no-default-browser-check --hide-scrollbars --force-device-scale-factor=1"
        " --user-data-dir=" + lwtest::ShellQuote(profile) +
        " --window-size=" + std::to_string(width) + "," + std::to_string(height) +
        " --screenshot=" + lwtest::ShellQuote(png) + " " +
        lwtest::ShellQuote("file://" + page) + " 2>&1";
    int status = -1;
    std::string out = lwtest::RunCommand(line, &status);
    if (status != 0 || !fs::exists(png)) {
      ADD_FAILURE() << "chromium: " << out;
      return false;
    }
    std::string ppm = png + ".ppm";
    out = lwtest::RunCommand("python3 " + lwtest::ShellQuote(std::string(LW_SOURCE_DIR) +
                                                             "/tests/e2e/png_pixels.py") +
                                 " " + lwtest::ShellQuote(png) + " " + lwtest::ShellQuote(ppm) +
                                 " 2>&1",
                             &status);
    if (status != 0 || !ReadPpm(ppm, image)) {
      ADD_FAILURE() << "cannot read the screenshot: " << out;
      return false;
    }
    return true;
  }

  std::string ns_;
};

TEST_F(BrowserTest, OutageShowsRedInItsPlaceOnAPhoneAndADesktop) {
  ReportLog log;
  log.HourExample();
  std::string page = root / "report.html";
  lwtest::ProgramResult r = Ctl(Words({"report", "--host", "router1", "--html", page}, kHour));
  ASSERT_EQ(0, r.status) << r.err;
  for (int width : {390, 1200}) {
    SCOPED_TRACE("window width " + std::to_string(width));
    Image image;
    ASSERT_TRUE(Screenshot(page, width, 700, &image));
    // The bar's row: the one with the longest run of red, the outage (the
    // legend's red square is far shorter).
    int barY = -1, redStart = 0, redLength = 0;
    for (int y = 0; y < image.height; ++y) {
      int run = 0;
      for (int x = 0; x < image.width; ++x) {
        run = ColourOf(image.At(x, y)) == kDown ? run + 1 : 0;
        if (run > redLength) {
          redLength = run;
          redStart = x - run + 1;
          barY = y;
        }
      }
    }
    ASSERT_GE(barY, 0) << "no red on the page";
    // The bar's ends: from the outage outwards, as far as its colours go,
    // over the pixel or two where one stretch blends into the next.
    auto bar = [&](int x) {
      for (int k = 0; k < 3; ++k) {
        int at = x + (x < redStart ? -k : k);
        if (at >= 0 && at < image.width && ColourOf(image.At(at, barY)) != kOther) return true;
      }
      return false;
    };
    int left = redStart, right = redStart;
    while (left > 0 && bar(left - 1)) --left;
    while (right + 1 < image.width && bar(right + 1)) ++right;
    while (ColourOf(image.At(left, barY)) == kOther) ++left;
    while (ColourOf(image.At(right, barY)) == kOther) --right;
    double length = right - left + 1;
    // Readable at a glance: the bar spans most of a phone's width, and most
    // of the page's on a desktop (the page keeps to a reading width).
    EXPECT_GT(length, width < 500 ? 0.85 * width : 600);
    EXPECT_LE(right, width - 1);
    // Each stretch, looked at a little inside its ends (the minute in the
    // hour, and the colour there).
    const struct {
      double minute;
      Colour colour;
    } looks[] = {{0.5, kUp},     {5, kUp},       {9.5, kUp},     {10.5, kDown}, {15, kDown},
                 {19.5, kDown},  {20.5, kUp},    {30, kUp},      {39.5, kUp},   {40.5, kUnknown},
                 {45, kUnknown}, {49.5, kUnknown}, {50.5, kUp},  {59.5, kUp}};
    for (const auto& look : looks) {
      int x = left + static_cast<int>(look.minute / 60 * length);
      EXPECT_EQ(look.colour, ColourOf(image.At(x, barY)))
          << "minute " << look.minute << " at x " << x << " of " << left << ".." << right;
    }
  }
}

}  // namespace
