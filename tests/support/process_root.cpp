// Every test process starts on a machine root of its own under the
// temporary folder, set before any test runs. A test then moves to its own
// TempRoot and back; whatever outlives a test's root (a worker thread still
// sleeping or writing an event after its fixture ended) lands in this
// throwaway folder, never in the machine's real root /var/lib/linewarden.
// Tests of the default root choice unset LINEWARDEN_ROOT themselves.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct ProcessRoot {
  ProcessRoot() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/linewarden-process-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path = pattern;
    setenv("LINEWARDEN_ROOT", path.c_str(), 1);
  }
  ~ProcessRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

ProcessRoot processRoot;

}  // namespace
