// The executable's path, in its Z: form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "layer/win32_contract.h"
#include "platform/posix/layer.h"
#include "support/temp_root.h"

namespace {

using lwtest::kSentinel;

// Checks GetModuleFileNameA for the running executable and for a module handle that is not known.
// ExecutableInZForm works out the expected path from /proc/self/exe without the layer's help, and
// the tests hold the call's result, buffer and last error against it. Buffers are filled with a
// known byte first and the last error is set to kSentinel, so an untouched value can be told from
// a written one.
class ModuleTest : public lwtest::RootTest {};

// ---------------------------------------------------------------------------
// The executable's path
// ---------------------------------------------------------------------------
std::string ExecutableInZForm() {
  char target[4096];
  // readlink adds no terminating zero and returns the length, so the string is built from n.
  ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
  if (n < 0) return std::string();
  std::string path(target, static_cast<size_t>(n));
  std::string dos = "Z:";
  for (char c : path) dos += (c == '/') ? '\\' : c;
  return dos;
}

TEST_F(ModuleTest, ModuleFileNameIsTheExecutableOnDriveZ) {
  const std::string expected = ExecutableInZForm();
  ASSERT_GT(expected.size(), 3u);
  char buffer[4200];
  // With no zero in the fill, the comparison below holds only if the call terminates the path
  // itself.
  memset(buffer, 'x', sizeof buffer);
  SetLastError(kSentinel);
  EXPECT_EQ(expected.size(), GetModuleFileNameA(NULL, buffer, sizeof buffer));
  EXPECT_EQ(expected, buffer);
  EXPECT_EQ(':', buffer[1]);
  EXPECT_EQ('\\', buffer[2]);
  EXPECT_EQ(nullptr, strchr(buffer, '/'));
  EXPECT_EQ(kSentinel, GetLastError());
}

TEST_F(ModuleTest, ModuleFileNameIsCutToTheBuffer) {
  const std::string full = ExecutableInZForm();
  ASSERT_GT(full.size(), 3u);
  // Room for the path and its zero. For a path of 20 characters, size 21 returns 20 and leaves the
  // last error alone, while size 20 also returns 20 but holds 19 characters and a zero.
  const DWORD fits = static_cast<DWORD>(full.size() + 1);
  struct Case {
    DWORD size;
    DWORD result;
    DWORD error;
  };
  const Case cases[] = {
      {fits, fits - 1, kSentinel},
      {fits - 1, fits - 1, ERROR_INSUFFICIENT_BUFFER},
      {3, 3, ERROR_INSUFFICIENT_BUFFER},
      {1, 1, ERROR_INSUFFICIENT_BUFFER},
      {0, 0, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    char buffer[4200];
    memset(buffer, 'x', sizeof buffer);
    SetLastError(kSentinel);
    EXPECT_EQ(c.result, GetModuleFileNameA(NULL, buffer, c.size)) << "size " << c.size;
    EXPECT_EQ(c.error, GetLastError()) << "size " << c.size;
    if (c.size > 0) {
      EXPECT_EQ(full.substr(0, c.size - 1), std::string(buffer)) << "size " << c.size;
    }
    // For size 0 this is the first byte, so nothing at all may be written.
    EXPECT_EQ('x', buffer[c.size]) << "size " << c.size << ": written past the buffer";
  }
}

TEST_F(ModuleTest, ModuleFileNameOfAnotherModuleIsNotFound) {
  char buffer[16] = "untouched";
  SetLastError(kSentinel);
  EXPECT_EQ(0u, GetModuleFileNameA(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000)),
                                   buffer, sizeof buffer));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  EXPECT_STREQ("untouched", buffer);
}

}  // namespace
