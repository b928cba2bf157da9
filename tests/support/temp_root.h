// A fresh machine root per test: a temporary folder that LINEWARDEN_ROOT
// names for as long as the object lives, removed with everything in it after.
#ifndef LINEWARDEN_TESTS_SUPPORT_TEMP_ROOT_H
#define LINEWARDEN_TESTS_SUPPORT_TEMP_ROOT_H

#include <gtest/gtest.h>

#include <string>

namespace lwtest {

class TempRoot {
 public:
  // kUnnamed: LINEWARDEN_ROOT goes on naming what it named, for a second
  // machine beside the test's own.
  enum Naming { kNamed, kUnnamed };
  explicit TempRoot(Naming naming = kNamed);
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the root.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
  Naming naming_;
};

// A fixture that gives every test its own machine root.
class RootTest : public ::testing::Test {
 protected:
  TempRoot root;
};

// While it lives, LINEWARDEN_ROOT names a folder that cannot be made (it
// would lie below a plain file of `root`), so the layer has no machine root;
// afterwards it names `root` again.
class UnmakeableRoot {
 public:
  explicit UnmakeableRoot(const TempRoot& root);
  ~UnmakeableRoot();
  UnmakeableRoot(const UnmakeableRoot&) = delete;
  UnmakeableRoot& operator=(const UnmakeableRoot&) = delete;

 private:
  const TempRoot& root_;
};

// Runs a shell command line and returns its standard output; the exit status
// goes to *status when given (the status of the shell, 0 to 255).
std::string RunCommand(const std::string& commandLine, int* status = nullptr);

// Quotes a word for the shell.
std::string ShellQuote(const std::string& word);

// The whole of a file, byte for byte; empty where it cannot be read.
std::string FileBytes(const std::string& path);

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_TEMP_ROOT_H
