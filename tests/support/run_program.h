// Runs a program with an exact argument vector, without a shell, and
// collects what it writes and how it ends.
#ifndef LINEWARDEN_TESTS_SUPPORT_RUN_PROGRAM_H
#define LINEWARDEN_TESTS_SUPPORT_RUN_PROGRAM_H

#include <string>
#include <utility>
#include <vector>

namespace lwtest {

struct ProgramResult {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
  int status = -1;  // exit status (0 to 255); -1 when it did not exit
};

// `argv[0]` is the program's path and its first word. `environment` holds
// NAME=VALUE settings made in the child on top of the test's environment.
// Standard input is /dev/null.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment = {});

// A program that runs beside the test (a follower, a server) until the test
// stops it: its standard output and error go to `log` (appended), its
// standard input is /dev/null. It is ended by its own process id, with
// SIGTERM and, if it has not ended after `graceSeconds`, SIGKILL, when
// Stop() is called or the object goes.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::string& log,
                    const std::vector<std::pair<std::string, std::string>>& environment = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // Whether it still runs.
  bool Running();
  // Ends it and returns its exit status, or -1 when a signal ended it.
  int Stop(int graceSeconds = 5);
  // Ends it at once with SIGKILL, as a crash ends it.
  void Kill();

 private:
  int pid_ = -1;
  int status_ = -1;
};

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_RUN_PROGRAM_H
