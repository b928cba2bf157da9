// What the event log's writer and reader share: eventlog.db's schema and
// statements, kept by the storage helper (store/store.h).
#ifndef LINEWARDEN_PLATFORM_POSIX_EVENTLOG_EVENTLOG_DATABASE_H
#define LINEWARDEN_PLATFORM_POSIX_EVENTLOG_EVENTLOG_DATABASE_H

#include "platform/posix/store/store.h"

namespace lw {
namespace eventlog {

// The family's statements, in the order of the schema's list.
enum Statement {
  kInsertEvent,
  kReadEvents,
  kReadEventsBefore,  // newest first
  kFirstRecordSince,
  kReadHeadedBefore,  // newest first
  kLogBytes,      // ?1 log, ?2 the overhead counted per row
  kDeleteOldest,  // ?1 log, ?2 how many, ?3 the newest time that may go, ?4 overhead
  kDataVersion,
  kStatementCount
};

// What a log's size counts per event besides its texts and data: the
// record number, the numbers and the row's own bookkeeping in the file.
constexpr int kRowOverhead = 48;

extern const store::Schema kSchema;

}  // namespace eventlog
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_EVENTLOG_EVENTLOG_DATABASE_H
