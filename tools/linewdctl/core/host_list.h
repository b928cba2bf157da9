// The host list as `linewdctl hosts` edits it: the entries of the Hosts
// value as the service splits them, the checks that keep a changed list one
// the service reads as it was meant, and the bytes of the installer's form.
// Pure: the stored value comes in as data.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_HOST_LIST_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_HOST_LIST_H

#include <string>
#include <vector>

#include "platform/win32.h"

namespace ctl {

// The entries of a stored REG_SZ or REG_MULTI_SZ host list, split where the
// service splits them (at every NUL and LF), without the empty ones at the
// end, which the service drops too.
std::vector<std::string> HostEntries(const std::vector<BYTE>& data);

// The list as a REG_MULTI_SZ, as the installer writes it: each entry and its
// NUL, then the NUL that ends the list (two NULs for the empty list).
std::vector<BYTE> HostListBytes(const std::vector<std::string>& entries);

// Why `host` may not join `list`, or the empty text when it may: an empty
// name, one over the 51 characters of a host slot, a blank or a control
// character (the service keeps them as part of the name, and a line feed
// would split it in two), or a host already in the list (host names are
// compared without regard to case, as the name service does).
std::string HostProblem(const std::string& host, const std::vector<std::string>& list);

// The entry of `list` that is `host` without regard to case; -1 for none.
long FindHost(const std::vector<std::string>& list, const std::string& host);

// Why the service would not watch the whole of `list`, or the empty text:
// more than its 255 slots, or more bytes than the 8131 that it reads of
// the value (it would then read no host at all).
std::string ListProblem(const std::vector<std::string>& list);

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_HOST_LIST_H
