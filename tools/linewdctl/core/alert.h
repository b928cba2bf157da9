// `events --follow --exec`: one program run per event, the cursor file that
// carries the last record handled across a restart of the follower, and the
// lock beside it that keeps two followers of one cursor from running at once.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_ALERT_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_ALERT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "core/alert_facts.h"
#include "platform/event_log_reading.h"

namespace ctl {

// Reads the cursor file: *exists false (and true returned) when there is no
// such file yet. The file and its folder must be the caller's own and
// writable by nobody else (the follower runs as root, and a cursor that
// another user could set would make it skip or repeat alerts), and the
// file is not reached through a symbolic link. Returns false with the
// reason in *problem.
bool ReadCursor(const std::string& path, bool* exists, int64_t* record, std::string* problem);

// Replaces the cursor file's content with the record, through a new file
// of mode 0600 renamed over it, so that a crash leaves the old record or
// the new one and never a part of either.
bool WriteCursor(const std::string& path, int64_t record, std::string* problem);

// Takes the lock of the cursor, the file PATH.lock beside it (made mode
// 0600, never through a link, in the folder ReadCursor trusts), for as long
// as the process and the alert program it runs live: a second follower of
// the same cursor, or one started again while its predecessor's program is
// still being taken down, waits here, saying so once on standard error,
// rather than run the same record at the same time. Returns false with the
// reason in *problem.
bool LockCursor(const std::string& cursor, std::string* problem);

// Runs command[0] (looked up in PATH, without a shell) with the arguments
// command[1..], the event in its environment (LW_RECORD, LW_TIME, LW_TYPE,
// LW_EVENT_ID, LW_SOURCE, LW_LOG, LW_TEXT, and from `facts` LW_HOST,
// LW_STATE, LW_DOWN_SECONDS, LW_REPLAY and LW_JSON) and standard input
// /dev/null, and waits for it to end.
//
// The program runs in a process group of its own under a small keeper, a
// fork of the follower that the kernel signals when the follower dies
// (PR_SET_PDEATHSIG) and that is a child subreaper (PR_SET_CHILD_SUBREAPER):
// whatever the program starts stays below the keeper, even in a session of
// its own (setsid) or after a double fork. When the program ends, outlives
// timeoutSeconds, or loses its follower (SIGKILL, the OOM killer, a
// reboot), the keeper kills its group and then each process left below it
// until none is left, and only then ends, freeing the cursor's lock. A
// keeper killed itself leaves the run to the follower, a subreaper too,
// which takes it down the same way before it goes on. So what a program
// starts ends with its run, and a record that was not yet recorded runs
// again after a restart, never beside an orphan of its first run. A program that cannot be started, fails, or is killed is reported on
// standard error; the result says whether it ran and exited 0. SIGTERM,
// SIGINT and SIGHUP wait while it runs, so that the caller can record the
// event as handled before one of them ends the follower.
bool RunAlert(const std::vector<std::string>& command, const lw::eventlog::EventRecord& e,
              const AlertFacts& facts, int timeoutSeconds);

// Lets the signals that RunAlert held back take effect.
void ReleaseHeldSignals();

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_ALERT_H
