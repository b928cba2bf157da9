// The layer's lines on standard error (layer.h): each text once a process.
#include <errno.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "platform/posix/layer.h"

namespace lw {
namespace {

// Guards the texts that ReportProblem has written.
std::mutex& ProblemLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}


}  // namespace

void ReportProblem(const std::string& text) {
  static std::set<std::string>* told = new std::set<std::string>;
  std::lock_guard<std::mutex> guard(ProblemLock());
  if (!told->insert(text).second) return;
  fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
  fflush(stderr);
}

}  // namespace lw
