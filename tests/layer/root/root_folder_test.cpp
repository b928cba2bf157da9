// The checked machine root: made where it is missing, taken whole or
// refused by the trust rule, never taken where it cannot be a folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "layer/root/root_checks.h"
#include "layer/win32_contract.h"
#include "platform/posix/layer.h"
#include "support/temp_root.h"

namespace {

using lwtest::IsDirectory;
using lwtest::RootVerdict;
using lwtest::kSentinel;

class RootFolderTest : public lwtest::RootTest {};

TEST_F(RootFolderTest, MachineRootIsTheFolderNamedAndIsCreatedOnFirstUse) {
  const std::string wanted = root / "a/b/machine";
  setenv("LINEWARDEN_ROOT", wanted.c_str(), 1);
  ASSERT_FALSE(IsDirectory(wanted));
  EXPECT_FALSE(lw::MachineRootIsSystemDefault());
  EXPECT_EQ(wanted, lw::MachineRoot());
  unsigned mode = 0;
  for (const std::string& made : {root / "a", root / "a/b", wanted}) {
    ASSERT_TRUE(IsDirectory(made, &mode)) << made;
    EXPECT_EQ(0700u, mode) << made;
  }

  // An existing folder that passes the trust rule is used as it is.
  ASSERT_EQ(0, chmod(wanted.c_str(), 0755));
  EXPECT_EQ(wanted, lw::MachineRoot());
  ASSERT_TRUE(IsDirectory(wanted, &mode));
  EXPECT_EQ(0755u, mode);
}

// The trust rule on planted roots: each is refused with ERROR_ACCESS_DENIED
// and a line that names the path at fault, or taken as it is where the rule
// allows it. Cases that need another user's files run only as root.
TEST_F(RootFolderTest, TrustRuleTakesOrRefusesPlantedRoots) {
  const uid_t other = 65534;
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void(const std::string& machine)> plant;
    std::string verdict;  // "0" (taken) or the error code
    std::string culprit;  // the path that the refusal names, below the test's root
  };
  auto folder = [](const std::string& path, mode_t mode) {
    mkdir(path.c_str(), 0700);
    chmod(path.c_str(), mode);
  };
  const std::string base = root.path();
  const Case cases[] = {
      {"a root of the user's own", false, [&](const std::string& m) { folder(m, 0700); }, "0", ""},
      {"a root that others may read", false, [&](const std::string& m) { folder(m, 0755); }, "0", ""},
      {"a sticky root open to all", false, [&](const std::string& m) { folder(m, 01777); }, "0", ""},
      {"a root writable by its group", false, [&](const std::string& m) { folder(m, 0770); }, "5",
       "machine"},
      {"a root writable by every user", false, [&](const std::string& m) { folder(m, 0757); }, "5",
       "machine"},
      {"a root of another user's", true,
       [&](const std::string& m) {
         folder(m, 0700);
         chown(m.c_str(), other, other);
       },
       "5", "machine"},
      {"a root in a folder that every user may write", false,
       [&](const std::string& m) {
         folder(base + "/open", 0777);
         folder(base + "/open/machine", 0700);
         symlink("open/machine", m.c_str());
       },
       "5", "open"},
      {"run/ as a link to a folder of root's", false,
       [&](const std::string& m) {
         folder(m, 0700);
         folder(base + "/victim", 0755);
         symlink((base + "/victim").c_str(), (m + "/run").c_str());
       },
       "5", "machine/run"},
      {"mailslot/ as a link", false,
       [&](const std::string& m) {
         folder(m, 0700);
         folder(base + "/victim", 0755);
         symlink((base + "/victim").c_str(), (m + "/mailslot").c_str());
       },
       "5", "machine/mailslot"},
      {"registry.db as a link", false,
       [&](const std::string& m) {
         folder(m, 0700);
         symlink((base + "/victim.db").c_str(), (m + "/registry.db").c_str());
       },
       "5", "machine/registry.db"},
      {"eventlog.db-shm as a link", false,
       [&](const std::string& m) {
         folder(m, 0700);
         symlink((base + "/victim.db").c_str(), (m + "/eventlog.db-shm").c_str());
       },
       "5", "machine/eventlog.db-shm"},
      {"registry.db of another user's", true,
       [&](const std::string& m) {
         folder(m, 0700);
         close(open((m + "/registry.db").c_str(), O_CREAT | O_WRONLY, 0600));
         chown((m + "/registry.db").c_str(), other, other);
       },
       "5", "machine/registry.db"},
      {"a folder of another user's deep in mailslot/", true,
       [&](const std::string& m) {
         folder(m, 0700);
         folder(m + "/mailslot", 0700);
         folder(m + "/mailslot/private", 0700);
         chown((m + "/mailslot/private").c_str(), other, other);
       },
       "5", "machine/mailslot/private"},
      {"a file of the operator's beside the layer's", false,
       [&](const std::string& m) {
         folder(m, 0700);
         symlink("/etc", (m + "/notes").c_str());
       },
       "0", ""},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;
    const std::string machine = root / "machine";
    c.plant(machine);
    std::string errors;
    std::string verdict = RootVerdict(machine, lw::RootUse::kCreate, &errors);
    if (c.verdict == "0") {
      EXPECT_EQ("0 " + machine, verdict) << c.what;
      EXPECT_EQ("", errors) << c.what;
    } else {
      EXPECT_EQ(c.verdict, verdict) << c.what;
      EXPECT_NE(std::string::npos, errors.find("untrusted path " + root / c.culprit + ": "))
          << c.what << ": " << errors;
    }
    std::error_code ignored;
    for (const char* left : {"machine", "open", "victim", "victim.db"}) {
      chmod((root / left).c_str(), 0700);
      std::filesystem::remove_all(root / left, ignored);
    }
  }
}

// A root named through links is taken where the links are the user's own
// (or root's), under the path without them; a link of another user's on the
// way is refused.
TEST_F(RootFolderTest, TrustRuleFollowsOnlyTrustedLinksAboveTheRoot) {
  const std::string real = root / "real";
  ASSERT_EQ(0, mkdir(real.c_str(), 0700));
  ASSERT_EQ(0, symlink("real", (root / "link").c_str()));
  std::string errors;
  EXPECT_EQ("0 " + real, RootVerdict(root / "link", lw::RootUse::kCreate, &errors));
  EXPECT_EQ("0 " + real, RootVerdict(root / "link/../real", lw::RootUse::kCreate, &errors));
  if (geteuid() != 0) return;
  ASSERT_EQ(0, lchown((root / "link").c_str(), 65534, 65534));
  EXPECT_EQ("5", RootVerdict(root / "link", lw::RootUse::kCreate, &errors));
  EXPECT_NE(std::string::npos, errors.find("untrusted path " + root / "link: a symbolic link owned"))
      << errors;
}

TEST_F(RootFolderTest, MachineRootThatCannotBeAFolderIsAnError) {
  const std::string file = root / "plain-file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  const std::string cases[] = {file, file + "/machine"};
  for (const std::string& wanted : cases) {
    setenv("LINEWARDEN_ROOT", wanted.c_str(), 1);
    SetLastError(kSentinel);
    EXPECT_EQ("", lw::MachineRoot()) << wanted;
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError()) << wanted;
  }
}

}  // namespace
