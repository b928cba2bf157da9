// The machine root under attack from a local user, as root drives linewd
// and linewdctl on it: planted roots, a swapped services database, and a
// user who tries to lock root's databases. The user is a throwaway one that
// the test makes and removes (its name carries the test's process id), and
// everything it plants lies in folders named after the same id.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/layer.h"
#include "platform/win32.h"
#include "support/child.h"
#include "support/linewdctl.h"
#include "support/run_program.h"
#include "support/skip.h"
#include "support/temp_root.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;

namespace {

std::string Pid() { return std::to_string(getpid()); }

// Everything below `folder` as text: each entry's path, type, mode, owner
// and, for a file, its bytes.
std::string Snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    struct stat st;
    std::string path = it->path().string();
    if (lstat(path.c_str(), &st) != 0) continue;
    std::ostringstream e;
    e << std::oct << st.st_mode << ' ' << std::dec << st.st_uid;
    if (S_ISREG(st.st_mode)) e << ' ' << lwtest::FileBytes(path);
    entries[path] = e.str();
  }
  struct stat st;
  std::ostringstream top;
  if (lstat(folder.c_str(), &st) == 0) top << std::oct << st.st_mode << ' ' << std::dec << st.st_uid;
  std::string text = folder + ": " + top.str() + "\n";
  for (const auto& e : entries) text += e.first + ": " + e.second + "\n";
  return text;
}

// The throwaway user, made for the suite and removed after it.
struct User {
  std::string name = "lwt" + Pid();
  uid_t uid = 0;
  gid_t gid = 0;
  bool made = false;
};
User* user = nullptr;

class TrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    user = new User;
    std::string command = "useradd --system --no-create-home --user-group --shell /usr/sbin/nologin " +
                          lwtest::ShellQuote(user->name) + " 2>&1";
    int status = -1;
    std::string out = lwtest::RunCommand(command, &status);
    struct passwd* entry = getpwnam(user->name.c_str());
    if (status != 0 || entry == nullptr) {
      ADD_FAILURE() << "cannot make the user " << user->name << ": " << out;
      return;
    }
    user->uid = entry->pw_uid;
    user->gid = entry->pw_gid;
    user->made = true;
  }
  static void TearDownTestSuite() {
    if (user != nullptr && user->made) {
      lwtest::RunCommand("userdel " + lwtest::ShellQuote(user->name) + " 2>&1");
      lwtest::RunCommand("groupdel " + lwtest::ShellQuote(user->name) + " 2>/dev/null");
    }
    delete user;
    user = nullptr;
  }

  void SetUp() override {
    LW_SKIP_UNLESS(lwtest::WhyNotRoot("to make a throwaway user and act as root against it"));
    ASSERT_TRUE(user != nullptr && user->made);
    // The folders of the attack, all in the sticky /tmp: the user's, and
    // root's own victim with a file and an empty file in it.
    base = "/tmp/lw-trust-" + Pid();
    victim = base + "-victim";
    marker = base + "-ran";
    for (const std::string& folder : {base, victim}) {
      fs::remove_all(folder);
      ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
      ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    }
    ASSERT_EQ(0, chown(base.c_str(), user->uid, user->gid));
    std::ofstream(victim + "/keep") << "root's own\n";
    std::ofstream(victim + "/empty");
    // The user's script: it would leave the marker if it ever ran.
    script = base + "/evil.sh";
    ASSERT_EQ("", lwtest::AsUser(user->uid, user->gid, [&]() -> std::string {
      std::ofstream out(script);
      out << "#!/bin/sh\ntouch " << marker << "\n";
      out.close();
      return chmod(script.c_str(), 0755) == 0 ? "" : "cannot make the script";
    }));
  }

  void TearDown() override {
    if (base.empty()) return;
    for (const std::string& folder : {base, victim}) fs::remove_all(folder);
    unlink(marker.c_str());
  }

  // A genuine services database whose ImagePath names the user's script,
  // made by the layer itself in a root of its own; its path.
  std::string RegistryNamingTheScript() {
    lwtest::TempRoot scratch;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    EXPECT_NE(nullptr, manager);
    SC_HANDLE service = CreateServiceA(
        manager, "Linewarden", "Linewarden", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, lw::UnixToDosPath(script).c_str(), nullptr,
        nullptr, "Tcpip\0", nullptr, nullptr);
    EXPECT_NE(nullptr, service) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    // A copy of everything committed, whichever of the file and its log
    // holds it.
    std::string copy = base + "-registry.db";
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open((scratch / "registry.db").c_str(), &db));
    std::string vacuum = "VACUUM INTO '" + copy + "'";
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, vacuum.c_str(), nullptr, nullptr, nullptr))
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    return copy;
  }

  std::string base, victim, marker, script;
};

struct Command {
  const char* what;
  std::vector<std::string> argv;  // {"linewd", ...} or {"linewdctl", ...}
};

const Command kCommands[] = {
    {"linewd install", {"linewd", "install"}},
    {"sc start", {"linewdctl", "sc", "start", "Linewarden"}},
    {"reg add", {"linewdctl", "reg", "add", "HKLM\\Software\\Trust", "v", "REG_SZ", "x"}},
    {"events", {"linewdctl", "events"}},
};

// The command as root, on the machine root `root`.
lwtest::ProgramResult RunOn(const Command& c, const std::string& root) {
  std::vector<std::string> argv = c.argv;
  argv[0] = argv[0] == "linewd" ? LW_LINEWD : lwtest::LinewdctlPath();
  return lwtest::RunProgram(argv, {{"LINEWARDEN_ROOT", root}});
}

// Each planted root, run as root through linewd install, sc start, reg add
// and events: every command is refused with ERROR_ACCESS_DENIED and a line
// that names the planted path; nothing outside the root changes; the
// user's script never runs.
TEST_F(TrustTest, PlantedRootsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> plant;  // run as root, then as the user
    std::function<void(const std::string& root)> asUser;
    std::string culprit;  // relative to the root, "" for the root itself
  };
  auto rootFolder = [](const std::string& root, mode_t mode, gid_t group) {
    mkdir(root.c_str(), 0700);
    chmod(root.c_str(), mode);
    chown(root.c_str(), 0, group);
  };
  auto swapRegistry = [&](const std::string& root) {
    std::string copy = RegistryNamingTheScript();
    fs::copy_file(copy, root + "/registry.db");
    chown((root + "/registry.db").c_str(), user->uid, user->gid);
    chmod((root + "/registry.db").c_str(), 0600);
    unlink(copy.c_str());
  };
  auto link = [&](const std::string& target, const std::string& at) {
    return [=](const std::string& root) { symlink(target.c_str(), (root + "/" + at).c_str()); };
  };
  const Case cases[] = {
      {"a root that the user made, holding a registry that names the user's script",
       [&](const std::string& root) {
         mkdir(root.c_str(), 0700);
         swapRegistry(root);
         chown(root.c_str(), user->uid, user->gid);
       },
       nullptr, ""},
      {"a root of root's that the user's group may write",
       [&](const std::string& root) { rootFolder(root, 0770, user->gid); }, nullptr, ""},
      {"run/ as the user's link to a folder of root's",
       [&](const std::string& root) { rootFolder(root, 01777, 0); }, link(victim, "run"), "run"},
      {"mailslot/ as the user's link to a folder of root's",
       [&](const std::string& root) { rootFolder(root, 01777, 0); }, link(victim, "mailslot"),
       "mailslot"},
      {"registry.db as the user's link to where root would make it",
       [&](const std::string& root) { rootFolder(root, 01777, 0); },
       link(victim + "/new.db", "registry.db"), "registry.db"},
      {"eventlog.db as the user's link to an empty file of root's",
       [&](const std::string& root) { rootFolder(root, 01777, 0); },
       link(victim + "/empty", "eventlog.db"), "eventlog.db"},
      {"a registry of the user's naming the user's script, in a shared root of root's",
       [&](const std::string& root) {
         rootFolder(root, 01777, 0);
         swapRegistry(root);
       },
       nullptr, "registry.db"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string root = base + "-root" + std::to_string(index++);
    fs::remove_all(root);
    c.plant(root);
    if (c.asUser) {
      ASSERT_EQ("", lwtest::AsUser(user->uid, user->gid, [&]() -> std::string {
        c.asUser(root);
        return "";
      })) << c.what;
    }
    const std::string culprit = c.culprit.empty() ? root : root + "/" + c.culprit;
    const std::string victimBefore = Snapshot(victim);
    for (const Command& command : kCommands) {
      lwtest::ProgramResult r = RunOn(command, root);
      if (command.argv[0] == "linewd") {
        EXPECT_EQ(ERROR_ACCESS_DENIED, r.status) << c.what << ": " << command.what;
        EXPECT_NE(std::string::npos, r.out.find("Fatal Error:  Access is denied."))
            << c.what << ": " << command.what << ": " << r.out;
      } else {
        EXPECT_EQ(1, r.status) << c.what << ": " << command.what;
        EXPECT_NE(std::string::npos, r.err.find("Access is denied. (5)"))
            << c.what << ": " << command.what << ": " << r.err;
        // Root is told to make the root its own, never to run as root; of
        // a root of its own the layer's line says all there is.
        const std::string explained = "linewdctl: the machine root " + root + " belongs to ";
        EXPECT_EQ(std::string::npos, r.err.find("run as root")) << c.what << ": " << r.err;
        struct stat st;
        ASSERT_EQ(0, lstat(root.c_str(), &st));
        if (st.st_uid == 0) {
          EXPECT_EQ(std::string::npos, r.err.find(explained)) << c.what << ": " << r.err;
        } else {
          EXPECT_NE(std::string::npos,
                    r.err.find(explained + user->name + " (uid " + std::to_string(user->uid) +
                               "), whom root does not trust; make it root's alone"))
              << c.what << ": " << r.err;
        }
      }
      EXPECT_NE(std::string::npos, r.err.find("untrusted path " + culprit + ": "))
          << c.what << ": " << command.what << ": " << r.err;
      EXPECT_EQ(victimBefore, Snapshot(victim)) << c.what << ": " << command.what;
      EXPECT_NE(0, access(marker.c_str(), F_OK)) << c.what << ": the script ran";
    }
    fs::remove_all(root);
  }
}

// A services database of root's own whose ImagePath names a file that the
// user may change: the service is not started, and the file never runs.
TEST_F(TrustTest, AnImageThatAnotherUserMayChangeIsNotStarted) {
  lwtest::TempRoot machine;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(nullptr, manager);
  SC_HANDLE service = CreateServiceA(
      manager, "Linewarden", "Linewarden", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, lw::UnixToDosPath(script).c_str(), nullptr, nullptr,
      "Tcpip\0", nullptr, nullptr);
  ASSERT_NE(nullptr, service) << GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  for (const Command& command :
       {Command{"sc start", {"linewdctl", "sc", "start", "Linewarden"}},
        Command{"sc boot", {"linewdctl", "sc", "boot"}}}) {
    lwtest::ProgramResult r = RunOn(command, machine.path());
    EXPECT_EQ(1, r.status) << command.what;
    EXPECT_NE(std::string::npos, r.err.find("Access is denied. (5)")) << command.what << r.err;
    // The script's folder is the user's: the first thing on the way that
    // the rule refuses.
    EXPECT_NE(std::string::npos, r.err.find("untrusted path " + base + ": owned by uid " +
                                            std::to_string(user->uid)))
        << command.what << ": " << r.err;
  }
  EXPECT_NE(0, access(marker.c_str(), F_OK)) << "the script ran";
}

// As the user, against a service running on a root of root's that others
// may enter (as /var/lib/linewarden is): the databases and their -shm files
// cannot even be opened, so no lock can be taken on them; root's writes and
// the service's events go through at once.
TEST_F(TrustTest, AnotherUserCannotLockTheDatabases) {
  LW_SKIP_UNLESS(lwtest::WhyNoIcmpSocket());
  const std::string root = base + "-system";
  fs::remove_all(root);
  ASSERT_EQ(0, mkdir(root.c_str(), 0755));
  ASSERT_EQ(0, chmod(root.c_str(), 0755));
  lwtest::ProgramResult install = lwtest::RunProgram({LW_LINEWD, "install"}, {{"LINEWARDEN_ROOT", root}});
  ASSERT_EQ(0, install.status) << install.out << install.err;
  auto remove = [&] {
    lwtest::RunProgram({LW_LINEWD, "remove"}, {{"LINEWARDEN_ROOT", root}});
    fs::remove_all(root);
  };
  // The service's start event makes eventlog.db.
  ASSERT_TRUE(lwtest::WaitFor([&] { return access((root + "/eventlog.db-shm").c_str(), F_OK) == 0; }, 30));
  std::string report = lwtest::AsUser(user->uid, user->gid, [&]() -> std::string {
    std::string r;
    for (const char* file : {"registry.db", "registry.db-shm", "registry.db-wal", "eventlog.db",
                             "eventlog.db-shm", "eventlog.db-wal"}) {
      std::string path = root + "/" + file;
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
        r += path + " can be opened\n";
      } else if (errno != EACCES) {
        r += path + ": " + strerror(errno) + "\n";
      }
    }
    return r;
  });
  EXPECT_EQ("", report);

  auto started = std::chrono::steady_clock::now();
  lwtest::ProgramResult add = lwtest::RunProgram(
      {lwtest::LinewdctlPath(), "reg", "add",
       "HKLM\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters", "Hosts", "REG_MULTI_SZ",
       "127.0.0.1", "/f"},
      {{"LINEWARDEN_ROOT", root}});
  EXPECT_EQ(0, add.status) << add.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  lwtest::ProgramResult send =
      lwtest::RunProgram({lwtest::LinewdctlPath(), "send", "REFRESH"}, {{"LINEWARDEN_ROOT", root}});
  EXPECT_EQ(0, send.status) << send.err;
  EXPECT_TRUE(lwtest::WaitFor(
      [&] {
        lwtest::ProgramResult events = lwtest::RunProgram(
            {lwtest::LinewdctlPath(), "events", "--source", "Linewarden"}, {{"LINEWARDEN_ROOT", root}});
        return events.out.find("ICMP connection to 127.0.0.1 successful.") != std::string::npos;
      },
      30))
      << "the service's first success never reached the log";
  remove();
}

// The machine root's name: LINEWARDEN_ROOT set but empty, or relative, is
// an error (87), never the system's root; a command that only reads makes
// no root and says that there is none.
TEST(RootNameTest, EmptyOrRelativeIsAnErrorAndReadingMakesNoRoot) {
  for (const std::string& name : {std::string(), std::string("relative/root")}) {
    lwtest::ProgramResult install = lwtest::RunProgram({LW_LINEWD, "install"}, {{"LINEWARDEN_ROOT", name}});
    EXPECT_EQ(ERROR_INVALID_PARAMETER, install.status) << "'" << name << "'";
    EXPECT_NE(std::string::npos, install.out.find("Fatal Error:  The parameter is incorrect."))
        << install.out;
    EXPECT_NE(std::string::npos, install.err.find("LINEWARDEN_ROOT is")) << install.err;
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"events"}, {"reg", "query", "HKLM\\Software"},
          {"sc", "query", "Linewarden"}, {"sc", "queryex", "Linewarden"}}) {
      lwtest::ProgramResult r = lwtest::RunLinewdctl(words, {{"LINEWARDEN_ROOT", name}});
      EXPECT_EQ(1, r.status) << words[0] << " '" << name << "'";
      EXPECT_NE(std::string::npos, r.err.find("The parameter is incorrect. (87)")) << r.err;
    }
  }
  EXPECT_NE(0, access("relative", F_OK)) << "a relative root was made";

  lwtest::TempRoot scratch;
  const std::string typo = scratch / "typo";
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"events"}, {"reg", "query", "HKLM\\Software"},
        {"sc", "query", "Linewarden"}, {"sc", "queryex", "Linewarden"}, {"status"}, {"report"},
        {"metrics"}}) {
    lwtest::ProgramResult r = lwtest::RunLinewdctl(words, {{"LINEWARDEN_ROOT", typo}});
    EXPECT_EQ(1, r.status) << words[0];
    EXPECT_NE(std::string::npos, r.err.find("no machine root at " + typo)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("The system cannot find the path specified. (3)"))
        << r.err;
    EXPECT_EQ("", r.out) << words[0];
    EXPECT_NE(0, access(typo.c_str(), F_OK)) << words[0] << " made the root";
  }
}

}  // namespace
