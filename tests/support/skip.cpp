#include "support/skip.h"

#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lwtest {
namespace {

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// `name` as the shell would find it: a path as it stands, a bare name on
// PATH.
bool OnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return Executable(name);
  const char* path = getenv("PATH");
  std::string list = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty() && Executable(dir + "/" + name)) return true;
    start = end + 1;
  }
  return false;
}

bool CanOpen(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

std::string WhyUnderThreadSanitizer(const std::string& why) {
#if defined(__SANITIZE_THREAD__)
  return "skipped under ThreadSanitizer: " + why;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return "skipped under ThreadSanitizer: " + why;
#endif
#endif
  (void)why;
  return "";
}

std::string WhyNotRoot(const std::string& what) {
  if (geteuid() == 0) return "";
  return "skipped: needs root " + what;
}

std::string WhyNoIcmpSocket() {
  if (CanOpen(SOCK_DGRAM) || CanOpen(SOCK_RAW)) return "";
  return "skipped: this user may open no ICMP socket, neither a datagram one "
         "(net.ipv4.ping_group_range) nor a raw one (root or CAP_NET_RAW)";
}

std::string WhyNoNamespaces() {
  std::string why = WhyNotRoot("to make network namespaces (run the test as root)");
  if (!why.empty()) return why;
  // A child tries, so that this process stays in the namespace it is in.
  pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "skipped: this kernel or container lets root make no network namespace";
  }
  return "";
}

std::string WhyNoWine(const std::string& wine) {
  if (OnPath(wine)) return "";
  return "skipped: no Wine (" + wine + " not found; make test installs it)";
}

std::string WhyNoProgram(const std::string& program, const std::string& package) {
  if (OnPath(program)) return "";
  return "skipped: no " + program + " (Debian package " + package + "; make test installs it)";
}

std::string WhyNoWindowsBuild(const std::string& file, const std::string& maker) {
  struct stat st;
  if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return "";
  return "skipped: no Windows build (" + file + " is missing; " + maker + " builds it)";
}

}  // namespace lwtest
