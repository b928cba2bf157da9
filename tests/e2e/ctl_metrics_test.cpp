// linewdctl metrics and the path its figures take into a monitoring
// system: the text format exact and as promtool reads it, the textfile
// written in one step and again on every event, the example alert rules,
// and, as root, the whole path with real parts: the service watching hosts
// in network namespaces of the test's own, the follower writing the
// textfile, node_exporter serving it and a Prometheus server scraping that,
// both on 127.0.0.1, whose query API answers linewarden_host_up and changes
// after an outage.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console_texts.h"
#include "support/linewdctl.h"
#include "support/loopback_http.h"
#include "support/net_pair.h"
#include "support/report_log.h"
#include "support/report_texts.h"
#include "support/run_program.h"
#include "support/service_processes.h"
#include "support/skip.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using lwtest::ReportLog;

using lwtest::kMetricHeads;

// The metrics of ReportLog::HourExample, with no service installed: the
// totals of the log, and no state of a host, since nothing watches them.
std::string HourMetrics() {
  return std::string(kMetricHeads[0]) + kMetricHeads[1] +
         "linewarden_host_outages_total{host=\"192.0.2.7\"} 1\n"
         "linewarden_host_outages_total{host=\"router1\"} 1\n" +
         kMetricHeads[2] +
         "linewarden_host_downtime_seconds_total{host=\"192.0.2.7\"} 0\n"
         "linewarden_host_downtime_seconds_total{host=\"router1\"} 600\n" +
         kMetricHeads[3] +
         "linewarden_host_last_change_timestamp_seconds{host=\"192.0.2.7\"} 1700002500\n"
         "linewarden_host_last_change_timestamp_seconds{host=\"router1\"} 1700002200\n" +
         kMetricHeads[4] + "linewarden_service_running 0\n";
}

class CtlMetricsTest : public lwtest::RootTest {};

TEST_F(CtlMetricsTest, MetricsOfTheLog) {
  lwtest::ProgramResult empty = lwtest::RunLinewdctl({"metrics"});
  EXPECT_EQ(0, empty.status) << empty.err;
  EXPECT_EQ(std::string(kMetricHeads[0]) + kMetricHeads[1] + kMetricHeads[2] + kMetricHeads[3] +
                kMetricHeads[4] + "linewarden_service_running 0\n",
            empty.out);

  ReportLog log;
  log.HourExample();
  lwtest::ProgramResult r = lwtest::RunLinewdctl({"metrics"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(HourMetrics(), r.out);

  lwtest::ProgramResult bad = lwtest::RunLinewdctl({"metrics", "--textfile"});
  EXPECT_EQ(87, bad.status);
  EXPECT_EQ(0u, bad.err.find("linewdctl: metrics: --textfile needs a folder\nUsage:\n  linewdctl metrics"))
      << bad.err;
}

// promtool, Prometheus' own checker, takes the output, also with host
// names that hold quotes, backslashes, line ends, tabs and bytes that are
// not UTF-8; the label is the entry with the format's three escapes alone.
TEST_F(CtlMetricsTest, PromtoolAcceptsTheOutput) {
  LW_SKIP_UNLESS(lwtest::WhyNoProgram("promtool", "prometheus"));
  ReportLog log;
  log.HourExample();
  log.Outage("q\"uote\\back\nline\ttab\xff", 1700003000);
  log.Outage("caf\xc3\xa9", 1700003000);
  std::string file = root / "metrics.prom";
  int status = -1;
  lwtest::RunCommand(lwtest::LinewdctlCommand("metrics > " + lwtest::ShellQuote(file)), &status);
  ASSERT_EQ(0, status);
  std::string out =
      lwtest::RunCommand("promtool check metrics < " + lwtest::ShellQuote(file) + " 2>&1", &status);
  EXPECT_EQ(0, status) << out << lwtest::FileBytes(file);
  EXPECT_EQ("", out);
  EXPECT_NE(std::string::npos,
            lwtest::FileBytes(file).find(
                "linewarden_host_outages_total{host=\"q\\\"uote\\\\back\\nline\ttab\xc3\xbf\"} 1\n"))
      << lwtest::FileBytes(file);
}

// The example rules load, and the host-down rule fires after its two
// minutes of a host at 0, and not before.
TEST_F(CtlMetricsTest, AlertRulesCheckAndFire) {
  LW_SKIP_UNLESS(lwtest::WhyNoProgram("promtool", "prometheus"));
  int status = -1;
  std::string rules = std::string(LW_SOURCE_DIR) + "/dist/linewarden-alerts.yml";
  std::string out = lwtest::RunCommand("promtool check rules " + lwtest::ShellQuote(rules) + " 2>&1",
                                       &status);
  EXPECT_EQ(0, status) << out;
  std::string test = std::string(LW_SOURCE_DIR) + "/tests/e2e/linewarden_alerts_test.yml";
  out = lwtest::RunCommand("promtool test rules " + lwtest::ShellQuote(test) + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
}

// The textfile is written in one step, readable by node_exporter's user,
// and with --follow again after every new event.
TEST_F(CtlMetricsTest, TextfileInOneStepAndAgainOnEveryEvent) {
  ReportLog log;
  log.HourExample();
  fs::create_directory(root / "textfile");
  std::string prom = root / "textfile/linewarden.prom";
  lwtest::ProgramResult r = lwtest::RunLinewdctl({"metrics", "--textfile", root / "textfile"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ(HourMetrics(), lwtest::FileBytes(prom));
  struct stat st;
  ASSERT_EQ(0, stat(prom.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ(1, std::distance(fs::directory_iterator(root / "textfile"), fs::directory_iterator()))
      << "a temporary file was left behind";

  // A link in place of the folder is not followed.
  fs::create_directory_symlink(root / "textfile", root / "linked");
  r = lwtest::RunLinewdctl({"metrics", "--textfile", root / "linked"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("linewdctl: metrics: cannot write " + (root / "linked") +
                ": a symbolic link, which is not followed\n",
            r.err);

  fs::remove(prom);
  lwtest::BackgroundProgram follower(
      {lwtest::LinewdctlPath(), "metrics", "--textfile", root / "textfile", "--follow"},
      root / "follower.log");
  ASSERT_TRUE(lwtest::WaitFor([&] { return lwtest::FileBytes(prom) == HourMetrics(); }, 30))
      << lwtest::FileBytes(root / "follower.log");
  log.Restored("192.0.2.7", 1700002800, "5 minutes, 0 seconds");
  EXPECT_TRUE(lwtest::WaitFor(
      [&] {
        return lwtest::FileBytes(prom).find(
                   "linewarden_host_downtime_seconds_total{host=\"192.0.2.7\"} 300\n") !=
               std::string::npos;
      },
      30))
      << lwtest::FileBytes(prom);
  EXPECT_TRUE(follower.Running());
  follower.Stop();
  EXPECT_EQ("", lwtest::FileBytes(root / "follower.log"));
}

// The service's state comes from its manager, and the follower writes at
// least every 15 seconds: a service killed without its supervisor writes no
// event, and still shows as not running, with no host state left over, in
// the file and on the command line. It watches loopback alone.
class MetricsOfARealServiceTest : public CtlMetricsTest {
 protected:
  // Whatever the test left: the service's processes, by process id, and its
  // entry.
  void TearDown() override {
    for (pid_t pid : lwtest::ServicePids(root.path(), LW_LINEWD)) kill(pid, SIGKILL);
    lwtest::RunProgram({LW_LINEWD, "remove"});
  }
};

TEST_F(MetricsOfARealServiceTest, AKilledServiceShowsWithoutAnEvent) {
  LW_SKIP_UNLESS(lwtest::WhyNoIcmpSocket());
  lwtest::ProgramResult installed = lwtest::RunProgram({LW_LINEWD, "install"});
  ASSERT_EQ(lwtest::kInstalled, installed.out) << installed.err;
  const std::string parameters =
      "HKLM\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters";
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"reg", "add", parameters, "RefreshDelay", "REG_SZ", "1", "/f"},
        {"reg", "add", parameters, "Hosts", "REG_MULTI_SZ", "127.0.0.1", "/f"},
        {"send", "REFRESH"}}) {
    lwtest::ProgramResult r = lwtest::RunLinewdctl(words);
    ASSERT_EQ(0, r.status) << words[0] << ": " << r.err;
  }
  fs::create_directory(root / "textfile");
  std::string prom = root / "textfile/linewarden.prom";
  lwtest::BackgroundProgram follower(
      {lwtest::LinewdctlPath(), "metrics", "--textfile", root / "textfile", "--follow"},
      root / "follower.log");
  ASSERT_TRUE(lwtest::WaitFor(
      [&] {
        std::string now = lwtest::FileBytes(prom);
        return now.find("linewarden_host_up{host=\"127.0.0.1\"} 1\n") != std::string::npos &&
               now.find("linewarden_service_running 1\n") != std::string::npos;
      },
      30))
      << lwtest::FileBytes(prom) << lwtest::FileBytes(root / "follower.log");

  std::vector<pid_t> service = lwtest::ServicePids(root.path(), LW_LINEWD);
  ASSERT_EQ(1u, service.size());
  lwtest::ProgramResult before = lwtest::RunLinewdctl({"events", "-n", "1", "--json"});
  ASSERT_EQ(0, kill(service[0], SIGKILL));
  EXPECT_TRUE(lwtest::WaitFor(
      [&] {
        std::string now = lwtest::FileBytes(prom);
        return now.find("linewarden_service_running 0\n") != std::string::npos &&
               now.find("linewarden_host_up{") == std::string::npos &&
               now.find("linewarden_host_outages_total{host=\"127.0.0.1\"} 0\n") !=
                   std::string::npos;
      },
      40))
      << lwtest::FileBytes(prom);
  // The end of the process woke the follower; with nothing more to wake
  // it, it writes again all the same, for node_exporter's mtime.
  auto modified = [&] {
    struct stat st = {};
    stat(prom.c_str(), &st);
    return std::make_pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  auto written = modified();
  EXPECT_TRUE(lwtest::WaitFor([&] { return modified() != written; }, 40));
  // No event told it: the log ends where it ended before the kill.
  EXPECT_EQ(before.out, lwtest::RunLinewdctl({"events", "-n", "1", "--json"}).out);
  lwtest::ProgramResult once = lwtest::RunLinewdctl({"metrics"});
  EXPECT_EQ(0, once.status) << once.err;
  EXPECT_EQ(lwtest::FileBytes(prom), once.out);
  EXPECT_TRUE(follower.Running());
  follower.Stop();
  EXPECT_EQ("", lwtest::FileBytes(root / "follower.log"));
}

// ---------------------------------------------------------------------------
// The whole path with real parts.

// linewarden_host_up by host, from a Prometheus query answer.
std::map<std::string, std::string> HostUp(const std::string& answer) {
  std::map<std::string, std::string> up;
  static const std::regex sample("\\{\"metric\":\\{([^}]*)\\},\"value\":\\[[^,]+,\"([^\"]+)\"\\]\\}");
  static const std::regex host("\"host\":\"([^\"]*)\"");
  for (std::sregex_iterator it(answer.begin(), answer.end(), sample), end; it != end; ++it) {
    std::string labels = (*it)[1];
    std::smatch m;
    if (std::regex_search(labels, m, host)) up[m[1]] = (*it)[2];
  }
  return up;
}

class PrometheusPathTest : public CtlMetricsTest {
 protected:
  void SetUp() override {
    LW_SKIP_UNLESS(lwtest::WhyNoProgram("prometheus", "prometheus"));
    LW_SKIP_UNLESS(lwtest::WhyNoProgram("prometheus-node-exporter", "prometheus-node-exporter"));
    LW_SKIP_UNLESS(lwtest::WhyNoNamespaces());
    LW_SKIP_UNLESS(lwtest::WhyNoIcmpSocket());
    std::string id = std::to_string(getpid());
    watcher_ = "lwprom-w" + id;
    target_ = "lwprom-t" + id;
    ASSERT_NO_FATAL_FAILURE(
        lwtest::AddNamespacePair(watcher_, target_, "lwpw" + id, "lwpt" + id));
  }

  void TearDown() override {
    servers_.clear();
    if (watcher_.empty()) return;
    InWatcher(std::string(LW_LINEWD) + " remove");
    for (pid_t pid : lwtest::ServicePids(root.path(), LW_LINEWD)) kill(pid, SIGKILL);
    lwtest::DeleteNamespacePair(watcher_, target_);
  }

  // A command line run in the watcher's namespace; its output and status.
  std::string InWatcher(const std::string& line, int* status = nullptr) {
    return lwtest::RunCommand("ip netns exec " + watcher_ + " " + line + " 2>&1", status);
  }
  void Ctl(const std::string& words) {
    int status = -1;
    std::string out = InWatcher(lwtest::LinewdctlCommand(words), &status);
    ASSERT_EQ(0, status) << words << ": " << out;
  }

  lwtest::BackgroundProgram& Start(const std::vector<std::string>& argv, const std::string& log) {
    servers_.push_back(std::make_unique<lwtest::BackgroundProgram>(argv, root / log));
    return *servers_.back();
  }

  std::string watcher_, target_;
  std::vector<std::unique_ptr<lwtest::BackgroundProgram>> servers_;
};

TEST_F(PrometheusPathTest, PrometheusAnswersHostUpAndSeesTheOutage) {
  // The service in the watcher's namespace, watching its own loopback and
  // the target, once a second.
  int status = -1;
  std::string out = InWatcher(lwtest::ShellQuote(LW_LINEWD) + " install", &status);
  ASSERT_EQ(0, status) << out;
  ASSERT_EQ(lwtest::kInstalled, out);
  const std::string parameters =
      "'HKLM\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters'";
  ASSERT_NO_FATAL_FAILURE(Ctl("reg add " + parameters + " RefreshDelay REG_SZ 1 /f"));
  ASSERT_NO_FATAL_FAILURE(Ctl("reg add " + parameters + " ICMPTimeOut REG_SZ 200 /f"));
  ASSERT_NO_FATAL_FAILURE(
      Ctl("reg add " + parameters + " Hosts REG_MULTI_SZ 192.0.2.2 127.0.0.1 /f"));
  ASSERT_NO_FATAL_FAILURE(Ctl("send REFRESH"));

  // The follower, node_exporter reading only its textfile folder, and a
  // Prometheus server scraping only that node_exporter, all on loopback.
  fs::create_directory(root / "textfile");
  Start({lwtest::LinewdctlPath(), "metrics", "--textfile", root / "textfile", "--follow"},
        "follower.log");
  int exporterPort = lwtest::FreeLoopbackPort();
  ASSERT_NE(0, exporterPort);
  Start({"/usr/bin/prometheus-node-exporter",
         "--web.listen-address=127.0.0.1:" + std::to_string(exporterPort),
         "--collector.disable-defaults", "--collector.textfile",
         "--collector.textfile.directory=" + (root / "textfile")},
        "node_exporter.log");
  std::ofstream(root / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
         "scrape_configs:\n  - job_name: node\n    static_configs:\n"
         "      - targets: ['127.0.0.1:"
      << exporterPort << "']\n";
  int prometheusPort = lwtest::FreeLoopbackPort();
  ASSERT_NE(0, prometheusPort);
  Start({"/usr/bin/prometheus", "--config.file=" + (root / "prometheus.yml"),
         "--storage.tsdb.path=" + (root / "tsdb"),
         "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
        "prometheus.log");

  // node_exporter serves the textfile over HTTP.
  std::string page;
  EXPECT_TRUE(lwtest::WaitFor(
      [&] {
        return lwtest::LoopbackGet(exporterPort, "/metrics", &page) == 200 &&
               page.find("linewarden_host_up{host=\"192.0.2.2\"} 1\n") != std::string::npos &&
               page.find("linewarden_host_up{host=\"127.0.0.1\"} 1\n") != std::string::npos;
      },
      60))
      << page << lwtest::FileBytes(root / "node_exporter.log");

  // Prometheus answers with both hosts up.
  const std::string query = "/api/v1/query?query=linewarden_host_up";
  std::map<std::string, std::string> up;
  std::map<std::string, std::string> allUp = {{"127.0.0.1", "1"}, {"192.0.2.2", "1"}};
  ASSERT_TRUE(lwtest::WaitFor(
      [&] {
        std::string answer;
        if (lwtest::LoopbackGet(prometheusPort, query, &answer) != 200) return false;
        up = HostUp(answer);
        return up == allUp;
      },
      60))
      << lwtest::FileBytes(root / "prometheus.log");

  // An outage: the target drops echo requests.
  lwtest::NamespaceFirewall(
      target_,
      "add table inet lwprom; "
      "add chain inet lwprom input { type filter hook input priority 0; policy accept; }; "
      "add rule inet lwprom input icmp type echo-request drop");
  std::map<std::string, std::string> oneDown = {{"127.0.0.1", "1"}, {"192.0.2.2", "0"}};
  EXPECT_TRUE(lwtest::WaitFor(
      [&] {
        std::string answer;
        if (lwtest::LoopbackGet(prometheusPort, query, &answer) != 200) return false;
        up = HostUp(answer);
        return up == oneDown;
      },
      60))
      << lwtest::FileBytes(root / "textfile/linewarden.prom");
  std::string answer;
  ASSERT_EQ(200, lwtest::LoopbackGet(prometheusPort,
                                     "/api/v1/query?query=linewarden_host_outages_total", &answer));
  EXPECT_NE(std::string::npos, answer.find("\"host\":\"192.0.2.2\"")) << answer;

  // And its end.
  lwtest::NamespaceFirewall(target_, "delete table inet lwprom");
  EXPECT_TRUE(lwtest::WaitFor(
      [&] {
        std::string a;
        if (lwtest::LoopbackGet(prometheusPort, query, &a) != 200) return false;
        up = HostUp(a);
        return up == allUp;
      },
      60));

  // A stop of the service, which its manager writes to the System log as
  // 7036: the service no longer runs, and nothing is known of the hosts.
  ASSERT_NO_FATAL_FAILURE(Ctl("sc stop Linewarden"));
  std::string textfile;
  EXPECT_TRUE(lwtest::WaitFor(
      [&] {
        textfile = lwtest::FileBytes(root / "textfile/linewarden.prom");
        return textfile.find("linewarden_service_running 0\n") != std::string::npos &&
               textfile.find("linewarden_host_up{") == std::string::npos;
      },
      60))
      << textfile;
  EXPECT_TRUE(lwtest::WaitFor(
      [&] {
        std::string a;
        return lwtest::LoopbackGet(prometheusPort, "/api/v1/query?query=linewarden_service_running",
                                   &a) == 200 &&
               a.find("\"value\":[") != std::string::npos &&
               a.find("\"0\"]") != std::string::npos;
      },
      60));
}

}  // namespace
