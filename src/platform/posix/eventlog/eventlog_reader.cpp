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

// Runs one of the reads of records, its parameters bound by `bind`, and
// appends the rows to *out.
template <typename Bind>
DWORD ReadRecords(Statement which, std::vector<EventRecord>* out, Bind bind) {
  std::shared_ptr<store::Connection> database;
  DWORD error = store::Acquire(kSchema, store::Need::kRead, &database);
  if (error == store::kNoDatabase) return ERROR_SUCCESS;  // never written
  if (error != ERROR_SUCCESS) return error;
  std::lock_guard<std::mutex> guard(database->lock);
  int rc;
  sqlite3_stmt* query = database->Statement(which, &rc);
  if (query == nullptr) return database->Error(rc);
  bind(query);
  while ((rc = sqlite3_step(query)) == SQLITE_ROW) out->push_back(RecordOf(query));
  error = rc == SQLITE_DONE ? ERROR_SUCCESS : database->Error(rc);
  sqlite3_reset(query);
  return error;
}

// kReadEvents and kReadEventsBefore: a record to read after or before, a
// source or all, a limit.
DWORD ReadOfSource(Statement which, int64_t record, const std::string& source,
                   std::vector<EventRecord>* out, int64_t limit) {
  return ReadRecords(which, out, [&](sqlite3_stmt* query) {
    sqlite3_bind_int64(query, 1, record);
    sqlite3_bind_int64(query, 3, limit);
    if (source.empty()) {
      sqlite3_bind_null(query, 2);
    } else {
      sqlite3_bind_text(query, 2, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
    }
  });
}

}  // namespace

DWORD EventReader::Read(int64_t afterRecord, const std::string& source,
                        std::vector<EventRecord>* out, int64_t limit) {
  return ReadOfSource(kReadEvents, afterRecord, source, out, limit);
}

DWORD EventReader::ReadBefore(int64_t beforeRecord, const std::string& source,
                              std::vector<EventRecord>* out, int64_t limit) {
  return ReadOfSource(kReadEventsBefore, beforeRecord, source, out, limit);
}

DWORD EventReader::ReadHeadedBefore(int64_t beforeRecord, DWORD eventId, const std::string& head,
                                    std::vector<EventRecord>* out, int64_t limit) {
  if (head.size() < kIndexedHead) return ERROR_INVALID_PARAMETER;
  // A blob, as the strings are: a text never equals one.
  return ReadRecords(kReadHeadedBefore, out, [&](sqlite3_stmt* query) {
    sqlite3_bind_int64(query, 1, eventId);
    sqlite3_bind_blob(query, 2, head.data(), static_cast<int>(head.size()), SQLITE_STATIC);
    sqlite3_bind_int64(query, 3, beforeRecord);
    sqlite3_bind_int64(query, 4, limit);
  });
}

DWORD EventReader::FirstRecordSince(int64_t time, int64_t* record) {
  *record = 0;
  std::shared_ptr<store::Connection> database;
  DWORD error = store::Acquire(kSchema, store::Need::kRead, &database);
  if (error == store::kNoDatabase) return ERROR_SUCCESS;
  if (error != ERROR_SUCCESS) return error;
  std::lock_guard<std::mutex> guard(database->lock);
  int rc;
  sqlite3_stmt* query = database->Statement(kFirstRecordSince, &rc);
  if (query == nullptr) return database->Error(rc);
  sqlite3_bind_int64(query, 1, time);
  rc = sqlite3_step(query);
  if (rc == SQLITE_ROW) *record = sqlite3_column_int64(query, 0);  // NULL reads as 0
  error = rc == SQLITE_ROW ? ERROR_SUCCESS : database->Error(rc);
  sqlite3_reset(query);
  return error;
}

DWORD ReadEvents(int64_t afterRecord, const std::string& source, std::vector<EventRecord>* out) {
  EventReader reader;
  return reader.Read(afterRecord, source, out);
}

}  // namespace eventlog
}  // namespace lw
