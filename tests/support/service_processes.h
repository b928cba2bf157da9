// The processes of a service that runs on a test's machine root, so that a
// test that failed halfway can end its service by process id, never by name,
// and the processes that hold a file open, whatever they run.
#ifndef LINEWARDEN_TESTS_SUPPORT_SERVICE_PROCESSES_H
#define LINEWARDEN_TESTS_SUPPORT_SERVICE_PROCESSES_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace lwtest {

// The processes of `executable` (other than this one) that hold a file
// below the machine root `root` open.
std::vector<pid_t> ServicePids(const std::string& root, const std::string& executable);

// The processes (other than this one) that hold `path` open: what a test's
// program started and gave the file to, say, for as long as any of it lives.
std::vector<pid_t> FileHolders(const std::string& path);

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_SERVICE_PROCESSES_H
