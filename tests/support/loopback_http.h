// HTTP on loopback, for the tests that start servers of their own
// (node_exporter, Prometheus): a free port to give one, a GET of one of its
// pages, and a receiver that takes what a server posts (a webhook). Nothing
// here connects or listens anywhere but 127.0.0.1.
#ifndef LINEWARDEN_TESTS_SUPPORT_LOOPBACK_HTTP_H
#define LINEWARDEN_TESTS_SUPPORT_LOOPBACK_HTTP_H

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lwtest {

// A TCP port of 127.0.0.1 that nothing listens on at this moment, or 0.
int FreeLoopbackPort();

// GET http://127.0.0.1:PORT`target`. Returns the HTTP status (0 when no
// answer came) and the body in *body.
int LoopbackGet(int port, const std::string& target, std::string* body);

// An HTTP server on 127.0.0.1, at a free port, of the network namespace
// that the thread making it is in. It answers every request with `status`
// (200, or an error for a receiver in trouble; 0 never answers, holding the
// connection open until the receiver goes) and keeps it, with the time it
// came, until it goes.
class LoopbackReceiver {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
    std::chrono::steady_clock::time_point received;
  };

  explicit LoopbackReceiver(int status = 200);
  ~LoopbackReceiver();
  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

  // 0 when it could not listen.
  int port() const { return port_; }
  // The requests so far, in the order they came.
  std::vector<Request> Requests() const;

 private:
  void Serve();

  int status_ = 200;
  std::vector<int> held_;  // connections left unanswered, closed when it goes
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread server_;
};

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_LOOPBACK_HTTP_H
