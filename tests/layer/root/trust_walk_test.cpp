// The trust walk to a file outside the root: a service's image.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "layer/win32_contract.h"
#include "platform/posix/layer.h"
#include "support/temp_root.h"

namespace {

using lwtest::kSentinel;

class TrustWalkTest : public lwtest::RootTest {};

// What a service's image must be: a file that only the starter or root
// could have made or changed, in folders of the same kind all the way up.
TEST_F(TrustWalkTest, TrustRuleForAnImage) {
  const std::string bin = root / "bin";
  ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
  auto image = [&](const std::string& path, mode_t mode) {
    close(open(path.c_str(), O_CREAT | O_WRONLY, 0700));
    chmod(path.c_str(), mode);
  };
  image(bin + "/good", 0755);
  image(bin + "/group-writable", 0775);
  ASSERT_EQ(0, symlink("good", (bin + "/alias").c_str()));
  const std::string open = root / "open";
  ASSERT_EQ(0, mkdir(open.c_str(), 0700));
  ASSERT_EQ(0, chmod(open.c_str(), 0777));
  image(open + "/planted", 0755);
  struct Case {
    std::string path;
    DWORD error;
    std::string resolved;
  } cases[] = {
      {bin + "/good", ERROR_SUCCESS, bin + "/good"},
      {bin + "/alias", ERROR_SUCCESS, bin + "/good"},
      {bin + "/group-writable", ERROR_ACCESS_DENIED, ""},
      {open + "/planted", ERROR_ACCESS_DENIED, ""},
      {bin + "/absent", ERROR_FILE_NOT_FOUND, ""},
      {root / "no/such/folder/image", ERROR_FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    std::string resolved;
    EXPECT_EQ(c.error, lw::CheckTrustedFile(c.path, &resolved)) << c.path;
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(c.resolved, resolved) << c.path;
    }
  }
  if (geteuid() == 0) {
    image(bin + "/theirs", 0755);
    ASSERT_EQ(0, chown((bin + "/theirs").c_str(), 65534, 65534));
    std::string resolved;
    EXPECT_EQ(DWORD{ERROR_ACCESS_DENIED}, lw::CheckTrustedFile(bin + "/theirs", &resolved));
  }
}

}  // namespace
