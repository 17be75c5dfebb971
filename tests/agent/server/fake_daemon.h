// A scripted stand-in for the daemon's control socket: answers each path
// with a fixed status and body, records what it was sent.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_head.h"
#include "support/socket_server.h"

namespace quorlan::agent::server::testing {

// One scripted answer. The delay is waited out in 20 ms steps before the response is sent.
struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering
};

// One recorded request: the parsed head and the body exactly as read.
struct Seen {
  quorlan::testing::RequestHead head;
  std::string body;
};

// Serves one request per connection and answers with Connection: close.
class FakeDaemon {
 public:
  // server_ calls serve for each accepted connection and ignores the second argument.
  explicit FakeDaemon(const std::string& socketPath)
      : server_([this](int fd, int) { serve(fd); }, socketPath) {}

  // Replies by request target (path with query); others get 404.
  void On(const std::string& target, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[target] = std::move(reply);
  }
  // Returns a copy taken under the lock, so a test can read it while connections are still being
  // served.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Reads until the blank line that ends the head, then reads the body up to content-length. A
  // closed or failed read, or a head that does not parse, ends the connection with no reply and
  // nothing recorded.
  void serve(int fd) {
    std::string data;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    Seen seen;
    if (!quorlan::testing::ParseRequestHead(data.substr(0, headEnd), seen.head)) return;
    size_t length = 0;
    if (auto it = seen.head.headers.find("content-length"); it != seen.head.headers.end()) length = std::stoul(it->second);
    // Bytes already read past the blank line are the start of the body.
    seen.body = data.substr(headEnd + 4);
    while (seen.body.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      seen.body.append(buf, static_cast<size_t>(n));
    }
    // Unscripted targets get 404 with a JSON error body. Every request is recorded before the
    // reply is looked up, unscripted ones included.
    Reply reply{404, R"({"error":"not found"})"};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      if (auto it = replies_.find(seen.head.target); it != replies_.end()) reply = it->second;
    }
    // Checks Stopping on each step, so shutdown is not held up. A 100 ms delay takes 5 steps of 20
    // ms.
    for (auto waited = std::chrono::milliseconds(0); waited < reply.delay && !server_.Stopping();
         waited += std::chrono::milliseconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.body;
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  // Guards replies_ and seen_, which the test thread and the connection handlers both touch.
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
  // Members are built in order, so server_ comes after mu_ and the maps exist before any
  // connection can reach serve.
  quorlan::testing::SocketServer server_;  // last: stops before the maps go
};

}  // namespace quorlan::agent::server::testing
