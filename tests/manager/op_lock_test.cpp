/*
 * Tests that OpLock::lockUnlessDone waits for a held lock, gives up without holding it once any
 * given context is cancelled or times out, and takes the lock when it is released.
 */
#include <gtest/gtest.h>

#include <thread>

#include "manager/op_lock.h"

namespace quorlan::manager {
namespace {

using namespace std::chrono_literals;

TEST(OpLock, AWaiterGivesUpWhenItsContextEnds) {
  OpLock op;
  op.lock();  // held for good, as by a shutdown
  auto stop = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop->Cancel();
  });
  // Only the second context is cancelled, after about 50 ms, and that alone ends the wait.
  EXPECT_FALSE(op.lockUnlessDone({Context::WithCancel(Context::Background()), stop}));
  canceller.join();
  EXPECT_FALSE(op.lockUnlessDone({Context::WithTimeout(Context::Background(), 30ms)})) << "a deadline ends the wait";
  op.unlock();
  EXPECT_FALSE(op.lockUnlessDone({stop})) << "an ended context wins over a free lock";
  EXPECT_TRUE(op.try_lock()) << "a waiter that gave up holds nothing";
  op.unlock();
}

TEST(OpLock, AWaiterGetsTheLockWhenItIsReleased) {
  OpLock op;
  op.lock();
  std::thread holder([&] {
    std::this_thread::sleep_for(50ms);
    op.unlock();
  });
  EXPECT_TRUE(op.lockUnlessDone({Context::WithCancel(Context::Background())}));
  holder.join();
  // The failed try_lock shows that the waiter, not this thread, now holds the lock.
  EXPECT_FALSE(op.try_lock());
  op.unlock();
}

}  // namespace
}  // namespace quorlan::manager
