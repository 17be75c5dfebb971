/*
 * Tests RunSchedule and LoopGroup. RunSchedule sleeps before each attempt: first for `first`, then
 * for `every` less the last attempt's length (not below zero), or for the listed `delays`; it ends
 * when the attempts run out, an attempt returns Next::Stop, or the stop context is done. The
 * sleepers here record waits instead of blocking, and an injected clock stands for attempt
 * lengths. LoopGroup runs such a schedule on a thread that its destructor joins.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "manager/loops.h"

namespace quorlan::manager {
namespace {

using namespace std::chrono_literals;

// A sleeper that records the waits instead of waiting.
struct RecordingSleep {
  // Shared so the sleeper copied into RunSchedule and the test see the same vector; returning
  // false once the context is done ends the schedule.
  std::shared_ptr<std::vector<Clock::duration>> waits = std::make_shared<std::vector<Clock::duration>>();
  Sleeper fn() {
    auto w = waits;
    return [w](const ContextPtr& ctx, Clock::duration d) {
      w->push_back(d);
      return !ctx->Done();
    };
  }
};

// With a clock that never moves each later wait is the full period, so six attempts give 30 s,
// then five 10 min waits.
TEST(RunSchedule, FirstThenEveryUntilTheAttemptsRunOut) {
  RecordingSleep sleep;
  int attempts = 0;
  RunSchedule(
      Context::WithCancel(Context::Background()), {.first = 30s, .every = 10min, .maxAttempts = 6}, sleep.fn(),
      [&](const ContextPtr&) {
        ++attempts;
        return Next::Continue;
      },
      [] { return Clock::time_point{}; });  // attempts that take no time
  EXPECT_EQ(attempts, 6);
  std::vector<Clock::duration> want = {30s, 10min, 10min, 10min, 10min, 10min};
  EXPECT_EQ(*sleep.waits, want);
}

TEST(RunSchedule, PeriodCountsFromEachAttemptsStart) {
  // A fake clock that sleeps and attempts move on.
  auto now = std::make_shared<Clock::time_point>();
  std::vector<Clock::duration> waits;
  Sleeper sleep = [&](const ContextPtr& ctx, Clock::duration d) {
    waits.push_back(d);
    *now += d;
    return !ctx->Done();
  };
  // Against a 60 s period these lengths give 60 - 5 = 55 s, 60 - 59 = 1 s, then 0 for the 60 s and
  // 75 s attempts; the last length is never waited on.
  const std::vector<Clock::duration> lengths = {5s, 59s, 60s, 75s, 0s};
  size_t n = 0;
  RunSchedule(
      Context::WithCancel(Context::Background()), {.first = 60s, .every = 60s, .maxAttempts = 5}, sleep,
      [&](const ContextPtr&) {
        *now += lengths[n++];
        return Next::Continue;
      },
      [now] { return *now; });
  // An attempt as long as the period or longer is followed at once.
  const std::vector<Clock::duration> want = {60s, 55s, 1s, 0s, 0s};
  EXPECT_EQ(waits, want);
}

TEST(RunSchedule, ExplicitDelaysAndStopOnSuccess) {
  RecordingSleep sleep;
  int attempts = 0;
  RunSchedule(Context::WithCancel(Context::Background()), {.delays = {30s, 2min, 5min, 10min, 20min}}, sleep.fn(),
              [&](const ContextPtr&) { return ++attempts == 3 ? Next::Stop : Next::Continue; });
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(sleep.waits->size(), 3u);
}

// Each attempt's context has a deadline at most attemptLimit away; cancelling stop during the
// second attempt ends the schedule before a third, although ten are allowed.
TEST(RunSchedule, AttemptLimitAndStopContext) {
  auto stop = Context::WithCancel(Context::Background());
  RecordingSleep sleep;
  int attempts = 0;
  RunSchedule(stop, {.first = 5s, .every = 2min, .maxAttempts = 10, .attemptLimit = 180s}, sleep.fn(),
              [&](const ContextPtr& attempt) {
                EXPECT_TRUE(attempt->Deadline().has_value());
                EXPECT_LE(*attempt->Deadline() - Clock::now(), 180s);
                if (++attempts == 2) stop->Cancel();
                return Next::Continue;
              });
  EXPECT_EQ(attempts, 2);
}

// With real 1 ms sleeps, cancelling stop ends the thread and leaving the block joins it; an
// unchanged tick count 10 ms later shows no attempt ran after the join.
TEST(LoopGroup, ThreadsEndWithTheStopContextAndAreJoined) {
  auto stop = Context::WithCancel(Context::Background());
  std::atomic<int> ticks{0};
  {
    LoopGroup group;  // real sleeps
    group.Start(stop, {.first = 1ms, .every = 1ms}, [&](const ContextPtr&) {
      ++ticks;
      return Next::Continue;
    });
    while (ticks < 3) std::this_thread::sleep_for(1ms);
    stop->Cancel();
  }  // joins
  int after = ticks;
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks, after);
}

}  // namespace
}  // namespace quorlan::manager
