// SQLite loaded only while the process uses its databases: let go when the
// process has gone idle, loaded again by the next call, with nothing read
// before a release taken for still true after it, and no call of any thread
// caught between the two. This program links no SQLite of its own, so what
// its address space holds is the storage helper's doing alone.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "layer/store/store_calls.h"
#include "platform/event_log_reading.h"
#include "platform/posix/eventlog/eventlog_database.h"
#include "platform/posix/store/store.h"
#include "platform/win32.h"
#include "support/child.h"
#include "support/process_files.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace {

using lwtest::GetString;
using lwtest::Report;
using lwtest::SetString;

bool SqliteMapped() { return lwtest::HasMapped("/libsqlite3.so"); }

// The descriptors of the process that name a file in `root` (the root's
// own stays open).
size_t OpenInRoot(const lwtest::TempRoot& root) {
  size_t n = 0;
  for (const auto& file : lwtest::OpenFiles()) n += file.second.rfind(root.path() + "/", 0) == 0;
  return n;
}

size_t Threads() { return lwtest::FolderNames("/proc/self/task").size(); }

std::vector<lw::eventlog::EventRecord> Events() {
  std::vector<lw::eventlog::EventRecord> records;
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, lw::eventlog::ReadEvents(0, "", &records));
  return records;
}

class StoreReleaseTest : public lwtest::RootTest {
 protected:
  void TearDown() override { lw::store::SetIdleReleaseMs(lw::store::kIdleReleaseMs); }
};

// After a second without a call, SQLite is out of the address space, the
// databases are closed and the thread that let it go is gone; the next
// call finds everything as it was and loads it again.
TEST_F(StoreReleaseTest, IdleProcessLetsSqliteGoAndTheNextCallLoadsItAgain) {
  ASSERT_TRUE(lwtest::WaitFor([] { return !SqliteMapped(); }, 10));
  const size_t threads = Threads();
  ASSERT_TRUE(SetString("Software\\Release", "kept", "across the release"));
  ASSERT_TRUE(Report("before the release"));
  EXPECT_TRUE(SqliteMapped());
  EXPECT_GT(OpenInRoot(root), 0u);

  ASSERT_TRUE(lwtest::WaitFor([] { return !SqliteMapped(); }, 10));
  EXPECT_EQ(0u, OpenInRoot(root));
  EXPECT_TRUE(lwtest::WaitFor([&] { return Threads() == threads; }, 10));

  EXPECT_EQ("across the release", GetString("Software\\Release", "kept"));
  EXPECT_TRUE(SqliteMapped());
  ASSERT_TRUE(Report("after the release"));
  std::vector<lw::eventlog::EventRecord> records = Events();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("before the release", records[0].strings.at(0));
  EXPECT_EQ("after the release", records[1].strings.at(0));
}

// The event log keeps a source's log while the registry is as it was. A
// reopened connection counts the registry's commits from the start again,
// so a move of the source by another process while this one was idle must
// still count. This process only reads the registry, so its own count of
// changes tells nothing either.
TEST_F(StoreReleaseTest, AChangeMadeWhileSqliteWasLetGoCounts) {
  const char kSystemKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Mover";
  const char kSecurityKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security\\Mover";
  ASSERT_EQ("", lwtest::InChild([&]() -> std::string {
              return lwtest::MakeKey(kSystemKey) == ERROR_SUCCESS ? "" : "create";
            }));
  HANDLE source = RegisterEventSourceA(nullptr, "Mover");
  ASSERT_NE(nullptr, source);
  DeregisterEventSource(source);

  ASSERT_TRUE(lwtest::WaitFor([] { return !SqliteMapped(); }, 10));
  ASSERT_EQ("", lwtest::InChild([&]() -> std::string {
              if (RegDeleteTreeA(HKEY_LOCAL_MACHINE, kSystemKey) != ERROR_SUCCESS) return "delete";
              return lwtest::MakeKey(kSecurityKey) == ERROR_SUCCESS ? "" : "create";
            }));
  source = RegisterEventSourceA(nullptr, "Mover");
  ASSERT_NE(nullptr, source);
  const char* strings[] = {"moved while idle"};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
  DeregisterEventSource(source);
  std::vector<lw::eventlog::EventRecord> records = Events();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("Security", records[0].log);
}

// A connection held past the idle time keeps SQLite: it stays usable for
// as long as it is held, also after another call has opened a connection
// of its own to a new file under the same name (the held one is then the
// cache's no longer), and SQLite goes only once both are given back.
TEST_F(StoreReleaseTest, AHeldConnectionKeepsSqliteUntilItIsGivenBack) {
  ASSERT_TRUE(lwtest::WaitFor([] { return !SqliteMapped(); }, 10));  // no releaser asleep
  lw::store::SetIdleReleaseMs(5);
  ASSERT_TRUE(Report("first file"));
  std::shared_ptr<lw::store::Connection> held;
  ASSERT_EQ(DWORD{ERROR_SUCCESS},
            lw::store::Acquire(lw::eventlog::kSchema, lw::store::Need::kRead, &held));
  auto usable = [](lw::store::Connection& c) {
    std::lock_guard<std::mutex> guard(c.lock);
    return lw::sql::exec(c.db, "SELECT count(*) FROM event", nullptr, nullptr, nullptr) ==
           SQLITE_OK;
  };
  usleep(100 * 1000);
  ASSERT_TRUE(SqliteMapped());
  EXPECT_TRUE(usable(*held));

  for (const char* file : {"eventlog.db", "eventlog.db-wal", "eventlog.db-shm"}) {
    unlink((root / file).c_str());
  }
  ASSERT_TRUE(Report("second file"));
  usleep(100 * 1000);
  ASSERT_TRUE(SqliteMapped());
  EXPECT_TRUE(usable(*held));
  held.reset();
  EXPECT_TRUE(lwtest::WaitFor([] { return !SqliteMapped(); }, 10));
}

// Some threads call in bursts, waiting for each other after each burst and
// then staying quiet for longer than a short idle time, so that SQLite is
// let go between bursts; one more thread calls all along with random
// pauses, so that its calls start and end as SQLite is let go and loaded
// again. Every call succeeds and nothing is lost. Under the sanitizers a
// call that reached SQLite after its release, or a connection closed under
// its user, would be reported.
TEST_F(StoreReleaseTest, CallsOfManyThreadsAcrossManyReleases) {
  ASSERT_TRUE(lwtest::WaitFor([] { return !SqliteMapped(); }, 10));  // no releaser asleep
  lw::store::SetIdleReleaseMs(5);
  std::atomic<int> failures{0}, releases{0};
  std::atomic<bool> done{false};
  auto call = [&](const std::string& name, int n) {
    const std::string value = std::to_string(n);
    if (!SetString("Software\\Release", name.c_str(), value) ||
        GetString("Software\\Release", name.c_str()) != value || !Report(name.c_str())) {
      ++failures;
    }
  };
  std::thread watcher([&] {
    bool mapped = SqliteMapped();
    while (!done) {
      const bool now = SqliteMapped();
      releases += mapped && !now;
      mapped = now;
      usleep(500);
    }
  });
  std::atomic<int> steady{0};
  std::thread racer([&] {
    std::mt19937 pause(99);
    while (!done) {
      call("racer", steady);
      ++steady;
      usleep(pause() % 15000);
    }
  });
  constexpr int kThreads = 3, kBursts = 10, kCallsPerBurst = 4;
  std::mutex lock;
  std::condition_variable allDone;
  int finished = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      const std::string name = "thread" + std::to_string(t);
      for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kCallsPerBurst; ++i) call(name, burst * kCallsPerBurst + i);
        std::unique_lock<std::mutex> held(lock);
        ++finished;
        allDone.notify_all();
        allDone.wait(held, [&] { return finished >= kThreads * (burst + 1); });
        held.unlock();
        usleep(40000);
      }
    });
  }
  for (std::thread& c : callers) c.join();
  done = true;
  racer.join();
  watcher.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(size_t(kThreads * kBursts * kCallsPerBurst + steady), Events().size());
  // Only that the test did what it says: SQLite went between bursts.
  EXPECT_GT(releases.load(), 3);
}

}  // namespace
