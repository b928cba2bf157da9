#include "support/service_processes.h"

#include <unistd.h>

#include <filesystem>

#include "support/process_files.h"

namespace lwtest {

std::vector<pid_t> ServicePids(const std::string& root, const std::string& executable) {
  namespace fs = std::filesystem;
  std::vector<pid_t> pids;
  std::error_code ec;
  std::string image = fs::canonical(executable, ec).string();
  std::string prefix = root + "/";
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == getpid()) continue;
    std::error_code e2;
    if (fs::read_symlink(proc.path() / "exe", e2).string() != image) continue;
    for (const auto& file : OpenFiles(pid)) {
      if (file.second.compare(0, prefix.size(), prefix) == 0) {
        pids.push_back(pid);
        break;
      }
    }
  }
  return pids;
}

}  // namespace lwtest
