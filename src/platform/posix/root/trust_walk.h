// The walk by the trust rule from "/" down to a path, which the root's
// opening and the check of the files the layer starts share.
#ifndef LINEWARDEN_PLATFORM_POSIX_ROOT_TRUST_WALK_H
#define LINEWARDEN_PLATFORM_POSIX_ROOT_TRUST_WALK_H

#include <sys/stat.h>
#include <sys/types.h>

#include <deque>
#include <string>

#include "platform/win32.h"

namespace lw {

// The names of `path` between its slashes, empty ones left out.
std::deque<std::string> Components(const std::string& path);

// "uid N (NAME)", or "uid N" for a uid without an entry, for refusals.
std::string UidText(uid_t uid);

// Walks the absolute `path` from "/" by the trust rule, following the
// symbolic links that the rule trusts. Every component but the last must
// be a folder; with `create`, missing components are made as folders of
// mode 0700. Returns an O_PATH descriptor of what `path` names, with its
// stat in *st and its path without links in *resolved; or -1 with *error.
int Walk(const std::string& path, bool create, struct stat* st, std::string* resolved,
         DWORD* error);

}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_ROOT_TRUST_WALK_H
