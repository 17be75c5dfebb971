/*
 * Runs an attempt callback on a Schedule in the calling thread, sleeping through the injected
 * Sleeper and timing periods with the injected clock; LoopGroup starts such schedules, or plain
 * bodies, on threads it owns and joins them on JoinAll or destruction.
 */
#include "manager/loops.h"

#include <algorithm>

namespace quorlan::manager {

void RunSchedule(const ContextPtr& stop, const Schedule& schedule, const Sleeper& sleep,
                 const std::function<Next(const ContextPtr&)>& attempt, const NowFn& now) {
  Clock::duration lastAttempt{};  // how long the previous attempt ran
  for (int n = 0; schedule.maxAttempts == 0 || n < schedule.maxAttempts; ++n) {
    Clock::duration delay;
    if (!schedule.delays.empty()) {
      // A delay list also caps the attempts: {1s, 2s} runs two attempts even with maxAttempts 0.
      if (static_cast<size_t>(n) >= schedule.delays.size()) return;
      delay = schedule.delays[static_cast<size_t>(n)];
    } else if (n == 0) {
      delay = schedule.first;
    } else {
      // A period runs from the previous attempt's start: a slow attempt
      // does not push every later one back.
      delay = std::max(schedule.every - lastAttempt, Clock::duration::zero());
    }
    if (!sleep(stop, delay)) return;
    const Clock::time_point started = now();
    // The attempt's context derives from stop, so stopping ends an attempt in progress.
    ContextPtr attemptCtx = schedule.attemptLimit.count() > 0 ? Context::WithTimeout(stop, schedule.attemptLimit)
                                                              : Context::WithCancel(stop);
    if (attempt(attemptCtx) == Next::Stop) return;
    if (stop->Done()) return;
    // With every 10s, a 3s attempt leaves a 7s sleep; a 12s attempt leaves none.
    lastAttempt = now() - started;
  }
}

LoopGroup::LoopGroup(Sleeper sleep, NowFn now)
    : sleep_(sleep ? std::move(sleep) : Sleeper(SleepFor)), now_(now ? std::move(now) : NowFn(Clock::now)) {}

LoopGroup::~LoopGroup() { JoinAll(); }

void LoopGroup::Start(const ContextPtr& stop, const Schedule& schedule, std::function<Next(const ContextPtr&)> attempt) {
  StartThread([this, stop, schedule, attempt = std::move(attempt)] { RunSchedule(stop, schedule, sleep_, attempt, now_); });
}

void LoopGroup::StartThread(std::function<void()> body) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(body));
}

void LoopGroup::JoinAll() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Joining outside mu_ lets running bodies call StartThread without blocking; threads added
    // meanwhile stay for a later JoinAll.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace quorlan::manager
