// Why a test cannot run here, said the same way by every test that needs
// the same thing. Each Why... function returns the reason, or "" when this
// process has what the test needs; LW_SKIP_UNLESS skips the test with the
// reason. A skip is for what a user may rightly not have: root, an ICMP
// socket, network namespaces, and Wine and the Windows build, which only
// make test installs and builds; `make test` as such a user passes with
// those tests skipped and named. The ThreadSanitizer build skips the few
// tests that it cannot run, each saying why.
#ifndef LINEWARDEN_TESTS_SUPPORT_SKIP_H
#define LINEWARDEN_TESTS_SUPPORT_SKIP_H

#include <gtest/gtest.h>

#include <string>

namespace lwtest {

// Root, for `what` ("to act as another user").
std::string WhyNotRoot(const std::string& what);

// An ICMP socket: an ICMP datagram socket (net.ipv4.ping_group_range
// admits the process's group) or a raw one (root or CAP_NET_RAW), the two
// kinds that the net family opens. A program that this process starts
// has the same.
std::string WhyNoIcmpSocket();

// Network namespaces of the test's own: root, and a kernel that lets this
// process make one (a container may not).
std::string WhyNoNamespaces();

// Wine, as the program `wine` (a path, or a name looked up on PATH).
std::string WhyNoWine(const std::string& wine);

// A program of a Debian package that make test installs (a browser, the
// Prometheus tools), as a path or a name looked up on PATH.
std::string WhyNoProgram(const std::string& program, const std::string& package);

// `file` of the Windows build, which `maker` (`make windows`, or `make msi`
// for the installer) makes.
std::string WhyNoWindowsBuild(const std::string& file, const std::string& maker = "make windows");

// A build without ThreadSanitizer, for a test that it cannot judge; `why`
// says what in the test ThreadSanitizer changes or cannot follow.
std::string WhyUnderThreadSanitizer(const std::string& why);

}  // namespace lwtest

// Skips the current test (or, in SetUp, the fixture's test) when `why` is
// not empty; the reason is printed as gtest's skip message.
#define LW_SKIP_UNLESS(why)                                     \
  do {                                                          \
    const std::string lw_skip_reason_ = (why);                  \
    if (!lw_skip_reason_.empty()) GTEST_SKIP() << lw_skip_reason_; \
  } while (0)

#endif  // LINEWARDEN_TESTS_SUPPORT_SKIP_H
