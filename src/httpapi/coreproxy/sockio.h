// Blocking socket work of the relays, each step bounded in time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorlan::httpapi::coreproxy {

// Owns a descriptor; closes it when destroyed.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release();

 private:
  int fd_;
};

// A TCP connection to host:port (a numeric address), made within `limit`.
Result<int> dialTCP(const std::string& host, int port, std::chrono::milliseconds limit);

// Puts a descriptor into blocking mode (one handed over by the listener may
// still be non-blocking).
void setBlocking(int fd);

// Writes all of `data`; false when the peer is gone or took longer than
// `limit` to accept any of it.
bool sendAll(int fd, std::string_view data, std::chrono::milliseconds limit);

// Copies bytes both ways between the client and the upstream until either
// side ends, a write stalls beyond `writeLimit`, or no byte came from
// either side for `idleLimit`; `pending` goes to the upstream first (what
// the client sent beyond its request).
void relay(int client, int upstream, std::string pending, std::chrono::milliseconds writeLimit,
           std::chrono::milliseconds idleLimit);

}  // namespace quorlan::httpapi::coreproxy
