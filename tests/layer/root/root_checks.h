// What the machine root tests ask of the layer, each in a child where a
// case must start without the root that the one before checked.
#ifndef LINEWARDEN_TESTS_LAYER_ROOT_ROOT_CHECKS_H
#define LINEWARDEN_TESTS_LAYER_ROOT_ROOT_CHECKS_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "layer/win32_contract.h"
#include "platform/posix/layer.h"
#include "support/child.h"

namespace lwtest {

// True for a folder at `path`, its mode bits in *mode.
inline bool IsDirectory(const std::string& path, unsigned* mode = nullptr) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (mode != nullptr) *mode = st.st_mode & 07777;
  return true;
}

// What the layer makes of a machine root named `path`: its error code (0 for
// a root it takes, with the resolved path after a blank) and what it wrote
// on standard error. Run in a child, so that each case starts without the
// checked root of the one before.
inline std::string RootVerdict(const std::string& path, lw::RootUse use, std::string* errors) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  std::string report = InChild([&]() -> std::string {
    close(ends[0]);
    dup2(ends[1], 2);
    setenv("LINEWARDEN_ROOT", path.c_str(), 1);
    SetLastError(kSentinel);
    std::shared_ptr<const lw::RootFolder> root = lw::OpenMachineRoot(use);
    if (root) return "0 " + root->path;
    return std::to_string(GetLastError());
  });
  close(ends[1]);
  errors->clear();
  char chunk[512];
  ssize_t n;
  while ((n = read(ends[0], chunk, sizeof chunk)) > 0) errors->append(chunk, static_cast<size_t>(n));
  close(ends[0]);
  return report;
}

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_LAYER_ROOT_ROOT_CHECKS_H
