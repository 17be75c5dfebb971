/*
 * Keeps deadlines in a time-ordered multimap and serves them from one worker thread, started by
 * the first schedule, which waits for the earliest deadline. At that deadline it removes the entry
 * and calls `fire` outside the lock. schedule adds an entry and wakes the worker so that an
 * earlier deadline is seen.
 */
#include "httpapi/endpoints/expiry_timer.h"

namespace quorlan::httpapi {

ExpiryTimer::ExpiryTimer(std::function<void(const std::string& id)> fire) : fire_(std::move(fire)) {}

ExpiryTimer::~ExpiryTimer() {
  // The stop request wakes the wait (it is stop-aware); the jthread joins.
  thread_.request_stop();
}

void ExpiryTimer::schedule(const std::string& id, Clock::duration delay) {
  {
    std::lock_guard lock(mu_);
    due_.emplace(Clock::now() + delay, id);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  cv_.notify_all();
}

void ExpiryTimer::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    auto first = due_.begin();
    if (Clock::now() < first->first) {
      // The wait also ends when the front entry changes, which happens when a schedule inserts a
      // deadline earlier than the current first one.
      cv_.wait_until(lock, stop, first->first, [&] { return due_.begin() != first; });
      continue;
    }
    std::string id = first->second;
    due_.erase(first);
    lock.unlock();
    fire_(id);
    lock.lock();
  }
}

}  // namespace quorlan::httpapi
