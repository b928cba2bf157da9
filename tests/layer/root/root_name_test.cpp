// The machine root's name: LINEWARDEN_ROOT, or the default for the
// effective user, and the owner that a refused access names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "layer/root/root_checks.h"
#include "layer/win32_contract.h"
#include "platform/posix/layer.h"
#include "support/child.h"
#include "support/skip.h"
#include "support/temp_root.h"

namespace {

using lwtest::IsDirectory;
using lwtest::RootVerdict;
using lwtest::kSentinel;

class RootNameTest : public lwtest::RootTest {};

// The name: set but empty, or relative, is an error, never a fallback to
// another root; a command that only reads makes no root and says so.
TEST_F(RootNameTest, MachineRootNameRules) {
  std::string errors;
  EXPECT_EQ("87", RootVerdict("", lw::RootUse::kCreate, &errors));
  EXPECT_NE(std::string::npos, errors.find("LINEWARDEN_ROOT is set but empty")) << errors;
  EXPECT_EQ("87", RootVerdict("relative/root", lw::RootUse::kCreate, &errors));
  EXPECT_NE(std::string::npos, errors.find("LINEWARDEN_ROOT is not an absolute path: relative/root"))
      << errors;
  EXPECT_EQ("0 " + root / "trimmed", RootVerdict(root / "trimmed//", lw::RootUse::kCreate, &errors));

  const std::string missing = root / "typo";
  EXPECT_EQ("3", RootVerdict(missing, lw::RootUse::kRead, &errors));
  EXPECT_NE(std::string::npos, errors.find("no machine root at " + missing)) << errors;
  EXPECT_NE(0, access(missing.c_str(), F_OK)) << "a read made the root";
}

// The owner that a refused access names: the folder's uid under the name,
// found without making or checking the root.
TEST_F(RootNameTest, MachineRootOwnerNamesTheFolderFoundUnderTheName) {
  const std::string mine = root / "mine";
  ASSERT_EQ(0, mkdir(mine.c_str(), 0700));
  struct Case {
    std::string set;
    DWORD error;
    std::string name;
  } cases[] = {
      {mine + "/", ERROR_SUCCESS, mine},
      {root / "absent", ERROR_PATH_NOT_FOUND, root / "absent"},
      {"relative", ERROR_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    setenv("LINEWARDEN_ROOT", c.set.c_str(), 1);
    std::string name;
    unsigned long uid = 12345;
    EXPECT_EQ(c.error, lw::MachineRootOwner(&name, &uid)) << c.set;
    EXPECT_EQ(c.name, name) << c.set;
    EXPECT_EQ(c.error == ERROR_SUCCESS ? geteuid() : 12345u, uid) << c.set;
  }
  EXPECT_NE(0, access((root / "absent").c_str(), F_OK)) << "asking for the owner made the root";
  if (geteuid() != 0) return;
  ASSERT_EQ(0, chown(mine.c_str(), 65534, 65534));
  setenv("LINEWARDEN_ROOT", mine.c_str(), 1);
  std::string name;
  unsigned long uid = 0;
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, lw::MachineRootOwner(&name, &uid));
  EXPECT_EQ(65534u, uid);
}

TEST_F(RootNameTest, SystemDefaultIsRecognisedWithOrWithoutTrailingSlash) {
  setenv("LINEWARDEN_ROOT", "/var/lib/linewarden/", 1);
  EXPECT_TRUE(lw::MachineRootIsSystemDefault());
  setenv("LINEWARDEN_ROOT", "/var/lib/linewarden-other", 1);
  EXPECT_FALSE(lw::MachineRootIsSystemDefault());
}

TEST_F(RootNameTest, RootUsersDefaultIsTheSystemFolder) {
  LW_SKIP_UNLESS(lwtest::WhyNotRoot("(the default root of root is /var/lib/linewarden)"));
  unsetenv("LINEWARDEN_ROOT");
  const std::string state = root / "state";
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  // Asked without creating anything on this machine.
  EXPECT_TRUE(lw::MachineRootIsSystemDefault());
  unsetenv("XDG_STATE_HOME");
}

// Runs `body` in a child process as an ordinary user (nobody, when the tests
// run as root) and returns what it reports: empty when every check held.
std::string RunAsOrdinaryUser(const std::function<std::string()>& body) {
  return geteuid() == 0 ? lwtest::AsUser(65534, 65534, body) : lwtest::InChild(body);
}

TEST_F(RootNameTest, OrdinaryUsersDefaultIsTheirStateFolder) {
  // Open to the ordinary user that the checks run as, and sticky, as /tmp
  // is: the trust rule accepts what the user owns in it.
  ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
  const std::string open = root / "open";
  ASSERT_EQ(0, mkdir(open.c_str(), 0777));
  ASSERT_EQ(0, chmod(open.c_str(), 01777));
  std::string report = RunAsOrdinaryUser([&]() -> std::string {
    std::string r;
    auto check = [&r](const std::string& what, const std::string& got, const std::string& want) {
      if (got != want) r += what + ": got '" + got + "', want '" + want + "'\n";
    };
    unsetenv("LINEWARDEN_ROOT");
    const std::string state = open + "/state";
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    check("XDG_STATE_HOME", lw::MachineRoot(), state + "/linewarden");
    if (!IsDirectory(state + "/linewarden")) r += "XDG_STATE_HOME: not created\n";
    if (lw::MachineRootIsSystemDefault()) r += "taken for the system default\n";

    unsetenv("XDG_STATE_HOME");
    const std::string home = open + "/home";
    setenv("HOME", home.c_str(), 1);
    check("HOME", lw::MachineRoot(), home + "/.local/state/linewarden");
    if (!IsDirectory(home + "/.local/state/linewarden")) r += "HOME: not created\n";

    // An empty or relative XDG_STATE_HOME counts as none, as the XDG rules
    // say.
    for (const char* state : {"", "relative/state"}) {
      setenv("XDG_STATE_HOME", state, 1);
      check(std::string("XDG_STATE_HOME '") + state + "'", lw::MachineRoot(),
            home + "/.local/state/linewarden");
    }

    // A folder that this user may not write into.
    const std::string locked = open + "/locked";
    if (mkdir(locked.c_str(), 0555) != 0) r += "cannot make the locked folder\n";
    setenv("LINEWARDEN_ROOT", (locked + "/machine").c_str(), 1);
    SetLastError(kSentinel);
    check("locked", lw::MachineRoot(), "");
    if (GetLastError() != static_cast<DWORD>(ERROR_ACCESS_DENIED)) {
      r += "locked: last error " + std::to_string(GetLastError()) + "\n";
    }
    return r;
  });
  EXPECT_EQ("", report);
}

}  // namespace
