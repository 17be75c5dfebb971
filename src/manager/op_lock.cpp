#include "manager/op_lock.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorlan::manager {

void OpLock::lock() {
  std::unique_lock guard(state_->mu);
  state_->cv.wait(guard, [&] { return !state_->held; });
  state_->held = true;
}

bool OpLock::try_lock() {
  std::lock_guard guard(state_->mu);
  if (state_->held) return false;
  state_->held = true;
  return true;
}

void OpLock::unlock() {
  {
    std::lock_guard guard(state_->mu);
    state_->held = false;
  }
  state_->cv.notify_all();
}

bool OpLock::lockUnlessDone(std::initializer_list<ContextPtr> ends) {
  auto anyDone = [&] { return std::any_of(ends.begin(), ends.end(), [](const ContextPtr& c) { return c->Done(); }); };
  // Each context wakes the waiters when it ends (a deadline through the
  // context's timer); the wake-up takes the state's mutex, so it cannot
  // slip in between a waiter's check and its wait.
  std::vector<std::pair<ContextPtr, uint64_t>> wakers;
  for (const ContextPtr& ctx : ends) {
    wakers.emplace_back(ctx, ctx->AfterFunc([state = state_] {
      { std::lock_guard guard(state->mu); }
      state->cv.notify_all();
    }));
  }
  bool locked = false;
  {
    std::unique_lock guard(state_->mu);
    state_->cv.wait(guard, [&] { return anyDone() || !state_->held; });
    if (!anyDone()) {
      state_->held = true;
      locked = true;
    }
  }
  for (auto& [ctx, id] : wakers) ctx->Unregister(id);
  return locked;
}

}  // namespace quorlan::manager
