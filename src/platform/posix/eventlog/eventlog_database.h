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
  kStatementCount
};

extern const store::Schema kSchema;

}  // namespace eventlog
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_EVENTLOG_EVENTLOG_DATABASE_H
