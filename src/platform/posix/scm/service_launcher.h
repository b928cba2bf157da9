// The manager's side of the start protocol (service_files.h): the ImagePath
// read as the one file it names, the environment a service gets, and the
// launch of the process as a daemon up to the moment its ServiceMain runs.
// The service's side of the same protocol is the dispatcher in
// service_runtime.cpp.
#ifndef LINEWARDEN_PLATFORM_POSIX_SERVICE_LAUNCHER_H
#define LINEWARDEN_PLATFORM_POSIX_SERVICE_LAUNCHER_H

#include <string>
#include <vector>

#include "platform/posix/layer.h"

namespace lw {
namespace scm {

// How long a start waits for the started process to connect and start its
// ServiceMain (30 s, or what a test set).
DWORD StartTimeoutMs();

// The Unix path of the file that an ImagePath names: "Z:\usr\bin\linewd" or
// "/usr/bin/linewd", either unquoted and without a blank, or as one whole
// path in double quotes. Anything else (another drive, a quote inside the
// path or after it, an unquoted blank) names no file for certain and is
// refused.
bool ImageToUnix(const std::string& image, std::string* out);

struct StartPlan {
  std::string image;              // Unix path of the executable
  std::vector<std::string> env;   // the environment of the new process
  std::vector<std::string> args;  // the start arguments, for ServiceMain
};

// The whole environment of a started service: a standard PATH, the machine
// root and the connection to its manager.
std::vector<std::string> ServiceEnvironment(const std::string& root);

// Starts the service whose liveness lock the caller holds on `lockFd`.
// Returns 0 once its ServiceMain has been started, else the Win32 error
// (and the status file then records the failed start).
DWORD Launch(const std::string& root, const std::string& name, DWORD type, const StartPlan& plan,
             int lockFd);

}  // namespace scm
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_SERVICE_LAUNCHER_H
