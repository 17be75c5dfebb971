// Brute-force brake for the web password: a lockout per source that grows
// with each wrong password from the 5th on, and a pause for every source
// once 100 wrong passwords came within 10 minutes. Times are given by the
// caller, so the schedule can be tested.
//
// A source's record is never dropped while it still holds anything back:
// forgetting a record with four failures would hand its source four more
// free tries, so records are forgotten only an hour after their last failure
// (and never while locked). When every one of the 1024 slots holds such a
// record, a source without one is refused until the first record runs out,
// instead of being checked without a record. Behind wait() that state is not
// reached: the pause lets at most 100 failures through in any 10 minutes, so
// at most 600 records are in force at once; the refusal keeps the limiter
// sound on its own all the same.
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
  // A record without a failure for this long (and not locked) is forgotten.
  static constexpr Clock::duration kForgetAfter = std::chrono::hours(1);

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
  // The first moment at which forgetting `e` lets its source try no sooner
  // and no more often than the record itself would.
  static Clock::time_point forgettableAt(const limEntry& e);
  Clock::duration globalWaitLocked(Clock::time_point now);
  // How long a source without a record must wait for a free slot.
  Clock::duration roomWaitLocked(Clock::time_point now);
  void pruneLocked(Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, limEntry> entries_;
  std::deque<Clock::time_point> global_;  // recent failures of any source, oldest first
};

}  // namespace quorlan::httpapi
