// SQLite as the layer uses it: the distribution's shared library, loaded
// when the process first opens a database and let go again when the
// process has gone a while without one (store.cpp decides when).
//
// The service spends nearly all its life waiting between sweeps, and a
// sweep of hosts that are as they were writes nothing. Mapped for good,
// SQLite and the libm it pulls in were most of the idle service's resident
// pages; loaded again in well under a millisecond, they cost nothing to
// give back.
//
// Every call goes through `sql::` (sql::step for sqlite3_step, and so on),
// and only while the caller holds a connection from store::Acquire, which
// keeps the library loaded; between a release and the next load the
// entries are null, so a call outside that rule faults at once.
#ifndef LINEWARDEN_PLATFORM_POSIX_STORE_SQLITE_LIBRARY_H
#define LINEWARDEN_PLATFORM_POSIX_STORE_SQLITE_LIBRARY_H

#include <sqlite3.h>

#include <string>

namespace lw {
namespace sql {

// The entry points of SQLite's C interface that the layer calls.
#define LW_SQLITE_ENTRIES(X)                                                                   \
  X(bind_blob) X(bind_int) X(bind_int64) X(bind_null) X(bind_text) X(bind_zeroblob)            \
  X(busy_timeout) X(changes) X(clear_bindings) X(close_v2) X(column_blob) X(column_bytes)      \
  X(column_double) X(column_int64) X(column_text) X(column_type) X(exec)                       \
  X(extended_result_codes) X(file_control) X(finalize) X(open_v2) X(prepare_v2) X(prepare_v3)  \
  X(reset) X(shutdown) X(step) X(system_errno) X(table_column_metadata) X(total_changes64)

struct Entries {
#define LW_SQLITE_FIELD(name) decltype(&::sqlite3_##name) name = nullptr;
  LW_SQLITE_ENTRIES(LW_SQLITE_FIELD)
#undef LW_SQLITE_FIELD
};

extern Entries entries;

// sql::step(s) and its kin: the loaded entry, with SQLite's own types.
#define LW_SQLITE_NAME(name) inline decltype(&::sqlite3_##name)& name = entries.name;
LW_SQLITE_ENTRIES(LW_SQLITE_NAME)
#undef LW_SQLITE_NAME

// Loads the library and fills `entries`; true when they are there (already
// or now). On failure *why says what the loader said, and nothing is kept.
// The caller serialises Load and Unload.
bool Load(std::string* why);

// Shuts SQLite down and lets the library go. Only when no connection,
// statement or other object of SQLite's is left in the process.
void Unload();

}  // namespace sql
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_STORE_SQLITE_LIBRARY_H
