#include "httpapi/webui/login_limiter.h"

#include <algorithm>

#include "httpapi/frame/conn_limits.h"
#include "logx/log.h"

namespace quorlan::httpapi {

Clock::duration LoginLimiter::globalWaitLocked(Clock::time_point now) {
  while (!global_.empty() && now - global_.front() >= kGlobalWindow) global_.pop_front();
  if (global_.size() < kGlobalFails) return Clock::duration::zero();
  return global_.front() + kGlobalWindow - now;
}

Clock::time_point LoginLimiter::forgettableAt(const limEntry& e) { return std::max(e.last + kForgetAfter, e.until); }

Clock::duration LoginLimiter::roomWaitLocked(Clock::time_point now) {
  if (entries_.size() >= kMaxSources) pruneLocked(now);
  if (entries_.size() < kMaxSources) return Clock::duration::zero();
  auto first = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return forgettableAt(a.second) < forgettableAt(b.second);
  });
  return forgettableAt(first->second) - now;
}

// The pause holds for every source, also one that never failed: otherwise
// each new address would get a check while the pause lasts.
Clock::duration LoginLimiter::wait(std::string_view ip, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const Clock::duration global = globalWaitLocked(now);
  auto it = entries_.find(SourceKey(ip));
  if (it == entries_.end()) return std::max(global, roomWaitLocked(now));
  if (it->second.until > now) return std::max(global, it->second.until - now);
  return global;
}

Clock::duration LoginLimiter::fail(std::string_view ip, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const std::string key = SourceKey(ip);
  auto it = entries_.find(key);
  Clock::duration lockout = Clock::duration::zero();
  if (it == entries_.end()) {
    // No slot to keep its failures in: the source waits for one, as wait()
    // would have told it.
    lockout = roomWaitLocked(now);
    if (lockout == Clock::duration::zero()) it = entries_.emplace(key, limEntry{}).first;
  }
  if (it != entries_.end()) {
    limEntry& e = it->second;
    e.fails++;
    e.last = now;
    if (e.fails > kFreeFails) {
      lockout = kMaxLockout;
      // 30 s doubled per failure beyond the 5th; the shift is bounded
      // before it could overflow.
      const int doublings = e.fails - kFreeFails - 1;
      if (doublings < 6) lockout = std::min(kMaxLockout, kFirstLockout * (1 << doublings));
      e.until = now + lockout;
    }
  }
  (void)globalWaitLocked(now);
  const bool wasFull = global_.size() >= kGlobalFails;
  global_.push_back(now);
  while (global_.size() > kGlobalFails) global_.pop_front();
  const Clock::duration global = globalWaitLocked(now);
  if (global > Clock::duration::zero() && !wasFull) {
    logx::Warnf("webui: {} wrong passwords within {}; sign-in paused until they age out", kGlobalFails, "10m0s");
  }
  return std::max(lockout, global);
}

void LoginLimiter::success(std::string_view ip) {
  std::lock_guard lock(mu_);
  entries_.erase(SourceKey(ip));
}

size_t LoginLimiter::sources() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Only records that hold nothing back any more go; a record in force is never
// evicted to make room, whatever its age.
void LoginLimiter::pruneLocked(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& kv) { return forgettableAt(kv.second) <= now; });
}

}  // namespace quorlan::httpapi
