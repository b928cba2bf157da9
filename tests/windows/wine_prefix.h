// A Wine prefix of its own for one test: a fresh Windows installation under
// the build folder, with its own wineserver, service manager, registry and
// mailslots, and the event-log trace of every process that Wine's service
// manager starts (the service's events among them) in one file.
#ifndef LINEWARDEN_TESTS_WINDOWS_WINE_PREFIX_H
#define LINEWARDEN_TESTS_WINDOWS_WINE_PREFIX_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_root.h"

namespace lwtest {

struct WineOutput {
  std::string text;  // standard output, as the program wrote it
  int status = -1;   // the exit code's low eight bits, as the shell sees it
};

// One event as Wine's advapi32 traces it: the type and id of ReportEventA,
// then the insertion string, decoded from the trace's escapes.
struct WineEvent {
  unsigned type = 0;
  uint32_t id = 0;
  std::string text;
  // Wine's debug strings show about 300 characters of a text and then
  // "...": a longer report arrives cut, and says so here.
  bool truncated = false;
};

class WinePrefix {
 public:
  // Makes the prefix in `folder` (removed first if it is there), starts its
  // wineserver and its system services with the event-log trace on.
  // ok() tells whether that worked; error() says what failed. `runner`
  // comes before every command line ("ip netns exec NAME " runs the whole
  // installation, the service included, in that network namespace).
  explicit WinePrefix(const std::string& folder, const std::string& runner = "");
  // Ends every process of the prefix and removes the folder.
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& folder() const { return folder_; }

  // The Unix path of a Windows path on drive C: ("C:\\Linewarden").
  std::string DriveC(const std::string& windowsPath) const;
  // Copies a Unix file into the prefix at a Windows path on drive C:.
  bool Copy(const std::string& from, const std::string& windowsPath) const;

  // Runs `wine PROGRAM ARGS` (the words are quoted for the shell) with the
  // trace off; standard error is dropped.
  WineOutput Run(const std::vector<std::string>& words) const;

  // The Unix process ids of the processes of this prefix that run the
  // Windows program whose path is given (as Wine shows it: "C:\\...").
  std::vector<int> Processes(const std::string& windowsPath) const;

  // The events traced so far, in the order written.
  std::vector<WineEvent> Events() const;
  // All that the traced processes wrote to their standard error so far:
  // the trace, and Wine's own words when a program faults.
  std::string Trace() const;

  // Ends every process of the prefix and starts a new session, as a Windows
  // machine boots: the service manager starts the automatic-start services
  // at once. False, with error() saying why, when it could not.
  bool StartNewSession();

 private:
  std::string Environment(bool trace) const;
  bool StartSession();
  std::string folder_;
  std::string prefix_;
  std::string trace_;
  std::string runner_;
  std::string error_;
};

// Decodes the text of a Wine debug string (L"..." with C escapes and \xNNNN).
std::string DecodeWineString(const std::string& quoted);

// Parses a trace of the "eventlog" and "advapi" channels into events.
std::vector<WineEvent> ParseWineEvents(const std::string& trace);

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_WINDOWS_WINE_PREFIX_H
