// The reading side of the event log family on Linux, which it publishes
// for linewdctl and the tests: the records of the machine root's event log
// and a wait for new ones. The writing side is RegisterEventSourceA,
// ReportEventA and DeregisterEventSource (win32.h); no Win32 call of the
// system's reads a log, so the tools read it here.
#ifndef LINEWARDEN_PLATFORM_EVENT_LOG_READING_H
#define LINEWARDEN_PLATFORM_EVENT_LOG_READING_H

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/win32.h"

namespace lw {
namespace eventlog {

// One row of the event table, the insertion strings split at their NULs.
struct EventRecord {
  int64_t record = 0;
  std::string log;
  std::string source;
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  int64_t timeGenerated = 0;
  std::vector<std::string> strings;
  bool hasData = false;
  std::string data;
};

// Reads the records of eventlog.db, on the process's one connection to it,
// which stays open from one read to the next.
struct EventReader {
  // The records after `afterRecord`, in record order, of every source or of
  // `source` alone (compared without regard to case, as source names are on
  // Windows). A log that has never been written holds no records: that is
  // success, and the reader does not create it. A machine root that does
  // not exist is ERROR_PATH_NOT_FOUND: reading never makes it. Returns
  // ERROR_SUCCESS or the Win32 error of the failure.
  // At most `limit` records are read (-1: all), so that a long log can be
  // taken in pages of a bounded size.
  DWORD Read(int64_t afterRecord, const std::string& source, std::vector<EventRecord>* out,
             int64_t limit = -1);

  // The records before `beforeRecord` (kEndOfLog: the newest on), newest
  // first, as Read takes them otherwise: a read of the log's end costs what
  // it reads, whatever the log's length.
  DWORD ReadBefore(int64_t beforeRecord, const std::string& source, std::vector<EventRecord>* out,
                   int64_t limit);

  // The least record generated at `time` or later (calendar seconds), or 0
  // where there is none: every record before it was generated earlier. The
  // log's index of times finds it without reading the events before it.
  DWORD FirstRecordSince(int64_t time, int64_t* record);

  // The records before `beforeRecord` of event id `eventId` whose first
  // insertion string begins with `head`, newest first, at most `limit`.
  // The log's index of ids and the first kIndexedHead bytes of the text
  // finds them without reading other events; a shorter head is
  // ERROR_INVALID_PARAMETER.
  DWORD ReadHeadedBefore(int64_t beforeRecord, DWORD eventId, const std::string& head,
                         std::vector<EventRecord>* out, int64_t limit);
};

// How much of a head ReadHeadedBefore finds through the index.
constexpr size_t kIndexedHead = 8;

// Greater than every record number.
constexpr int64_t kEndOfLog = INT64_MAX;

// The logs of the machine, each once (names compare without regard to
// case), in alphabetical order: Application and System, which every
// machine has (the first takes the events of a source that no log
// registers, the second those of the service manager and of the log
// itself), and each log registered as a key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\<log>, named
// as its key is. A registry without that key, or a machine root that does
// not exist, has the first two alone: asking never makes either. Returns
// ERROR_SUCCESS or the registry's error; *logs holds the first two, and
// what could be read of the others, also then.
DWORD MachineLogs(std::vector<std::string>* logs);

// One read on a reader of its own.
DWORD ReadEvents(int64_t afterRecord, const std::string& source, std::vector<EventRecord>* out);

// Wakes when eventlog.db or its write-ahead log changes, including their
// creation, and after every event that a writer of this layer commits (the
// writer then touches the database's times, once the event can be read).
// Open it before the first read so that no write between that read and the
// first wait goes unnoticed.
struct ChangeWatch {
  ChangeWatch() = default;
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Watches the machine root, which must exist. Returns ERROR_SUCCESS or a
  // Win32 error.
  DWORD Open();
  // Blocks (without polling) until a change is seen, or `milliseconds` have
  // passed (-1: no limit). Returns true on a change; every change that had
  // queued up is taken at once.
  bool Wait(int milliseconds);

  int fd = -1;
};

}  // namespace eventlog
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_EVENT_LOG_READING_H
