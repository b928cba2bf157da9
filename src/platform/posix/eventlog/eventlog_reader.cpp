// The event log's reading side for the tools and the tests
// (platform/event_log_reading.h): the records of eventlog.db, on the
// process's one connection to it, which the storage helper keeps open from
// one read to the next. A follower that opened and closed the database at every change
// would itself change it (the closing of the last connection folds the
// write-ahead log back into the file) and wake itself without end.
#include "platform/event_log_reading.h"
#include "platform/posix/eventlog/eventlog_database.h"
#include "platform/posix/layer.h"

namespace lw {
namespace eventlog {
namespace {

EventRecord RecordOf(sqlite3_stmt* query) {
  EventRecord r;
  r.record = sqlite3_column_int64(query, 0);
  const unsigned char* text = sqlite3_column_text(query, 1);
  if (text != nullptr) r.log = reinterpret_cast<const char*>(text);
  text = sqlite3_column_text(query, 2);
  if (text != nullptr) r.source = reinterpret_cast<const char*>(text);
  r.type = static_cast<WORD>(sqlite3_column_int64(query, 3));
  r.category = static_cast<WORD>(sqlite3_column_int64(query, 4));
  r.eventId = static_cast<DWORD>(sqlite3_column_int64(query, 5));
  r.timeGenerated = sqlite3_column_int64(query, 6);
  const char* blob = static_cast<const char*>(sqlite3_column_blob(query, 7));
  int size = sqlite3_column_bytes(query, 7);
  int64_t count = sqlite3_column_int64(query, 8);
  int at = 0;
  for (int64_t k = 0; k < count && at < size; ++k) {
    int end = at;
    while (end < size && blob[end] != '\0') ++end;
    r.strings.emplace_back(blob + at, static_cast<size_t>(end - at));
    at = end + 1;
  }
  if (sqlite3_column_type(query, 9) != SQLITE_NULL) {
    r.hasData = true;
    const char* data = static_cast<const char*>(sqlite3_column_blob(query, 9));
    r.data.assign(data != nullptr ? data : "", static_cast<size_t>(sqlite3_column_bytes(query, 9)));
  }
  return r;
}

}  // namespace

DWORD EventReader::Read(int64_t afterRecord, const std::string& source,
                        std::vector<EventRecord>* out, int64_t limit) {
  std::shared_ptr<store::Connection> database;
  DWORD error = store::Acquire(kSchema, store::Need::kRead, &database);
  if (error == store::kNoDatabase) return ERROR_SUCCESS;  // never written
  if (error != ERROR_SUCCESS) return error;
  std::lock_guard<std::mutex> guard(database->lock);
  int rc;
  sqlite3_stmt* query = database->Statement(kReadEvents, &rc);
  if (query == nullptr) return database->Error(rc);
  sqlite3_bind_int64(query, 1, afterRecord);
  sqlite3_bind_int64(query, 3, limit);
  if (source.empty()) {
    sqlite3_bind_null(query, 2);
  } else {
    sqlite3_bind_text(query, 2, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
  }
  while ((rc = sqlite3_step(query)) == SQLITE_ROW) out->push_back(RecordOf(query));
  error = rc == SQLITE_DONE ? ERROR_SUCCESS : database->Error(rc);
  sqlite3_reset(query);
  return error;
}

DWORD ReadEvents(int64_t afterRecord, const std::string& source, std::vector<EventRecord>* out) {
  EventReader reader;
  return reader.Read(afterRecord, source, out);
}

}  // namespace eventlog
}  // namespace lw
