// What the tests of the console commands share: a "Linewarden" service put
// into the machine root's service database as the installer would put it,
// and the standard output of a command run in this process or ended by the
// fatal-error exit in a child.
#ifndef LINEWARDEN_TESTS_UNIT_CONSOLE_SUPPORT_H
#define LINEWARDEN_TESTS_UNIT_CONSOLE_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/win32.h"

namespace lwtest {

// The service with the installer's settings and the image given (a Z: path).
inline SC_HANDLE CreateLinewarden(SC_HANDLE manager, const std::string& image) {
  return CreateServiceA(manager, "Linewarden", "Linewarden", SERVICE_ALL_ACCESS,
                        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                        image.c_str(), NULL, NULL, "Tcpip\0", NULL, NULL);
}

// The whole file, or "(no output file)".
inline std::string FileText(const std::string& file) {
  FILE* in = fopen(file.c_str(), "rb");
  if (in == nullptr) return "(no output file)";
  std::string text;
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
  fclose(in);
  return text;
}

// Runs the command with standard output going to `file`, then gives back
// what it printed; standard output is the test's own again afterwards.
inline std::string CaptureStdout(const std::string& file, const std::function<void()>& command) {
  fflush(stdout);
  int saved = dup(fileno(stdout));
  if (saved < 0 || freopen(file.c_str(), "w", stdout) == nullptr) return "(no capture)";
  command();
  fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  return FileText(file);
}

// Runs the command in a child process, which must end through the
// fatal-error exit with `code` (a Linux exit status holds its low 8 bits),
// and gives back what the child printed.
inline std::string FatalExitOutput(const std::string& file, void (*command)(void), DWORD code) {
  EXPECT_EXIT(
      {
        if (freopen(file.c_str(), "w", stdout) == nullptr) _exit(250);
        command();
        _exit(251);
      },
      ::testing::ExitedWithCode(static_cast<int>(code & 0xFF)), "");
  return FileText(file);
}

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_UNIT_CONSOLE_SUPPORT_H
