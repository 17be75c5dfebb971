// A scripted loopback HTTP server for the controller's error shapes: each
// request is recorded and answered by a handler that can reply, stream
// without end, or never answer.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_head.h"
#include "support/socket_server.h"

namespace quorlan::core::testing {

// One request as parsed from the connection.
struct SeenRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct Answer {
  // Reply sends a sized response and keeps the connection for more requests. Endless sends the
  // chunk over and over, Silent sends nothing and waits, and LineThenHold sends the body once and
  // then waits. Endless and LineThenHold send Connection: close and no length.
  enum class Kind { Reply, Endless, Silent, LineThenHold } kind = Kind::Reply;
  int status = 200;
  std::string body;  // Reply: the body; Endless: the repeated chunk; LineThenHold: the line
};

class FakeHTTP {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  // The socket server runs serve on each accepted connection; its second callback argument is
  // ignored.
  explicit FakeHTTP(Handler handler)
      : handler_(std::move(handler)), server_([this](int fd, int) { serve(fd); }) {}

  std::string Addr() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

  // Returns a copy made under the lock, so tests can read while connection threads still append.
  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // buf keeps bytes read past one request for the next request on the same connection. The body
  // length comes only from Content-Length, and a recv that ends or fails mid-request returns
  // false.
  bool readRequest(int fd, std::string& buf, SeenRequest& req) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    quorlan::testing::RequestHead parsed;
    quorlan::testing::ParseRequestHead(head, parsed);
    req.method = std::move(parsed.method);
    req.target = std::move(parsed.target);
    req.headers = std::move(parsed.headers);
    size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (buf.size() < length) {
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

  static bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; send fails instead and the caller
      // stops.
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Drains and discards input until the peer closes or the server stops. The connection stays
  // open, but no answer is sent.
  void hold(int fd) {
    char sink[256];
    while (!server_.Stopping() && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }

  void serve(int fd) {
    std::string buf;
    SeenRequest req;
    while (!server_.Stopping() && readRequest(fd, buf, req)) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      Answer a = handler_(req);
      // Every answer is labelled JSON and uses a fixed reason phrase.
      std::string status = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n";
      if (a.kind == Answer::Kind::Silent) {
        hold(fd);
        break;
      }
      if (a.kind == Answer::Kind::Reply) {
        if (!sendAll(fd, status + "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body)) break;
        // Only Reply loops back for another request on this connection.
        req = {};
        continue;
      }
      if (!sendAll(fd, status + "Connection: close\r\n\r\n")) break;
      if (a.kind == Answer::Kind::LineThenHold) {
        if (sendAll(fd, a.body)) hold(fd);
        break;
      }
      // Streams until a send fails, once the client goes away, or until the server stops.
      while (!server_.Stopping() && sendAll(fd, a.body)) {
      }
      break;
    }
  }

  Handler handler_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  quorlan::testing::SocketServer server_;  // last: its threads use the members above
};

}  // namespace quorlan::core::testing
