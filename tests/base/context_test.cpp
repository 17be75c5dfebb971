/*
 * Exercises the context tree: cancellation and deadlines pass from parents to children with the
 * cause kept, AfterFunc callbacks run when a context ends without anyone polling, and lazy
 * timeouts keep their deadline. Several tests wait for a callback in short sleeps with a bounded
 * count, because the callback is observed through an atomic flag rather than a wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace quorlan {
namespace {

using namespace std::chrono_literals;

// Two levels down, through a timeout child, Err reports kCanceled while Cause keeps the error
// given to Cancel.
TEST(Context, CancelEndsChildrenWithTheCause) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild->Done());
  root->Cancel(Error("shutting down"));
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  ASSERT_TRUE(grandchild->Err());
  EXPECT_TRUE(Is(*grandchild->Err(), kCanceled));
  EXPECT_EQ(grandchild->Cause()->what(), "shutting down");
}

TEST(Context, CancellingAChildLeavesTheParent) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(root->Done());
}

TEST(Context, DeadlineFiresCallbacksWithoutPolling) {
  auto ctx = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired{false};
  ctx->AfterFunc([&] { fired = true; });
  ctx->Wait();
  EXPECT_TRUE(Is(*ctx->Err(), kDeadlineExceeded));
  // The loop polls up to 100 × 5 ms = 500 ms for the callback before failing.
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
}

// The child asks for an hour, but its deadline is capped at the parent's 20 ms, so WaitFor(5s)
// returns true long before its limit.
TEST(Context, ChildNeverOutlivesParentDeadline) {
  auto parent = Context::WithTimeout(Context::Background(), 20ms);
  auto child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline());
  EXPECT_LE(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitFor(5s));
}

TEST(Context, SleepForWakesOnCancel) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  auto start = Clock::now();
  // SleepFor returns false when cancellation wakes it. The 10 s bound only shows it did not sleep
  // the full hour.
  EXPECT_FALSE(SleepFor(ctx, 1h));
  EXPECT_LT(Clock::now() - start, 10s);
  canceller.join();
}

// Unregister before Cancel keeps the first callback from ever running. Registering on a context
// that is already done runs the callback at once, so calls is 1 right after.
TEST(Context, AfterFuncOnDoneContextRunsAtOnceAndUnregisterStopsIt) {
  auto ctx = Context::WithCancel(Context::Background());
  int calls = 0;
  uint64_t id = ctx->AfterFunc([&] { ++calls; });
  ctx->Unregister(id);
  ctx->Cancel();
  EXPECT_EQ(calls, 0);
  ctx->AfterFunc([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

// A lazy timeout keeps its deadline for every reader; a callback, its own
// or a child's, is still run when the deadline passes.
TEST(Context, LazyTimeoutKeepsItsDeadline) {
  auto lazy = Context::WithLazyTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(lazy->Done());
  EXPECT_TRUE(lazy->WaitFor(5s));
  EXPECT_TRUE(lazy->Done());
  EXPECT_TRUE(Is(*lazy->Err(), kDeadlineExceeded));

  auto watched = Context::WithLazyTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  watched->AfterFunc([&] { fired = true; });
  // 400 × 5 ms = 2 s leaves the 30 ms deadline ample slack to fire the callback.
  for (int i = 0; i < 400 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired) << "the first callback hands the deadline to the timer";

  auto parent = Context::WithLazyTimeout(Context::Background(), 30ms);
  auto child = Context::WithCancel(parent);
  std::atomic<bool> childFired{false};
  child->AfterFunc([&] { childFired = true; });
  for (int i = 0; i < 400 && !childFired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(childFired) << "a child carries the deadline it took over";

  auto root = Context::WithCancel(Context::Background());
  auto cancelled = Context::WithLazyTimeout(root, 1h);
  root->Cancel();
  EXPECT_TRUE(cancelled->Done()) << "a parent's cancel still ends it";
}

}  // namespace
}  // namespace quorlan
