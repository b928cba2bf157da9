#include "support/net_pair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/temp_root.h"

namespace lwtest {

void AddNamespacePair(const std::string& watcher, const std::string& target,
                      const std::string& linkW, const std::string& linkT) {
  for (const std::string& ns : {watcher, target}) {
    std::filesystem::create_directories("/etc/netns/" + ns);
    std::ofstream("/etc/netns/" + ns + "/resolv.conf") << "nameserver 127.0.0.1\n";
  }
  const std::string steps[] = {
      "ip netns add " + watcher,
      "ip netns add " + target,
      "ip link add " + linkW + " type veth peer name " + linkT,
      "ip link set " + linkW + " netns " + watcher,
      "ip link set " + linkT + " netns " + target,
      "ip -n " + watcher + " link set lo up",
      "ip -n " + target + " link set lo up",
      "ip -n " + watcher + " addr add 192.0.2.1/24 dev " + linkW,
      "ip -n " + target + " addr add 192.0.2.2/24 dev " + linkT,
      "ip -n " + watcher + " link set " + linkW + " up",
      "ip -n " + target + " link set " + linkT + " up",
  };
  for (const std::string& step : steps) {
    int status = -1;
    RunCommand(step + " 2>&1", &status);
    ASSERT_EQ(status, 0) << step;
  }
}

void DeleteNamespacePair(const std::string& watcher, const std::string& target) {
  for (const std::string& ns : {watcher, target}) {
    RunCommand("ip netns del " + ns + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + ns, ec);
  }
}

void NamespaceFirewall(const std::string& ns, const std::string& rules) {
  int status = -1;
  std::string out = RunCommand("ip netns exec " + ns + " nft " + ShellQuote(rules) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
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
