#include "support/temp_root.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lwtest {

TempRoot::TempRoot(Naming naming) : naming_(naming) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/linewarden-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) {
    ADD_FAILURE() << "cannot create a temporary machine root";
    return;
  }
  path_ = made;
  if (naming_ == kUnnamed) return;
  const char* old = getenv("LINEWARDEN_ROOT");
  if (old != nullptr) {
    hadPrevious_ = true;
    previous_ = old;
  }
  setenv("LINEWARDEN_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (naming_ == kNamed) {
    if (hadPrevious_) {
      setenv("LINEWARDEN_ROOT", previous_.c_str(), 1);
    } else {
      unsetenv("LINEWARDEN_ROOT");
    }
  }
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

UnmakeableRoot::UnmakeableRoot(const TempRoot& root) : root_(root) {
  std::string blocker = root / "plain-file";
  FILE* f = fopen(blocker.c_str(), "w");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot create " << blocker;
    return;
  }
  fclose(f);
  setenv("LINEWARDEN_ROOT", (blocker + "/below").c_str(), 1);
}

UnmakeableRoot::~UnmakeableRoot() { setenv("LINEWARDEN_ROOT", root_.path().c_str(), 1); }

std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string RunCommand(const std::string& commandLine, int* status) {
  std::string out;
  FILE* pipe = popen(commandLine.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int raw = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace lwtest
