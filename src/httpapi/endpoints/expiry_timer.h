// The timers of the one-slot upload and download buffers: each slot drops
// what it holds once it has been idle too long, also when nobody asks for it
// again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"

namespace quorlan::httpapi {

// Times of a slot; tests shorten them and move the clock.
struct SlotTimes {
  Clock::duration idle = std::chrono::seconds(600);   // a session idle this long is dead
  Clock::duration timer = std::chrono::seconds(601);  // expiry timer after each scheduling
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  // When a session's timer fires: nullopt when the session, last used at
  // `lastUsed`, has been idle long enough to go; else the delay after which
  // to look again.
  std::optional<Clock::duration> recheckAfter(Clock::time_point lastUsed) const {
    const auto idleFor = now() - lastUsed;
    if (idleFor >= idle) return std::nullopt;
    return timer - idleFor;
  }
};

// Calls `fire` with a session id once its delay has passed, from a thread
// of its own that starts with the first schedule (an idle daemon that never
// uploads keeps no thread for it). `fire` runs without the timer's lock, so
// it may schedule again. Destroying the timer joins the thread: the owner
// declares it last, so `fire` never sees a half-destroyed owner.
class ExpiryTimer {
 public:
  explicit ExpiryTimer(std::function<void(const std::string& id)> fire);
  ~ExpiryTimer();
  ExpiryTimer(const ExpiryTimer&) = delete;
  ExpiryTimer& operator=(const ExpiryTimer&) = delete;

  void schedule(const std::string& id, Clock::duration delay);

 private:
  void loop(std::stop_token stop);

  std::function<void(const std::string&)> fire_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::string> due_;  // when, session id
  std::jthread thread_;
};

}  // namespace quorlan::httpapi
