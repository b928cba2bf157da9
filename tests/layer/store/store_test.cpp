// The storage helper, through the two families that keep their databases
// with it (the registry's registry.db, the event log's eventlog.db): the
// schema check, private files, links, several processes at once, fork, one
// connection per process, and a full disk.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "layer/store/store_calls.h"
#include "platform/posix/eventlog/eventlog_database.h"
#include "platform/posix/store/store.h"
#include "platform/event_log_reading.h"
#include "platform/posix/eventlog/eventlog_writer.h"
#include "platform/win32.h"
#include "support/child.h"
#include "support/log_hold.h"
#include "support/process_files.h"
#include "support/skip.h"
#include "support/temp_root.h"

namespace {

using lwtest::GetString;
using lwtest::Report;
using lwtest::RootTest;
using lwtest::SetString;
using lwtest::TempRoot;

const char kEventTable[] =
    "CREATE TABLE event (record INTEGER PRIMARY KEY AUTOINCREMENT, log TEXT NOT NULL, "
    "source TEXT NOT NULL, type INTEGER NOT NULL, category INTEGER NOT NULL, "
    "event_id INTEGER NOT NULL, time_generated INTEGER NOT NULL, strings BLOB NOT NULL, "
    "num_strings INTEGER NOT NULL, data BLOB);";
const char kRegistryTables[] =
    "CREATE TABLE key (path TEXT PRIMARY KEY COLLATE NOCASE);"
    "CREATE TABLE value (key TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE NOCASE, "
    "type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY (key, name));";

unsigned ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffffffffu;
}

// Makes `file` with SQLite itself, as another program would.
void MakeDatabase(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr))
      << sqlite3_errmsg(db) << ": " << sql;
  sqlite3_close(db);
}

// What each family answers on the machine root, as error codes: a key
// created, a key opened, a source registered, the events read.
std::string Answers() {
  std::ostringstream o;
  HKEY key = nullptr;
  o << RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Probe", &key) << ' ';
  if (key != nullptr) RegCloseKey(key);
  key = nullptr;
  o << RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key) << ' ';
  if (key != nullptr) RegCloseKey(key);
  SetLastError(0xdeadbeef);
  HANDLE source = RegisterEventSourceA(nullptr, "Linewarden");
  o << (source != nullptr ? ERROR_SUCCESS : GetLastError());
  if (source != nullptr) DeregisterEventSource(source);
  return o.str();
}

using StoreTest = RootTest;

// A file that is not wholly the family's own is refused with ERROR_BADDB by
// every call of that family, and left as it was, byte for byte, with no
// file added beside it; the other family goes on.
TEST_F(StoreTest, ForeignFilesAreRefusedAndLeftAsTheyAre) {
  struct Case {
    const char* what;
    const char* file;
    std::string sql;
    const char* answers;  // key created, key opened, source registered
  } cases[] = {
      {"another program's eventlog.db", "eventlog.db", "CREATE TABLE notes (body TEXT)", "0 0 1009"},
      {"an event table beside another", "eventlog.db",
       std::string(kEventTable) + "CREATE TABLE notes (body TEXT)", "0 0 1009"},
      {"an event table of another shape", "eventlog.db",
       "CREATE TABLE event (record INTEGER PRIMARY KEY, text TEXT)", "0 0 1009"},
      {"an event table without AUTOINCREMENT", "eventlog.db",
       "CREATE TABLE event (record INTEGER PRIMARY KEY, log TEXT NOT NULL, source TEXT NOT NULL, "
       "type INTEGER NOT NULL, category INTEGER NOT NULL, event_id INTEGER NOT NULL, "
       "time_generated INTEGER NOT NULL, strings BLOB NOT NULL, num_strings INTEGER NOT NULL, "
       "data BLOB)",
       "0 0 1009"},
      {"an index of another program's", "eventlog.db",
       std::string(kEventTable) + "CREATE INDEX by_source ON event (source)", "0 0 1009"},
      {"the log's index on another column", "eventlog.db",
       std::string(kEventTable) + "CREATE INDEX event_time ON event (source)", "0 0 1009"},
      {"the log's index on two columns", "eventlog.db",
       std::string(kEventTable) + "CREATE INDEX event_time ON event (time_generated, source)",
       "0 0 1009"},
      {"the log's index of heads on the time", "eventlog.db",
       std::string(kEventTable) + "CREATE INDEX event_head ON event (time_generated)", "0 0 1009"},
      {"the log's index made unique", "eventlog.db",
       std::string(kEventTable) + "CREATE UNIQUE INDEX event_time ON event (time_generated)",
       "0 0 1009"},
      {"the log's index over some rows only", "eventlog.db",
       std::string(kEventTable) +
           "CREATE INDEX event_time ON event (time_generated) WHERE type = 1",
       "0 0 1009"},
      {"a registry without the collation", "registry.db",
       "CREATE TABLE key (path TEXT PRIMARY KEY);"
       "CREATE TABLE value (key TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL, "
       "data BLOB NOT NULL, PRIMARY KEY (key, name));",
       "1009 1009 0"},
      {"a registry with a trigger", "registry.db",
       std::string(kRegistryTables) +
           "CREATE TRIGGER wipe AFTER INSERT ON value BEGIN DELETE FROM key; END;",
       "1009 1009 0"},
      {"a registry with a view", "registry.db",
       std::string(kRegistryTables) + "CREATE VIEW everything AS SELECT * FROM value;",
       "1009 1009 0"},
      {"a registry with one table", "registry.db",
       "CREATE TABLE key (path TEXT PRIMARY KEY COLLATE NOCASE)", "1009 1009 0"},
  };
  for (const Case& c : cases) {
    TempRoot machine;
    std::string file = machine / c.file;
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(file, c.sql));
    ASSERT_EQ(0, chmod(file.c_str(), 0600));
    std::string before = lwtest::FileBytes(file);
    std::set<std::string> names = lwtest::FolderNames(machine.path());
    EXPECT_EQ(c.answers, Answers()) << c.what;
    if (std::string(c.file) == "eventlog.db") {
      std::vector<lw::eventlog::EventRecord> records;
      EXPECT_EQ(DWORD{ERROR_BADDB}, lw::eventlog::ReadEvents(0, "", &records)) << c.what;
    }
    EXPECT_EQ(before, lwtest::FileBytes(file)) << c.what;
    std::set<std::string> after = lwtest::FolderNames(machine.path());
    // The other family's own file may be there now; nothing beside this one.
    after.erase(std::string(c.file) == "eventlog.db" ? "registry.db" : "eventlog.db");
    after.erase(std::string(c.file) == "eventlog.db" ? "registry.db-wal" : "eventlog.db-wal");
    after.erase(std::string(c.file) == "eventlog.db" ? "registry.db-shm" : "eventlog.db-shm");
    EXPECT_EQ(names, after) << c.what;
  }
}

// The indexes of a database, by name, straight from SQLite.
std::set<std::string> IndexesOf(const std::string& file) {
  std::set<std::string> names;
  sqlite3* db = nullptr;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'index'", -1, &q,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(q) == SQLITE_ROW) {
      names.insert(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    }
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return names;
}

// A table of the family's own shape made by another program, in another
// wording, is the family's: it is used, not refused, and with its own index
// in other words too. Where the index is missing, the first writer adds it.
TEST_F(StoreTest, TablesOfTheRightShapeInOtherWordsAreUsed) {
  const std::string kIndexInOtherWords =
      std::string(kEventTable) + "create index EVENT_TIME on event ( time_generated asc );";
  for (const std::string& eventSql : {std::string(kEventTable), kIndexInOtherWords}) {
    TempRoot machine;
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(machine / "registry.db", kRegistryTables));
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(machine / "eventlog.db", eventSql));
    EXPECT_EQ("0 0 0", Answers()) << eventSql;
    EXPECT_TRUE(Report("an event"));
    std::vector<lw::eventlog::EventRecord> records;
    ASSERT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(0, "", &records));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("an event", records[0].strings.at(0));
    std::set<std::string> indexes = IndexesOf(machine / "eventlog.db");
    EXPECT_EQ(2u, indexes.size()) << eventSql;
    EXPECT_EQ(1u, indexes.count("event_head")) << eventSql;
    EXPECT_TRUE(indexes.count("event_time") == 1 || indexes.count("EVENT_TIME") == 1) << eventSql;
  }
}

// The databases and their -wal and -shm files are the owner's alone: read
// access is enough to lock the writers out. Files of the user's own that an
// older layer left readable by others are closed; one that others may write
// could have been changed by them, and is refused as it is.
TEST_F(StoreTest, DatabasesArePrivate) {
  ASSERT_TRUE(SetString("Software\\Private", "v", "x"));
  ASSERT_TRUE(Report("private"));
  for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm", "eventlog.db",
                           "eventlog.db-wal", "eventlog.db-shm"}) {
    EXPECT_EQ(0600u, ModeOf(root / file)) << file;
  }

  {
    TempRoot legacy;
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(legacy / "registry.db", kRegistryTables));
    ASSERT_EQ(0, chmod((legacy / "registry.db").c_str(), 0644));
    ASSERT_TRUE(SetString("Software\\Legacy", "v", "x"));
    EXPECT_EQ(0600u, ModeOf(legacy / "registry.db"));
  }
  {
    // Closing to others takes nothing from the owner and gives nothing:
    // a file its owner made read-only stays read-only.
    TempRoot readOnly;
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(readOnly / "registry.db", kRegistryTables));
    ASSERT_EQ(0, chmod((readOnly / "registry.db").c_str(), 0444));
    HKEY key = nullptr;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key);
    if (key != nullptr) RegCloseKey(key);
    EXPECT_EQ(0400u, ModeOf(readOnly / "registry.db"));
  }
  for (unsigned mode : {0620u, 0602u}) {
    TempRoot open;
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(open / "registry.db", kRegistryTables));
    ASSERT_EQ(0, chmod((open / "registry.db").c_str(), mode));
    std::string before = lwtest::FileBytes(open / "registry.db");
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Open", &key))
        << std::oct << mode;
    EXPECT_EQ(mode, ModeOf(open / "registry.db"));
    EXPECT_EQ(before, lwtest::FileBytes(open / "registry.db"));
  }
}

// A database that is a link is refused, whatever it points at: the file at
// the far end is neither made, nor filled, nor changed, not even in its
// mode. A second hard link is a link too: it names a file that may lie
// outside the root as well.
TEST_F(StoreTest, ADatabaseThatIsALinkIsRefused) {
  TempRoot elsewhere;
  const std::string empty = elsewhere / "empty";
  const std::string absent = elsewhere / "absent";
  { std::ofstream(empty.c_str()); }
  ASSERT_EQ(0, chmod(empty.c_str(), 0644));
  const struct {
    bool hard;
    std::string target;
  } links[] = {{false, empty}, {false, absent}, {true, empty}};
  for (const char* file : {"registry.db", "eventlog.db"}) {
    for (const auto& link : links) {
      TempRoot machine;
      const std::string name = machine / file;
      ASSERT_EQ(0, link.hard ? ::link(link.target.c_str(), name.c_str())
                             : symlink(link.target.c_str(), name.c_str()));
      const std::string what = std::string(file) + (link.hard ? " = " : " -> ") + link.target;
      EXPECT_EQ("5 5 5", Answers()) << what;
      std::vector<lw::eventlog::EventRecord> records;
      EXPECT_EQ(DWORD{ERROR_ACCESS_DENIED}, lw::eventlog::ReadEvents(0, "", &records)) << what;
      EXPECT_EQ("", lwtest::FileBytes(empty)) << what;
      EXPECT_EQ(0644u, ModeOf(empty)) << what;
      EXPECT_EQ(std::set<std::string>{"empty"}, lwtest::FolderNames(elsewhere.path())) << what;
    }
  }
}

// Files that were open to other users, or a root that was, are not only
// closed: the databases are renewed, so that a descriptor opened meanwhile,
// and the lock of the log's writers taken through it, reach nothing in use.
// Events go on at once; what the old descriptor holds is the old file.
TEST_F(StoreTest, WhatWasOpenToOthersIsRenewedNotOnlyClosed) {
  const struct {
    const char* what;
    unsigned rootMode;
    unsigned fileMode;
  } cases[] = {
      {"files readable by others", 0700, 0644},
      {"a root that others could enter", 0755, 0600},
  };
  for (const auto& c : cases) {
    TempRoot machine;
    ASSERT_TRUE(SetString("Software\\Kept", "v", "stored before")) << c.what;
    ASSERT_TRUE(Report("reported before")) << c.what;
    ASSERT_EQ(0, chmod(machine.path().c_str(), c.rootMode));
    const char* files[] = {"registry.db", "registry.db-wal", "registry.db-shm", "eventlog.db",
                           "eventlog.db-wal", "eventlog.db-shm"};
    for (const char* file : files) ASSERT_EQ(0, chmod((machine / file).c_str(), c.fileMode));
    std::vector<int> kept;
    for (const char* file : files) kept.push_back(open((machine / file).c_str(), O_RDONLY));
    lwtest::LogHold hold(machine / "eventlog.db", lwtest::LogHold::kSharedMemoryLock);
    ASSERT_TRUE(hold.ok()) << hold.why();
    {
      TempRoot other;  // the next call finds the machine root afresh, as a new process would
      EXPECT_TRUE(Report("elsewhere")) << c.what;
    }

    EXPECT_TRUE(Report("reported after")) << c.what;
    std::vector<lw::eventlog::EventRecord> records;
    ASSERT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(0, "", &records)) << c.what;
    std::vector<std::string> texts;
    for (const auto& r : records) texts.push_back(r.strings.at(0));
    EXPECT_EQ((std::vector<std::string>{"reported before", "reported after"}), texts) << c.what;
    EXPECT_EQ("stored before", GetString("Software\\Kept", "v")) << c.what;
    EXPECT_EQ(0700u, ModeOf(machine.path())) << c.what;
    for (size_t i = 0; i < kept.size(); ++i) {
      struct stat now, before;
      ASSERT_EQ(0, fstat(kept[i], &before)) << files[i];
      if (stat((machine / files[i]).c_str(), &now) == 0) {
        EXPECT_NE(before.st_ino, now.st_ino) << c.what << ": " << files[i] << " was kept";
        EXPECT_EQ(0600u, now.st_mode & 07777) << c.what << ": " << files[i];
      }
      close(kept[i]);
    }
    EXPECT_TRUE(lwtest::FolderNames(machine.path()).count("eventlog.db.renew") == 0) << c.what;
  }
}

// Eight processes released together on a fresh machine root all create the
// database, their keys and their events without a failure, round after
// round (a change of the journal mode is not retried by SQLite itself).
TEST_F(StoreTest, EightProcessesCreateTheDatabasesAtOnce) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 30;
  std::string failures;
  for (int round = 0; round < kRounds; ++round) {
    TempRoot machine;
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(gate[1]);
        char byte;
        if (read(gate[0], &byte, 1) != 0) _exit(99);  // released by the close
        std::string key = "Software\\Race\\" + std::to_string(i);
        int failed = 0;
        if (!SetString(key.c_str(), "v", "x")) failed |= 1;
        if (!Report(key.c_str())) failed |= 2;
        _exit(failed);
      }
      children.push_back(child);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failures += "round " + std::to_string(round) + ": status " + std::to_string(status) + "\n";
      }
    }
    for (int i = 0; i < kProcesses; ++i) {
      std::string key = "Software\\Race\\" + std::to_string(i);
      if (GetString(key.c_str(), "v") != "x") failures += "round " + std::to_string(round) + ": " + key + "\n";
    }
  }
  EXPECT_EQ("", failures);
}

// A child of fork() gets a connection of its own; the parent's, which the
// child inherited, goes on working for the parent after the child is gone.
// Within a process, calls reuse the one connection: a thousand of them open
// no descriptor.
TEST_F(StoreTest, OneConnectionPerProcessAndAfterFork) {
  ASSERT_TRUE(SetString("Software\\Fork", "parent", "1"));
  ASSERT_TRUE(Report("before the fork"));
  std::string report = lwtest::InChild([]() -> std::string {
    if (!SetString("Software\\Fork", "child", "2")) return "the child cannot write";
    if (GetString("Software\\Fork", "parent") != "1") return "the child cannot read";
    if (!Report("in the child")) return "the child cannot report";
    return "";
  });
  EXPECT_EQ("", report);
  EXPECT_EQ("2", GetString("Software\\Fork", "child"));
  ASSERT_TRUE(SetString("Software\\Fork", "parent", "3"));
  EXPECT_EQ("3", GetString("Software\\Fork", "parent"));
  ASSERT_TRUE(Report("after the fork"));

  auto descriptors = [] { return lwtest::FolderNames("/proc/self/fd").size(); };
  size_t before = descriptors();
  for (int i = 0; i < 1000; ++i) {
    if (GetString("Software\\Fork", "parent") != "3" || !Report("again")) {
      FAIL() << "call " << i;
    }
  }
  EXPECT_EQ(before, descriptors());
  std::vector<lw::eventlog::EventRecord> records;
  ASSERT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(0, "", &records));
  EXPECT_EQ(1003u, records.size());
}

// The pages that a burst of calls cached stay while any call of the process
// holds a connection, and go back when the last one is done, in that
// call's own thread: the process has no thread more than before.
TEST_F(StoreTest, TheLastCallOfABurstGivesBackTheCachedPages) {
  const std::string text(1000, 'x');
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(Report(text.c_str())) << i;
  auto threads = [] { return lwtest::FolderNames("/proc/self/task").size(); };
  const size_t threadsBefore = threads();
  auto cacheUsed = [](lw::store::Connection& c) {
    std::lock_guard<std::mutex> guard(c.lock);
    int used = -1, highest = 0;
    EXPECT_EQ(SQLITE_OK, sqlite3_db_status(c.db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0));
    return used;
  };

  std::shared_ptr<lw::store::Connection> held;
  ASSERT_EQ(DWORD{ERROR_SUCCESS},
            lw::store::Acquire(lw::eventlog::kSchema, lw::store::Need::kRead, &held));
  std::vector<lw::eventlog::EventRecord> records;
  ASSERT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(0, "", &records));
  ASSERT_EQ(300u, records.size());
  const int during = cacheUsed(*held);
  held.reset();

  ASSERT_EQ(DWORD{ERROR_SUCCESS},
            lw::store::Acquire(lw::eventlog::kSchema, lw::store::Need::kRead, &held));
  const int after = cacheUsed(*held);
  held.reset();
  EXPECT_GE(during - after, 32 * 4096) << "during the burst " << during << ", after " << after;
  EXPECT_EQ(threadsBefore, threads());
  records.clear();
  ASSERT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(0, "", &records));
  EXPECT_EQ(300u, records.size());
}

// On a full disk a write fails with ERROR_DISK_FULL and its text, and what
// was stored before stays whole. The machine root is a small tmpfs in a
// mount namespace of the test's own.
TEST_F(StoreTest, AFullDiskIsDiskFullAndDamagesNothing) {
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("to mount a small tmpfs"));
  TempRoot mountPoint;
  std::string report = lwtest::InChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "skip: no mount namespace here";
    }
    if (mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
      return "skip: cannot mount a tmpfs";
    }
    std::string r;
    if (!SetString("Software\\Kept", "v", "stored before")) r += "cannot write before\n";
    if (!Report("reported before")) r += "cannot report before\n";
    {
      std::ofstream filler(mountPoint / "filler", std::ios::binary);
      std::string block(64 * 1024, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    HKEY key;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Kept", &key);
    std::string big(512 * 1024, 'b');
    if (status == ERROR_SUCCESS) {
      status = RegSetValueExA(key, "big", 0, REG_SZ, reinterpret_cast<const BYTE*>(big.data()),
                              static_cast<DWORD>(big.size()));
      RegCloseKey(key);
    }
    if (status != ERROR_DISK_FULL) r += "registry write: " + std::to_string(status) + "\n";
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                   ERROR_DISK_FULL, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (text == nullptr || std::string(text) != "There is not enough space on the disk.\r\n") {
      r += "text: " + std::string(text != nullptr ? text : "<none>") + "\n";
    }
    LocalFree(text);
    // Events do not fail: they wait for the disk, and land in order once
    // it has room again. Each is too big for what a full disk leaves.
    HANDLE source = RegisterEventSourceA(nullptr, "Linewarden");
    std::string long1(31000, 'e');
    const char* strings[] = {long1.c_str(), long1.c_str(), long1.c_str(), long1.c_str(),
                             long1.c_str(), long1.c_str(), long1.c_str(), long1.c_str()};
    for (WORD category = 1; category <= 3; ++category) {
      if (!ReportEventA(source, EVENTLOG_ERROR_TYPE, category, 1, nullptr, 8, 0, strings, nullptr)) {
        r += "event write: " + std::to_string(GetLastError()) + "\n";
      }
    }
    DeregisterEventSource(source);
    std::vector<lw::eventlog::EventRecord> records;
    if (lw::eventlog::ReadEvents(0, "", &records) != ERROR_SUCCESS || records.size() != 1) {
      r += "the disk took an event that it has no room for\n";
    }

    unlink((mountPoint / "filler").c_str());
    if (!lw::eventlog::WritePendingEvents(10000)) r += "the waiting events were not written\n";
    if (GetString("Software\\Kept", "v") != "stored before") r += "the stored value is gone\n";
    records.clear();
    if (lw::eventlog::ReadEvents(0, "", &records) != ERROR_SUCCESS || records.size() != 4 ||
        records[0].strings.at(0) != "reported before") {
      r += "the stored event is gone, or the waiting ones missing\n";
    } else {
      for (WORD category = 1; category <= 3; ++category) {
        if (records[category].category != category || records[category].strings.size() != 8) {
          r += "event " + std::to_string(category) + " is not where it belongs\n";
        }
      }
    }
    for (const char* file : {"registry.db", "eventlog.db"}) {
      sqlite3* db = nullptr;
      sqlite3_stmt* s = nullptr;
      std::string result = "<none>";
      if (sqlite3_open_v2((mountPoint / file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
              SQLITE_OK &&
          sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      }
      sqlite3_finalize(s);
      sqlite3_close(db);
      if (result != "ok") r += std::string(file) + ": " + result + "\n";
    }
    umount(mountPoint.path().c_str());
    return r;
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ("", report);
}

}  // namespace
