// A sleeper for the manager's background waits that the test releases by
// hand, so schedules of minutes run in milliseconds and in a known order.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "manager/loops.h"

namespace quorlan::manager::testing {

class Gate {
 public:
  Sleeper Fn() {
    return [this](const ContextPtr& ctx, Clock::duration d) {
      std::unique_lock lock(mu_);
      waits_.push_back(d);
      cv_.notify_all();
      uint64_t ticket = ++issued_;
      while (released_ < ticket) {
        if (ctx->Done()) return false;
        cv_.wait_for(lock, std::chrono::milliseconds(5));
      }
      return !ctx->Done();
    };
  }
  // Lets the oldest waiting sleep end.
  void Release(int n = 1) {
    std::lock_guard lock(mu_);
    released_ += static_cast<uint64_t>(n);
    cv_.notify_all();
  }
  // Waits until `n` sleeps have been asked for in all.
  bool WaitForSleeps(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waits_.size() >= n; });
  }
  std::vector<Clock::duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::duration> waits_;
  uint64_t issued_ = 0, released_ = 0;
};

}  // namespace quorlan::manager::testing
