// How far the registry stood at a moment, for a family that reads the same
// keys again and again (the event log reads a source's log and bounds for
// every RegisterEventSourceA) and may keep what it read while nothing has
// changed.
#ifndef LINEWARDEN_PLATFORM_POSIX_REGISTRY_VERSION_H
#define LINEWARDEN_PLATFORM_POSIX_REGISTRY_VERSION_H

#include <stdint.h>
#include <sys/types.h>

namespace lw {
namespace registry {

// The registry.db of the process's connection, which connection that is,
// and SQLite's counts of the commits to it: `others` by other connections
// (PRAGMA data_version), `own` the rows this connection changed. Both
// counts start again with a new connection (the store opens one again after
// an open that failed, or for a file under another root's name), so
// `connection` tells them apart. Two equal versions mean that no key or value changed in between.
struct Version {
  dev_t device = 0;
  ino_t inode = 0;
  pid_t pid = 0;
  uint64_t connection = 0;
  int64_t others = 0;
  int64_t own = 0;
  bool operator==(const Version& o) const {
    return device == o.device && inode == o.inode && pid == o.pid && connection == o.connection &&
           others == o.others && own == o.own;
  }
};

// False where there is no registry.db to look at, or it cannot be read:
// nothing read earlier may then be kept.
bool CurrentVersion(Version* out);

}  // namespace registry
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_REGISTRY_VERSION_H
