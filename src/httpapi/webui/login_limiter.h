// Brute-force brake for the web password: a lockout per source that grows
// with each wrong password from the 5th on, and a pause for every source
// that has failed before once 100 wrong passwords came within 10 minutes.
// Times are given by the caller, so the schedule can be tested.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"

namespace quorlan::httpapi {

class LoginLimiter {
 public:
  static constexpr size_t kMaxSources = 1024;
  static constexpr size_t kGlobalFails = 100;
  static constexpr Clock::duration kGlobalWindow = std::chrono::minutes(10);
  static constexpr int kFreeFails = 4;  // the 5th failure locks
  static constexpr Clock::duration kFirstLockout = std::chrono::seconds(30);
  static constexpr Clock::duration kMaxLockout = std::chrono::seconds(900);

  // How long `ip` must wait before its next try (zero: it may try now).
  Clock::duration wait(std::string_view ip, Clock::time_point now);
  // Records a wrong password; the wait it leads to.
  Clock::duration fail(std::string_view ip, Clock::time_point now);
  // A right password forgets the source's failures.
  void success(std::string_view ip);
  size_t sources() const;

 private:
  struct limEntry {
    int fails = 0;
    Clock::time_point until{};
    Clock::time_point last{};
  };
  Clock::duration globalWaitLocked(Clock::time_point now);
  void pruneLocked(Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, limEntry> entries_;
  std::deque<Clock::time_point> global_;  // recent failures of any source, oldest first
};

}  // namespace quorlan::httpapi
