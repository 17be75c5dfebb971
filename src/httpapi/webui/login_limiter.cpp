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

Clock::duration LoginLimiter::wait(std::string_view ip, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(SourceKey(ip));
  if (it == entries_.end()) return Clock::duration::zero();
  Clock::duration w = globalWaitLocked(now);
  if (it->second.until > now && it->second.until - now > w) w = it->second.until - now;
  return w;
}

Clock::duration LoginLimiter::fail(std::string_view ip, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const std::string key = SourceKey(ip);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxSources) pruneLocked(now);
    if (entries_.size() < kMaxSources) it = entries_.emplace(key, limEntry{}).first;
  }
  Clock::duration lockout = Clock::duration::zero();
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

void LoginLimiter::pruneLocked(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& kv) {
    return now - kv.second.last > std::chrono::hours(1) && kv.second.until <= now;
  });
  while (entries_.size() >= kMaxSources) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.until > now) continue;
      if (oldest == entries_.end() || it->second.last < oldest->second.last) oldest = it;
    }
    if (oldest == entries_.end()) return;
    entries_.erase(oldest);
  }
}

}  // namespace quorlan::httpapi
