// The frame of the tests' scripted servers: a listening socket on 127.0.0.1
// (or on a Unix socket path), an accept loop, and a thread per connection
// running the owner's `serve`. The destructor stops accepting, shuts every
// connection down (so a serve blocked in recv returns), joins the threads
// and only then closes the descriptors, so a number is never reused while a
// thread may still touch it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlan::testing {

class SocketServer {
 public:
  // (descriptor, connection number from 0)
  using Serve = std::function<void(int fd, int conn)>;

  explicit SocketServer(Serve serve, const std::string& unixPath = "") : serve_(std::move(serve)) {
    if (unixPath.empty()) {
      listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
    (void)::pipe2(fds, O_CLOEXEC);
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~SocketServer() {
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

  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  int Port() const { return port_; }
  int Accepted() const { return accepted_; }
  bool Stopping() const { return stop_; }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (stop_) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int n = accepted_++;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd, n] {
        serve_(fd, n);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Serve serve_;
  int listen_ = -1;
  int port_ = 0;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace quorlan::testing
