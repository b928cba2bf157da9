// The event log family: RegisterEventSourceA, ReportEventA and
// DeregisterEventSource on the SQLite database eventlog.db of the machine
// root, and the reading side of platform/event_log_reading.h for the
// tools. The writer (eventlog_writer.cpp), the reader (eventlog_reader.cpp)
// and the change watch (eventlog_watch.cpp) are files of their own; this
// one holds what they share: the table, and the text that syslog gets
// (syslog_text.h).
//
//   CREATE TABLE event (record         INTEGER PRIMARY KEY AUTOINCREMENT,
//                       log            TEXT NOT NULL,     -- 'Application'
//                       source         TEXT NOT NULL,
//                       type           INTEGER NOT NULL,  -- EVENTLOG_*_TYPE
//                       category       INTEGER NOT NULL,
//                       event_id       INTEGER NOT NULL,  -- the full 32-bit id
//                       time_generated INTEGER NOT NULL,  -- calendar seconds
//                       strings        BLOB NOT NULL,     -- each string and a NUL
//                       num_strings    INTEGER NOT NULL,
//                       data           BLOB);
//   CREATE INDEX event_time ON event (time_generated);
//   CREATE INDEX event_head ON event (event_id, substr(strings, 1, 8));
//
// The first finds where a time window of the log begins, the second the
// last events of an id whose text begins a given way (a service's start
// among a million probe events), each without reading the events between;
// a file of an older layer gets them from its first writer, and reads the
// same without them.
//
// The file is opened through the storage helper, as the registry's is: the
// trust rule, private files, the waits, the schema check (a foreign file or
// an event table of another shape is ERROR_BADDB and left byte for byte)
// and one connection per process.
#include <syslog.h>

#include "platform/posix/eventlog/eventlog_database.h"
#include "platform/posix/eventlog/syslog_text.h"
#include "platform/posix/layer.h"

namespace lw {
namespace eventlog {
namespace {

const store::Column kEventColumns[] = {
    {"record", "INTEGER", "BINARY", false, true, true},
    {"log", "TEXT", "BINARY", true, false, false},
    {"source", "TEXT", "BINARY", true, false, false},
    {"type", "INTEGER", "BINARY", true, false, false},
    {"category", "INTEGER", "BINARY", true, false, false},
    {"event_id", "INTEGER", "BINARY", true, false, false},
    {"time_generated", "INTEGER", "BINARY", true, false, false},
    {"strings", "BLOB", "BINARY", true, false, false},
    {"num_strings", "INTEGER", "BINARY", true, false, false},
    {"data", "BLOB", "BINARY", false, false, false},
};

// The table as the tools and the tests rely on it, stored in this wording.
const store::Table kTables[] = {
    {"event",
     "CREATE TABLE event (record         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
     "                    log            TEXT NOT NULL,     -- 'Application'\n"
     "                    source         TEXT NOT NULL,\n"
     "                    type           INTEGER NOT NULL,  -- EVENTLOG_*_TYPE\n"
     "                    category       INTEGER NOT NULL,\n"
     "                    event_id       INTEGER NOT NULL,  -- the full 32-bit id, unsigned\n"
     "                    time_generated INTEGER NOT NULL,  -- calendar seconds\n"
     "                    strings        BLOB NOT NULL,     -- each insertion string followed by "
     "one NUL\n"
     "                    num_strings    INTEGER NOT NULL,\n"
     "                    data           BLOB)",
     kEventColumns, sizeof kEventColumns / sizeof kEventColumns[0]},
};

const store::Index kIndexes[] = {
    {"event_time", "event", "time_generated",
     "CREATE INDEX IF NOT EXISTS event_time ON event (time_generated)"},
    {"event_head", "event", "event_id,()",
     "CREATE INDEX IF NOT EXISTS event_head ON event (event_id, substr(strings, 1, 8))"},
};

// All values reach SQLite as bound parameters; no SQL text is ever built
// from a caller's data.
const char* const kStatementText[kStatementCount] = {
    "INSERT INTO event (log, source, type, category, event_id, time_generated, strings, "
    "num_strings, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
    "SELECT record, log, source, type, category, event_id, time_generated, strings, num_strings, "
    "data FROM event WHERE record > ?1 AND (?2 IS NULL OR source = ?2 COLLATE NOCASE) "
    "ORDER BY record LIMIT ?3",
    "SELECT record, log, source, type, category, event_id, time_generated, strings, num_strings, "
    "data FROM event WHERE record < ?1 AND (?2 IS NULL OR source = ?2 COLLATE NOCASE) "
    "ORDER BY record DESC LIMIT ?3",
    // The unary + keeps SQLite from taking min(record) as the first row in
    // record order that qualifies, a walk through every earlier one.
    "SELECT min(+record) FROM event WHERE time_generated >= ?1",
    // The head's first 8 bytes are the index's key; the whole head is
    // compared on the rows that it finds.
    "SELECT record, log, source, type, category, event_id, time_generated, strings, num_strings, "
    "data FROM event WHERE event_id = ?1 AND substr(strings, 1, 8) = substr(?2, 1, 8) AND "
    "substr(strings, 1, length(?2)) = ?2 AND record < ?3 ORDER BY record DESC LIMIT ?4",
    "SELECT total(length(CAST(log AS BLOB)) + length(CAST(source AS BLOB)) + length(strings) + "
    "ifnull(length(data), 0) + ?2) FROM event WHERE log = ?1",
    "DELETE FROM event WHERE record IN (SELECT record FROM event WHERE log = ?1 AND "
    "time_generated <= ?3 ORDER BY record LIMIT ?2) RETURNING length(CAST(log AS BLOB)) + "
    "length(CAST(source AS BLOB)) + length(strings) + ifnull(length(data), 0) + ?4",
    "PRAGMA data_version",
};

}  // namespace

// NORMAL keeps every committed event through a crash of the process; only a
// power loss can take the last few. Full syncs would cost a disk flush per
// event on the sweep's path.
const store::Schema kSchema = {
    kEventLogFileName, kTables, 1, "NORMAL", kStatementText, kStatementCount, ERROR_WRITE_FAULT,
    kIndexes, sizeof kIndexes / sizeof kIndexes[0],
};

std::string SyslogMessage(const std::string& strings) {
  std::string message;
  for (size_t i = 0; i < strings.size(); ++i) {
    char c = strings[i];
    if (c == '\r') continue;
    if (c == '\0') {
      if (i + 1 < strings.size()) message += ' ';
      continue;
    }
    message += c;
  }
  return message;
}

int SyslogPriority(WORD type) {
  if (type == EVENTLOG_ERROR_TYPE) return LOG_ERR;
  if (type == EVENTLOG_WARNING_TYPE) return LOG_WARNING;
  return LOG_INFO;
}

}  // namespace eventlog
}  // namespace lw
