#include "support/net_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/temp_root.h"

namespace lwtest {

namespace {

// Runs each command line in turn; the first that fails is a fatal failure
// that names it, with what it printed.
void RunSteps(const std::vector<std::string>& steps) {
  for (const std::string& step : steps) {
    int status = -1;
    std::string out = RunCommand(step + " 2>&1", &status);
    ASSERT_EQ(status, 0) << step << ": " << out;
  }
}

}  // namespace

void AddNamespace(const std::string& ns, const std::string& hosts) {
  std::filesystem::create_directories("/etc/netns/" + ns);
  std::ofstream("/etc/netns/" + ns + "/resolv.conf") << "nameserver 127.0.0.1\n";
  if (!hosts.empty()) std::ofstream("/etc/netns/" + ns + "/hosts") << hosts;
  RunSteps({"ip netns add " + ns, "ip -n " + ns + " link set lo up"});
}

void DeleteNamespace(const std::string& ns) {
  RunCommand("ip netns del " + ns + " 2>/dev/null");
  std::error_code ec;
  std::filesystem::remove_all("/etc/netns/" + ns, ec);
}

void AddNamespacePair(const std::string& watcher, const std::string& target,
                      const std::string& linkW, const std::string& linkT) {
  ASSERT_NO_FATAL_FAILURE(AddNamespace(watcher));
  ASSERT_NO_FATAL_FAILURE(AddNamespace(target));
  RunSteps({
      "ip link add " + linkW + " type veth peer name " + linkT,
      "ip link set " + linkW + " netns " + watcher,
      "ip link set " + linkT + " netns " + target,
      "ip -n " + watcher + " addr add 192.0.2.1/24 dev " + linkW,
      "ip -n " + target + " addr add 192.0.2.2/24 dev " + linkT,
      "ip -n " + watcher + " link set " + linkW + " up",
      "ip -n " + target + " link set " + linkT + " up",
  });
}

void DeleteNamespacePair(const std::string& watcher, const std::string& target) {
  DeleteNamespace(watcher);
  DeleteNamespace(target);
}

void AddLan(const std::string& hub, const std::string& hubAddress,
            const std::vector<LanMember>& members) {
  std::vector<std::string> steps = {
      "ip -n " + hub + " link add lan type bridge",
      "ip -n " + hub + " addr add " + hubAddress + "/24 dev lan",
      "ip -n " + hub + " link set lan up",
  };
  // Each link is made in the hub with its other end straight in the
  // member, so that neither end is ever in the test's own namespace.
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string port = "lan" + std::to_string(i);
    const LanMember& m = members[i];
    steps.push_back("ip -n " + hub + " link add " + port + " type veth peer name eth0 netns " + m.ns);
    steps.push_back("ip -n " + hub + " link set " + port + " master lan up");
    steps.push_back("ip -n " + m.ns + " addr add " + m.address + "/24 dev eth0");
    steps.push_back("ip -n " + m.ns + " link set eth0 up");
  }
  RunSteps(steps);
}

void RunInNamespace(const std::string& ns, const std::function<void()>& work) {
  std::string problem;
  std::thread worker([&] {
    // A network namespace belongs to a thread, so only this one moves.
    const std::string path = "/run/netns/" + ns;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      problem = "cannot open " + path + ": " + strerror(errno);
      return;
    }
    int entered = setns(fd, CLONE_NEWNET);
    int error = errno;
    close(fd);
    if (entered != 0) {
      problem = "cannot enter " + path + ": " + strerror(error);
      return;
    }
    work();
  });
  worker.join();
  if (!problem.empty()) ADD_FAILURE() << problem;
}

void NamespaceFirewall(const std::string& ns, const std::string& rules) {
  int status = -1;
  std::string out = RunCommand("ip netns exec " + ns + " nft " + ShellQuote(rules) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
}

long long FirewallPackets(const std::string& ns, const std::string& chain) {
  int status = -1;
  std::string out = RunCommand("ip netns exec " + ns + " nft list chain " + chain + " 2>&1", &status);
  if (status != 0) return -1;
  long long total = 0;
  std::regex counter("counter packets ([0-9]+)");
  for (std::sregex_iterator it(out.begin(), out.end(), counter), end; it != end; ++it) {
    total += std::stoll((*it)[1]);
  }
  return total;
}

long long DurationSeconds(const std::string& text) {
  if (text == "less than 1 second") return 0;
  long long total = 0;
  std::regex part("([0-9]+) (hour|minute|second)s?");
  for (std::sregex_iterator it(text.begin(), text.end(), part), end; it != end; ++it) {
    long long n = std::stoll((*it)[1]);
    std::string unit = (*it)[2];
    total += unit == "hour" ? n * 3600 : unit == "minute" ? n * 60 : n;
  }
  return total;
}

}  // namespace lwtest
