// The frame every background loop of the manager runs in: a first delay,
// then a period (or an explicit list of delays), an optional attempt limit
// and an optional time limit per attempt, all ending with the stop context.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace quorlan::manager {

struct Schedule {
  Clock::duration first{};   // before the first attempt
  Clock::duration every{};   // between attempts (measured from the previous attempt's start)
  std::vector<Clock::duration> delays{};  // when set: the delay before each attempt, replacing first/every
  int maxAttempts = 0;                  // 0: no limit
  Clock::duration attemptLimit{};       // 0: an attempt is limited only by the stop context
};

enum class Next { Continue, Stop };

// Waits for `d` unless the context ends first; false when it ended.
using Sleeper = std::function<bool(const ContextPtr&, Clock::duration)>;
// The time the schedule measures its periods with.
using NowFn = std::function<Clock::time_point()>;

// Runs `attempt` on the schedule in the calling thread until it answers
// Stop, the attempts run out, or `stop` ends.
void RunSchedule(const ContextPtr& stop, const Schedule& schedule, const Sleeper& sleep,
                 const std::function<Next(const ContextPtr& attemptCtx)>& attempt, const NowFn& now = Clock::now);

// Owns the threads of the background loops; joins them when destroyed
// (their stop context must have ended by then).
class LoopGroup {
 public:
  explicit LoopGroup(Sleeper sleep = {}, NowFn now = {});
  ~LoopGroup();
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  void Start(const ContextPtr& stop, const Schedule& schedule, std::function<Next(const ContextPtr&)> attempt);
  // A loop with a body of its own (it must return when `stop` ends).
  void StartThread(std::function<void()> body);
  void JoinAll();
  const Sleeper& sleeper() const { return sleep_; }

 private:
  Sleeper sleep_;
  NowFn now_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace quorlan::manager
