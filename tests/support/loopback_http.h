// HTTP on loopback, for the tests that start servers of their own
// (node_exporter, Prometheus): a free port to give one, and a GET of one of
// its pages. Nothing here connects anywhere but 127.0.0.1.
#ifndef LINEWARDEN_TESTS_SUPPORT_LOOPBACK_HTTP_H
#define LINEWARDEN_TESTS_SUPPORT_LOOPBACK_HTTP_H

#include <string>

namespace lwtest {

// A TCP port of 127.0.0.1 that nothing listens on at this moment, or 0.
int FreeLoopbackPort();

// GET http://127.0.0.1:PORT`target`. Returns the HTTP status (0 when no
// answer came) and the body in *body.
int LoopbackGet(int port, const std::string& target, std::string* body);

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_LOOPBACK_HTTP_H
