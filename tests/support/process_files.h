// What a process holds: its open descriptors and what each names, and the
// names in a folder (its threads in /proc/PID/task, say), read from /proc.
#ifndef LINEWARDEN_TESTS_SUPPORT_PROCESS_FILES_H
#define LINEWARDEN_TESTS_SUPPORT_PROCESS_FILES_H

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

namespace lwtest {

// The descriptors open in process `pid` (0: this one) by number, each with
// what its link in /proc names: a path, or "socket:[N]" and the like. The
// descriptor that reads the list is not among them.
std::map<int, std::string> OpenFiles(pid_t pid = 0);

// The names in `folder`, without "." and "..".
std::set<std::string> FolderNames(const std::string& folder);

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_PROCESS_FILES_H
