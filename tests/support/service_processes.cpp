#include "support/service_processes.h"

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/process_files.h"

namespace lwtest {
namespace {

// The processes other than this one for which `keep` holds.
std::vector<pid_t> Pids(const std::function<bool(pid_t, const std::filesystem::path&)>& keep) {
  namespace fs = std::filesystem;
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != getpid() && keep(pid, proc.path())) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

std::vector<pid_t> ServicePids(const std::string& root, const std::string& executable) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string image = fs::canonical(executable, ec).string();
  std::string prefix = root + "/";
  return Pids([&](pid_t pid, const fs::path& proc) {
    std::error_code e2;
    if (fs::read_symlink(proc / "exe", e2).string() != image) return false;
    for (const auto& file : OpenFiles(pid)) {
      if (file.second.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  });
}

std::vector<pid_t> FileHolders(const std::string& path) {
  std::error_code ec;
  std::string target = std::filesystem::weakly_canonical(path, ec).string();
  return Pids([&](pid_t pid, const std::filesystem::path&) {
    for (const auto& file : OpenFiles(pid)) {
      if (file.second == target) return true;
    }
    return false;
  });
}

}  // namespace lwtest
