// A scripted loopback HTTP server for the controller's error shapes: each
// request is recorded and answered by a handler that can reply, stream
// without end, or never answer.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlan::core::testing {

struct SeenRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct Answer {
  enum class Kind { Reply, Endless, Silent, LineThenHold } kind = Kind::Reply;
  int status = 200;
  std::string body;  // Reply: the body; Endless: the repeated chunk; LineThenHold: the line
};

class FakeHTTP {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  explicit FakeHTTP(Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int fds[2];
    (void)::pipe(fds);
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeHTTP() {
    stop_ = true;
    (void)::write(wakeWrite_, "x", 1);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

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
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = h.find_first_not_of(' ', colon + 1);
        req.headers[name] = v == std::string::npos ? "" : h.substr(v);
      }
      pos = e + 2;
    }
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
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void hold(int fd) {
    char sink[256];
    while (!stop_ && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }

  void serve(int fd) {
    std::string buf;
    SeenRequest req;
    while (!stop_ && readRequest(fd, buf, req)) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      Answer a = handler_(req);
      std::string status = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n";
      if (a.kind == Answer::Kind::Silent) {
        hold(fd);
        break;
      }
      if (a.kind == Answer::Kind::Reply) {
        if (!sendAll(fd, status + "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body)) break;
        req = {};
        continue;
      }
      if (!sendAll(fd, status + "Connection: close\r\n\r\n")) break;
      if (a.kind == Answer::Kind::LineThenHold) {
        if (sendAll(fd, a.body)) hold(fd);
        break;
      }
      while (!stop_ && sendAll(fd, a.body)) {
      }
      break;
    }
    // Closed by the destructor only, so a descriptor number is never reused
    // while the shutdown pass may still touch it.
    ::shutdown(fd, SHUT_RDWR);
  }

  Handler handler_;
  int listen_ = -1, port_ = 0, wakeRead_ = -1, wakeWrite_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace quorlan::core::testing
