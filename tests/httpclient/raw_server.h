// A loopback HTTP server that answers with exact bytes: for each request a
// script says what to write (in pieces, with pauses) and what to do next
// (close, keep the connection for another request, or hold it silently).
// Listens on 127.0.0.1 or on a Unix socket; one thread per connection.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlan::httpclient::testing {

struct Script {
  struct Piece {
    std::string bytes;
    int delayMs = 0;  // pause before writing
  };
  enum class Then { Close, KeepOpen, Hold };
  std::vector<Piece> pieces;
  Then then = Then::Close;

  static Script Bytes(std::string raw, Then then = Then::Close) { return Script{{{std::move(raw), 0}}, then}; }
};

// A reply with a Content-Length body.
inline std::string Reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

class RawServer {
 public:
  // (connection number from 0, request number on it from 0, request text)
  using Handler = std::function<Script(int conn, int req, const std::string& request)>;

  explicit RawServer(Handler handler, std::string unixPath = "") : handler_(std::move(handler)) {
    if (unixPath.empty()) {
      listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, unixPath.c_str(), sizeof a.sun_path - 1);
      ::unlink(unixPath.c_str());
      ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::listen(listen_, 16);
    int fds[2];
    (void)::pipe(fds);
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~RawServer() {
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

  int Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return accepted_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      ::poll(p, 2, -1);
      if (stop_) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int n = accepted_++;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd, n] { serve(fd, n); });
    }
  }

  // The next request's text (head and Content-Length body), "" when the peer left.
  std::string readRequest(int fd, std::string& buf) {
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        std::string head = buf.substr(0, end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto cl = head.find("content-length:"); cl != std::string::npos) {
          length = std::stoul(head.substr(cl + 15));
        }
        if (buf.size() >= end + 4 + length) {
          std::string req = buf.substr(0, end + 4 + length);
          buf.erase(0, end + 4 + length);
          return req;
        }
      }
      char chunk[4096];
      ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
      if (r <= 0) return "";
      buf.append(chunk, static_cast<size_t>(r));
    }
  }

  void serve(int fd, int conn) {
    std::string buf;
    for (int n = 0;; ++n) {
      std::string req = readRequest(fd, buf);
      if (req.empty() || stop_) break;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      Script s = handler_(conn, n, req);
      for (const auto& piece : s.pieces) {
        if (piece.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(piece.delayMs));
        if (::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) break;
      }
      if (s.then == Script::Then::KeepOpen) continue;
      if (s.then == Script::Then::Hold) {
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
      }
      break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  std::vector<std::string> requests_;
};

}  // namespace quorlan::httpclient::testing
