#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace lwtest {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The value of a header of `head` (the request line and headers, without
// the blank line), its name in lower case; "" when it is not there.
std::string Header(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  size_t start = head.find_first_not_of(' ', at + 3 + name.size());
  size_t end = head.find("\r\n", at + 2);
  if (start == std::string::npos || start >= end) return "";
  return head.substr(start, end - start);
}

// One request off a connection: the head up to its blank line, then as
// many bytes of body as Content-Length says. False when the peer ended or
// stalled before all of it came. A client that waits for "100 Continue"
// (curl does for a larger body) is told to go on.
bool ReadRequest(int fd, std::string* head, std::string* body) {
  std::string data;
  size_t end = std::string::npos;
  size_t length = 0;
  char buffer[8192];
  for (;;) {
    if (end == std::string::npos && (end = data.find("\r\n\r\n")) != std::string::npos) {
      *head = data.substr(0, end);
      length = static_cast<size_t>(strtoul(Header(*head, "content-length").c_str(), nullptr, 10));
      if (Header(*head, "expect") == "100-continue") {
        const char goOn[] = "HTTP/1.1 100 Continue\r\n\r\n";
        send(fd, goOn, sizeof goOn - 1, MSG_NOSIGNAL);
      }
    }
    if (end != std::string::npos && data.size() >= end + 4 + length) {
      *body = data.substr(end + 4, length);
      return true;
    }
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = Loopback(0);
  socklen_t size = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

int LoopbackGet(int port, const std::string& target, std::string* body) {
  body->clear();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return 0;
  }
  std::string answer;
  char buffer[8192];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  size_t end = answer.find("\r\n\r\n");
  if (answer.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return 0;
  size_t space = answer.find(' ');
  int status = atoi(answer.c_str() + space + 1);
  *body = answer.substr(end + 4);
  return status;
}

LoopbackReceiver::LoopbackReceiver(int status) : status_(status) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  sockaddr_in a = Loopback(0);
  socklen_t size = sizeof a;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  server_ = std::thread([this] { Serve(); });
}

LoopbackReceiver::~LoopbackReceiver() {
  if (server_.joinable()) {
    char stop = 0;
    while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    server_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
  for (int fd : held_) close(fd);
}

std::vector<LoopbackReceiver::Request> LoopbackReceiver::Requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

// One connection at a time, each answered and closed: the servers that
// post to it send one request and wait for its answer.
void LoopbackReceiver::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string head, body;
    if (ReadRequest(fd, &head, &body)) {
      Request request;
      request.received = std::chrono::steady_clock::now();
      size_t space = head.find(' ');
      size_t second = head.find(' ', space + 1);
      request.method = head.substr(0, space);
      if (space != std::string::npos) request.target = head.substr(space + 1, second - space - 1);
      request.body = body;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(std::move(request));
      }
      if (status_ == 0) {
        held_.push_back(fd);
        continue;
      }
      std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                           " Answer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    close(fd);
  }
}

}  // namespace lwtest
