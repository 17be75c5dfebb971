// Small socket helpers of the report's probes: an owned descriptor, a wait
// that looks at the caller's context, and the IP-literal test.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/context.h"

namespace quorlan::manager::diag {

inline constexpr std::chrono::milliseconds kWaitSlice{100};  // how often a wait looks at the caller's context

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on `fd` until `deadline`, in slices that look at `ctx`.
// 1: ready, 0: deadline passed, -1: the context ended.
inline int waitFd(const ContextPtr& ctx, int fd, short events, Clock::time_point deadline) {
  while (true) {
    if (ctx->Done()) return -1;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto slice = std::min<Clock::duration>(left, kWaitSlice);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return 1;  // let the caller's read or getsockopt report it
  }
}

inline bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}


}  // namespace quorlan::manager::diag
