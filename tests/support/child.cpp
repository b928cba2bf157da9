#include "support/child.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace lwtest {

std::string InChild(const std::function<std::string()>& body) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(ends[0]);
    std::string report = body();
    if (!report.empty() && write(ends[1], report.data(), report.size()) < 0) _exit(2);
    _exit(report.empty() ? 0 : 1);
  }
  close(ends[1]);
  std::string report;
  char chunk[512];
  ssize_t n;
  while ((n = read(ends[0], chunk, sizeof chunk)) > 0) report.append(chunk, static_cast<size_t>(n));
  close(ends[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "the child did not end";
  if (WEXITSTATUS(status) != 0 && report.empty()) return "the child failed";
  return report;
}

std::string AsUser(uid_t uid, gid_t gid, const std::function<std::string()>& body) {
  return InChild([&]() -> std::string {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      return "cannot become uid " + std::to_string(uid);
    }
    return body();
  });
}

}  // namespace lwtest
