#include "manager/loops.h"

namespace quorlan::manager {

void RunSchedule(const ContextPtr& stop, const Schedule& schedule, const Sleeper& sleep,
                 const std::function<Next(const ContextPtr&)>& attempt) {
  for (int n = 0; schedule.maxAttempts == 0 || n < schedule.maxAttempts; ++n) {
    Clock::duration delay;
    if (!schedule.delays.empty()) {
      if (static_cast<size_t>(n) >= schedule.delays.size()) return;
      delay = schedule.delays[static_cast<size_t>(n)];
    } else {
      delay = n == 0 ? schedule.first : schedule.every;
    }
    if (!sleep(stop, delay)) return;
    ContextPtr attemptCtx = schedule.attemptLimit.count() > 0 ? Context::WithTimeout(stop, schedule.attemptLimit)
                                                              : Context::WithCancel(stop);
    if (attempt(attemptCtx) == Next::Stop) return;
    if (stop->Done()) return;
  }
}

LoopGroup::LoopGroup(Sleeper sleep) : sleep_(sleep ? std::move(sleep) : Sleeper(SleepFor)) {}

LoopGroup::~LoopGroup() { JoinAll(); }

void LoopGroup::Start(const ContextPtr& stop, const Schedule& schedule, std::function<Next(const ContextPtr&)> attempt) {
  StartThread([this, stop, schedule, attempt = std::move(attempt)] { RunSchedule(stop, schedule, sleep_, attempt); });
}

void LoopGroup::StartThread(std::function<void()> body) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(body));
}

void LoopGroup::JoinAll() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace quorlan::manager
