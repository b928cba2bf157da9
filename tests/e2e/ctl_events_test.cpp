// linewdctl events, run as an operator runs it, on events written through
// the layer into the test's own machine root.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/linewdctl.h"
#include "support/run_program.h"
#include "support/temp_root.h"

extern char** environ;

namespace {

const DWORD kInformationId = 0x000203E8;
const DWORD kErrorId = 0xC00203EA;

// Runs linewdctl with the words as its arguments, without a shell, in the
// time zone given.
lwtest::ProgramResult Ctl(const std::vector<std::string>& words, const char* zone = "UTC") {
  return lwtest::RunLinewdctl(words, {{"TZ", zone}});
}

void Report(const char* sourceName, WORD type, DWORD id, std::vector<const char*> strings) {
  HANDLE source = RegisterEventSourceA(nullptr, sourceName);
  ASSERT_NE(nullptr, source);
  ASSERT_EQ(TRUE, ReportEventA(source, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                               strings.empty() ? nullptr : strings.data(), nullptr));
  DeregisterEventSource(source);
}

// Every event so far gets the same time, so that the output can be told
// exactly: 2023-11-14 22:13:20 UTC.
void StampAll(const lwtest::TempRoot& root) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((root / "eventlog.db").c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "UPDATE event SET time_generated = 1700000000", nullptr,
                                    nullptr, nullptr));
  sqlite3_close(db);
}

class CtlEventsTest : public lwtest::RootTest {};

const char kOutage[] = "ICMP connection to 127.0.0.2 failed.    Request timed out.";
const char kRestored[] =
    "Connection restored after previous failure.  The connection was down for 2 minutes, 5 "
    "seconds.\r\n\r\nICMP connection to 127.0.0.2 successful.  Round-trip time was less than 5 ms.";

const char kOutageBlock[] =
    "Record:    1\n"
    "Time:      2023-11-14 22:13:20\n"
    "Type:      Error\n"
    "Source:    Linewarden\n"
    "Event ID:  0xC00203EA (MSG_ERROR)\n"
    "Message:\n"
    "  ICMP connection to 127.0.0.2 failed.    Request timed out.\n"
    "\n";
const char kRestoredBlock[] =
    "Record:    2\n"
    "Time:      2023-11-14 22:13:20\n"
    "Type:      Information\n"
    "Source:    Linewarden\n"
    "Event ID:  0x000203E8 (MSG_INFORMATION)\n"
    "Message:\n"
    "  Connection restored after previous failure.  The connection was down for 2 minutes, 5 "
    "seconds.\n"
    "\n"
    "  ICMP connection to 127.0.0.2 successful.  Round-trip time was less than 5 ms.\n"
    "\n";
const char kOtherBlock[] =
    "Record:    3\n"
    "Time:      2023-11-14 22:13:20\n"
    "Type:      Warning\n"
    "Source:    Other\n"
    "Event ID:  0x000203E8\n"
    "Message:\n"
    "  first\n"
    "  second\n"
    "\n";

TEST_F(CtlEventsTest, PrintsOneBlockPerEvent) {
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {kOutage});
  Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {kRestored});
  Report("Other", EVENTLOG_WARNING_TYPE, kInformationId, {"first", "second"});
  StampAll(root);
  struct Case {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {{"events"}, std::string(kOutageBlock) + kRestoredBlock + kOtherBlock},
      {{"events", "--source", "Linewarden"}, std::string(kOutageBlock) + kRestoredBlock},
      {{"events", "--source", "other"}, kOtherBlock},
      {{"events", "--source", "Nobody"}, ""},
  };
  for (const Case& c : cases) {
    lwtest::ProgramResult r = Ctl(c.words);
    EXPECT_EQ(c.output, r.out) << c.words.back();
    EXPECT_EQ("", r.err) << c.words.back();
    EXPECT_EQ(0, r.status) << c.words.back();
  }
}

TEST_F(CtlEventsTest, TellsTheTimeInTheLocalZone) {
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {kOutage});
  StampAll(root);
  lwtest::ProgramResult r = Ctl({"events"}, "Europe/Berlin");
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("Time:      2023-11-14 23:13:20\n")) << r.out;
}

TEST_F(CtlEventsTest, AnEmptyLogPrintsNothing) {
  lwtest::ProgramResult r = Ctl({"events"});
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
}

TEST_F(CtlEventsTest, RefusesWordsItDoesNotKnow) {
  for (std::vector<std::string> words :
       {std::vector<std::string>{"events", "--source"}, {"events", "--later"}, {"events", "x"},
        {"events", "--source", ""}}) {
    lwtest::ProgramResult r = Ctl(words);
    EXPECT_EQ(87, r.status) << words.back();
    EXPECT_EQ("", r.out) << words.back();
    EXPECT_EQ(0u, r.err.find("Usage:\n  linewdctl events [--follow] [--source NAME]\n")) << r.err;
  }
}

// A running `events --follow`, its standard output on a pipe.
class Follower {
 public:
  explicit Follower(const std::vector<std::string>& words) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(lwtest::LinewdctlPath().c_str()));
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, lwtest::LinewdctlPath().c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Follower() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }

  // Reads until the output holds `text` (true), or the program ended or
  // nothing more came within a generous bound (false).
  bool WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen_.find(text) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      struct pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char buffer[4096];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // True while the program runs.
  bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string seen_;
};

TEST_F(CtlEventsTest, FollowPrintsNewEventsAsTheyCome) {
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {kOutage});
  Follower follower({"events", "--follow", "--source", "Linewarden"});
  ASSERT_TRUE(follower.started());
  ASSERT_TRUE(follower.WaitFor("Request timed out.\n\n")) << follower.seen();
  Report("Other", EVENTLOG_WARNING_TYPE, 5, {"not shown"});
  Report("Linewarden", EVENTLOG_INFORMATION_TYPE, kInformationId, {kRestored});
  ASSERT_TRUE(follower.WaitFor("Round-trip time was less than 5 ms.\n\n")) << follower.seen();
  EXPECT_NE(std::string::npos, follower.seen().find("Record:    3\n"));
  EXPECT_EQ(std::string::npos, follower.seen().find("not shown"));
  EXPECT_TRUE(follower.Running());
}

// Following a log that nobody has written yet: the first event creates the
// database, and the follower sees it.
TEST_F(CtlEventsTest, FollowWaitsForALogThatDoesNotExistYet) {
  Follower follower({"events", "--follow"});
  ASSERT_TRUE(follower.started());
  Report("Linewarden", EVENTLOG_ERROR_TYPE, kErrorId, {kOutage});
  ASSERT_TRUE(follower.WaitFor("Request timed out.\n\n")) << follower.seen();
  EXPECT_EQ(0u, follower.seen().find("Record:    1\n"));
}

}  // namespace
