// A part of a test run in a child process of its own: to act as another
// user, in a mount namespace of its own, or as one of several processes at
// once, without changing the test process.
#ifndef LINEWARDEN_TESTS_SUPPORT_CHILD_H
#define LINEWARDEN_TESTS_SUPPORT_CHILD_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace lwtest {

// Runs `body` in a forked child and returns what it reported: "" when every
// check in it held, else its text (or why the child did not end well).
std::string InChild(const std::function<std::string()>& body);

// The same as the user and group `uid` and `gid` (with no other groups).
std::string AsUser(uid_t uid, gid_t gid, const std::function<std::string()>& body);

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_CHILD_H
