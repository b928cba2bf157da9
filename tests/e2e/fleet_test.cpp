// A fleet watched the way an operator watches one, with the real engines:
// three machines (alpha, bravo, charlie), each a network namespace of its
// own with a machine root of its own, its Linewarden service watching a
// gateway and its own loopback, the metrics follower and node_exporter; and
// a monitoring namespace with one Prometheus that scrapes all three and
// evaluates the shipped alert rules, one Alertmanager it sends to, and the
// test's webhook receiver. What an operator is told: an outage that one
// machine sees, and its end; a killed service; a follower that stopped; a
// machine that is gone.
//
// The namespaces share one LAN, 198.51.100.0/24, whose bridge is in the
// monitoring namespace; nothing is added to the test's own namespace, and
// the only names looked up are those of the monitoring namespace's own
// hosts file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console_texts.h"
#include "support/linewdctl.h"
#include "support/loopback_http.h"
#include "support/net_pair.h"
#include "support/run_program.h"
#include "support/service_processes.h"
#include "support/skip.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Labels = std::map<std::string, std::string>;

const char kIp[] = "/bin/ip";
const char kGateway[] = "198.51.100.2";
const char kMonitorAddress[] = "198.51.100.1";
const int kPrometheusPort = 9090;
const int kAlertmanagerPort = 9093;

// How much shorter the test's copy of the shipped rules waits: each text
// of the shipped file and what stands in its place. The follower rewrites
// its file at least every 15 seconds, so a stale threshold of 25 seconds
// still tells a live follower from a stopped one.
const std::pair<const char*, const char*> kShorter[] = {
    {"for: 2m", "for: 1s"},
    {"for: 5m", "for: 1s"},
    {"[1h]) > 300", "[1h]) > 25"},
};

// One alert of a notification that Alertmanager posted.
struct Notice {
  std::string status;  // "firing" or "resolved"
  Labels labels;
  Clock::time_point received;
};

// The alerts of the webhook posts so far, in the order they came.
// Alertmanager writes each alert as {"status":...,"labels":{...},...};
// label values here hold no brace.
std::vector<Notice> NoticesOf(const lwtest::LoopbackReceiver& receiver) {
  static const std::regex alert("\\{\"status\":\"(firing|resolved)\",\"labels\":\\{([^}]*)\\}");
  static const std::regex label("\"([^\"]*)\":\"([^\"]*)\"");
  std::vector<Notice> notices;
  for (const auto& request : receiver.Requests()) {
    const std::string& body = request.body;
    for (std::sregex_iterator it(body.begin(), body.end(), alert), end; it != end; ++it) {
      Notice notice{(*it)[1], {}, request.received};
      std::string labels = (*it)[2];
      for (std::sregex_iterator l(labels.begin(), labels.end(), label); l != end; ++l) {
        notice.labels[(*l)[1]] = (*l)[2];
      }
      notices.push_back(notice);
    }
  }
  return notices;
}

// Whether `notice` has each of `wanted`'s labels with its value.
bool Matches(const Notice& notice, const Labels& wanted) {
  for (const auto& w : wanted) {
    auto found = notice.labels.find(w.first);
    if (found == notice.labels.end() || found->second != w.second) return false;
  }
  return true;
}

// The first notice of `status` with the labels of `wanted`, or null.
const Notice* Find(const std::vector<Notice>& notices, const std::string& status,
                   const Labels& wanted) {
  for (const Notice& n : notices) {
    if (n.status == status && Matches(n, wanted)) return &n;
  }
  return nullptr;
}

// The instances that notices of `alertname` named, each once.
std::vector<std::string> Instances(const std::vector<Notice>& notices, const std::string& alertname) {
  std::vector<std::string> named;
  for (const Notice& n : notices) {
    if (n.labels.count("alertname") == 0 || n.labels.at("alertname") != alertname) continue;
    const std::string& instance = n.labels.count("instance") ? n.labels.at("instance") : "";
    if (std::find(named.begin(), named.end(), instance) == named.end()) named.push_back(instance);
  }
  return named;
}

std::string Describe(const std::vector<Notice>& notices) {
  std::ostringstream text;
  for (const Notice& n : notices) {
    text << n.status;
    for (const auto& l : n.labels) text << " " << l.first << "=" << l.second;
    text << "\n";
  }
  return text.str();
}

// One machine of the fleet.
struct Machine {
  std::string name;
  std::string address;
  std::string ns;
  std::unique_ptr<lwtest::TempRoot> root;
  std::unique_ptr<lwtest::BackgroundProgram> follower;
  std::unique_ptr<lwtest::BackgroundProgram> exporter;
};

class FleetTest : public lwtest::RootTest {
 protected:
  void SetUp() override {
    LW_SKIP_UNLESS(lwtest::WhyNoProgram("prometheus", "prometheus"));
    LW_SKIP_UNLESS(lwtest::WhyNoProgram("prometheus-node-exporter", "prometheus-node-exporter"));
    LW_SKIP_UNLESS(lwtest::WhyNoProgram("prometheus-alertmanager", "prometheus-alertmanager"));
    LW_SKIP_UNLESS(lwtest::WhyNoNamespaces());
    LW_SKIP_UNLESS(lwtest::WhyNoIcmpSocket());
    const std::string id = std::to_string(getpid());
    monitor_ = "lwfleet-mon" + id;
    gateway_ = "lwfleet-gw" + id;
    const char* names[] = {"alpha", "bravo", "charlie"};
    std::string hosts = "127.0.0.1 localhost\n";
    for (size_t i = 0; i < machines_.size(); ++i) {
      Machine& m = machines_[i];
      m.name = names[i];
      m.address = "198.51.100." + std::to_string(11 + i);
      m.ns = "lwfleet-" + m.name + id;
      hosts += m.address + " " + m.name + "\n";
    }
    made_ = true;
    ASSERT_NO_FATAL_FAILURE(lwtest::AddNamespace(monitor_, hosts));
    ASSERT_NO_FATAL_FAILURE(lwtest::AddNamespace(gateway_));
    std::vector<lwtest::LanMember> lan = {{gateway_, kGateway}};
    for (Machine& m : machines_) {
      ASSERT_NO_FATAL_FAILURE(lwtest::AddNamespace(m.ns));
      lan.push_back({m.ns, m.address});
    }
    ASSERT_NO_FATAL_FAILURE(lwtest::AddLan(monitor_, kMonitorAddress, lan));
  }

  void TearDown() override {
    servers_.clear();
    receiver_.reset();
    for (auto m = machines_.rbegin(); m != machines_.rend(); ++m) {
      m->follower.reset();
      m->exporter.reset();
      if (m->root == nullptr) continue;
      On(*m, lwtest::ShellQuote(LW_LINEWD) + " remove");
      for (pid_t pid : lwtest::ServicePids(m->root->path(), LW_LINEWD)) kill(pid, SIGKILL);
    }
    if (!made_) return;
    for (const Machine& m : machines_) lwtest::DeleteNamespace(m.ns);
    lwtest::DeleteNamespace(gateway_);
    lwtest::DeleteNamespace(monitor_);
  }

  // A shell command line run on the machine: in its namespace, on its
  // machine root. Its output (both streams) and status.
  std::string On(const Machine& m, const std::string& line, int* status = nullptr) {
    return lwtest::RunCommand("LINEWARDEN_ROOT=" + lwtest::ShellQuote(m.root->path()) + " " + kIp +
                                  " netns exec " + m.ns + " " + line + " 2>&1",
                              status);
  }
  void Ctl(const Machine& m, const std::string& words) {
    int status = -1;
    std::string out = On(m, lwtest::LinewdctlCommand(words), &status);
    ASSERT_EQ(0, status) << m.name << ": " << words << ": " << out;
  }

  // A program run in a namespace until the test ends.
  std::unique_ptr<lwtest::BackgroundProgram> Background(
      const std::string& ns, std::vector<std::string> argv, const std::string& log,
      const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    argv.insert(argv.begin(), {kIp, "netns", "exec", ns});
    return std::make_unique<lwtest::BackgroundProgram>(argv, root / log, environment);
  }

  void RunInMonitor(const std::function<void()>& work) {
    if (made_) lwtest::RunInNamespace(monitor_, work);
  }

  // The machine's service, watching the gateway and its own loopback every
  // second, its follower, and node_exporter serving only the follower's
  // folder on the LAN.
  void StartMachine(Machine& m) {
    m.root = std::make_unique<lwtest::TempRoot>();
    // The LAN carries echoes before the service's first probe, which would
    // otherwise be an outage of its own.
    int status = -1;
    std::string out = On(m, "ping -c 1 -W 5 " + std::string(kGateway), &status);
    ASSERT_EQ(0, status) << m.name << ": " << out;
    out = On(m, lwtest::ShellQuote(LW_LINEWD) + " install", &status);
    ASSERT_EQ(0, status) << m.name << ": " << out;
    ASSERT_EQ(lwtest::kInstalled, out);
    const std::string parameters =
        "'HKLM\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters'";
    ASSERT_NO_FATAL_FAILURE(Ctl(m, "reg add " + parameters + " RefreshDelay REG_SZ 1 /f"));
    ASSERT_NO_FATAL_FAILURE(Ctl(m, "reg add " + parameters + " ICMPTimeOut REG_SZ 200 /f"));
    ASSERT_NO_FATAL_FAILURE(Ctl(m, "reg add " + parameters + " Alarm REG_SZ False /f"));
    ASSERT_NO_FATAL_FAILURE(Ctl(m, "reg add " + parameters + " Hosts REG_MULTI_SZ " +
                                       std::string(kGateway) + " 127.0.0.1 /f"));
    ASSERT_NO_FATAL_FAILURE(Ctl(m, "send REFRESH"));
    const std::string textfile = m.root->path() + "/textfile";
    fs::create_directory(textfile);
    m.follower = Background(m.ns, {lwtest::LinewdctlPath(), "metrics", "--textfile", textfile, "--follow"},
                            m.name + "-follower.log", {{"LINEWARDEN_ROOT", m.root->path()}});
    m.exporter = Background(m.ns,
                            {"/usr/bin/prometheus-node-exporter",
                             "--web.listen-address=" + m.address + ":9100",
                             "--collector.disable-defaults", "--collector.textfile",
                             "--collector.textfile.directory=" + textfile},
                            m.name + "-node_exporter.log");
  }

  // The monitoring side: the receiver, Alertmanager grouping by alert,
  // instance and host and posting at once, and Prometheus scraping and
  // evaluating every second with the test's copy of the shipped rules.
  void StartMonitor() {
    RunInMonitor([&] { receiver_ = std::make_unique<lwtest::LoopbackReceiver>(); });
    ASSERT_NE(nullptr, receiver_);
    ASSERT_NE(0, receiver_->port());

    std::string rules = lwtest::FileBytes(std::string(LW_SOURCE_DIR) + "/dist/linewarden-alerts.yml");
    for (const auto& shorter : kShorter) {
      size_t at = rules.find(shorter.first);
      ASSERT_NE(std::string::npos, at) << "the shipped rules no longer hold " << shorter.first;
      rules.replace(at, strlen(shorter.first), shorter.second);
    }
    std::ofstream(root / "linewarden-alerts.yml") << rules;

    std::ofstream(root / "alertmanager.yml")
        << "route:\n  receiver: test\n  group_by: [alertname, instance, host]\n"
           "  group_wait: 1s\n  group_interval: 1s\n  repeat_interval: 1h\n"
           "receivers:\n  - name: test\n    webhook_configs:\n"
           "      - url: http://127.0.0.1:"
        << receiver_->port() << "/alerts\n        send_resolved: true\n";
    servers_.push_back(Background(
        monitor_,
        {"/usr/bin/prometheus-alertmanager", "--config.file=" + (root / "alertmanager.yml"),
         "--storage.path=" + (root / "alertmanager"),
         "--web.listen-address=127.0.0.1:" + std::to_string(kAlertmanagerPort),
         "--cluster.listen-address="},
        "alertmanager.log"));

    std::ofstream prometheus(root / "prometheus.yml");
    prometheus << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                  "rule_files:\n  - " << root / "linewarden-alerts.yml" << "\n"
                  "alerting:\n  alertmanagers:\n    - static_configs:\n"
                  "        - targets: ['127.0.0.1:" << kAlertmanagerPort << "']\n"
                  "scrape_configs:\n  - job_name: node\n    static_configs:\n      - targets: [";
    for (const Machine& m : machines_) prometheus << "'" << m.name << ":9100', ";
    prometheus << "]\n";
    prometheus.close();
    servers_.push_back(Background(
        monitor_,
        {"/usr/bin/prometheus", "--config.file=" + (root / "prometheus.yml"),
         "--storage.tsdb.path=" + (root / "tsdb"),
         "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort),
         "--rules.alert.resend-delay=1s"},
        "prometheus.log"));
  }

  // A GET of a page of Prometheus or Alertmanager; its status and body.
  int MonitorGet(int port, const std::string& target, std::string* body) {
    int status = 0;
    RunInMonitor([&] { status = lwtest::LoopbackGet(port, target, body); });
    return status;
  }

  std::vector<Notice> Notices() const { return NoticesOf(*receiver_); }

  // Waits for a notice; a fatal failure that says what came instead when
  // none did, since each later step needs the one before.
  void WaitForNotice(const std::string& status, const Labels& wanted, int seconds) {
    ASSERT_TRUE(lwtest::WaitFor([&] { return Find(Notices(), status, wanted) != nullptr; }, seconds))
        << "no " << status << " notice with the wanted labels; what came:\n"
        << Describe(Notices()) << lwtest::FileBytes(root / "alertmanager.log")
        << lwtest::FileBytes(root / "prometheus.log");
  }

  std::string monitor_, gateway_;
  bool made_ = false;
  std::array<Machine, 3> machines_;
  std::unique_ptr<lwtest::LoopbackReceiver> receiver_;
  std::vector<std::unique_ptr<lwtest::BackgroundProgram>> servers_;
};

TEST_F(FleetTest, OutageKilledServiceAndStoppedFollowerReachTheReceiver) {
  for (Machine& m : machines_) ASSERT_NO_FATAL_FAILURE(StartMachine(m));
  ASSERT_NO_FATAL_FAILURE(StartMonitor());
  Machine& alpha = machines_[0];
  Machine& bravo = machines_[1];
  Machine& charlie = machines_[2];

  // Prometheus sees both hosts up on all three machines, and has found
  // Alertmanager.
  std::string answer;
  ASSERT_TRUE(lwtest::WaitFor(
      [&] {
        return MonitorGet(kPrometheusPort, "/api/v1/query?query=count(linewarden_host_up%3D%3D1)",
                          &answer) == 200 &&
               answer.find("\"6\"]") != std::string::npos;
      },
      60))
      << answer << lwtest::FileBytes(root / "prometheus.log");
  ASSERT_TRUE(lwtest::WaitFor(
      [&] {
        return MonitorGet(kPrometheusPort, "/api/v1/alertmanagers", &answer) == 200 &&
               answer.find("127.0.0.1:" + std::to_string(kAlertmanagerPort)) != std::string::npos;
      },
      30))
      << answer;

  // The gateway stops answering alpha, and only alpha.
  ASSERT_NO_FATAL_FAILURE(lwtest::NamespaceFirewall(
      gateway_,
      "add table inet lwfleet; "
      "add chain inet lwfleet input { type filter hook input priority 0; policy accept; }; "
      "add rule inet lwfleet input ip saddr " + alpha.address + " icmp type echo-request drop"));
  const Clock::time_point outage = Clock::now();
  const Labels alphaDown = {
      {"alertname", "LinewardenHostDown"}, {"instance", "alpha:9100"}, {"host", kGateway}};
  ASSERT_NO_FATAL_FAILURE(WaitForNotice("firing", alphaDown, 90));
  const Notice* firing = Find(Notices(), "firing", alphaDown);
  ASSERT_NE(nullptr, firing);
  const double toNotice = std::chrono::duration<double>(firing->received - outage).count();
  printf("outage to the receiver's notification: %.1f s\n", toNotice);
  RecordProperty("outage_to_notification_ms", static_cast<int>(toNotice * 1000));
  EXPECT_EQ("page", firing->labels.at("severity"));

  // Its end resolves it.
  ASSERT_NO_FATAL_FAILURE(lwtest::NamespaceFirewall(gateway_, "delete table inet lwfleet"));
  ASSERT_NO_FATAL_FAILURE(WaitForNotice("resolved", alphaDown, 90));
  // bravo and charlie watched the same gateway all along.
  EXPECT_EQ(std::vector<std::string>{"alpha:9100"}, Instances(Notices(), "LinewardenHostDown"))
      << Describe(Notices());

  // bravo's service is killed, charlie's follower stops, and alpha goes
  // as far as Prometheus can tell: its node_exporter no longer answers.
  std::vector<pid_t> service = lwtest::ServicePids(bravo.root->path(), LW_LINEWD);
  ASSERT_EQ(1u, service.size());
  ASSERT_EQ(0, kill(service[0], SIGKILL));
  charlie.follower->Stop();
  alpha.exporter->Stop();
  ASSERT_NO_FATAL_FAILURE(WaitForNotice(
      "firing", {{"alertname", "LinewardenServiceStopped"}, {"instance", "bravo:9100"}}, 90));
  for (const char* instance : {"charlie:9100", "alpha:9100"}) {
    ASSERT_NO_FATAL_FAILURE(WaitForNotice(
        "firing",
        {{"alertname", "LinewardenMetricsStale"}, {"instance", instance}, {"severity", "ticket"}},
        90));
  }
  // Each names only its own machines: bravo's follower, which goes on
  // writing for the killed service, raised no stale alert.
  std::vector<Notice> notices = Notices();
  EXPECT_EQ(std::vector<std::string>{"bravo:9100"}, Instances(notices, "LinewardenServiceStopped"))
      << Describe(notices);
  std::vector<std::string> stale = Instances(notices, "LinewardenMetricsStale");
  std::sort(stale.begin(), stale.end());
  EXPECT_EQ((std::vector<std::string>{"alpha:9100", "charlie:9100"}), stale) << Describe(notices);
  EXPECT_TRUE(bravo.follower->Running());
}

}  // namespace
