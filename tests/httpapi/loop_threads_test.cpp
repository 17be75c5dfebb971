// The loop's thread group over a small queue loop: it grows while handlers
// block, shrinks back to one thread when idle, and ends with the loop.
#include "httpapi/frame/loop_threads.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quorlan::httpapi {
namespace {

using namespace std::chrono_literals;

// A task queue run by whoever calls runOne / runUntilStopped.
class QueueLoop {
 public:
  // Appends under the mutex and wakes one waiter, so a thread blocked in runOne's wait takes the
  // task.
  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    cv_.notify_one();
  }
  // Once stopped_ is set, runOne returns false even if tasks are still queued, so every
  // runUntilStopped loop ends; notify_all wakes every thread waiting at that moment.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Returns false when the limit passes with nothing queued, or when the loop is stopped. The task
  // runs with the lock released, so a task that blocks or posts more tasks does not hold up other
  // threads waiting here.
  bool runOne(Clock::duration limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return stopped_ || !tasks_.empty(); }) || stopped_) return false;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    return true;
  }
  void runUntilStopped() {
    // The hour-long limit only bounds each wait; in practice the loop ends through stop().
    while (runOne(1h)) {
    }
  }

  // launch adds to alive before the thread starts and subtracts when its body returns, so alive
  // counts threads that are launched and not yet finished. The threads are detached and refer to
  // alive, so alive must outlive all of them.
  LoopThreads::Loop loop(std::atomic<int>& alive) {
    return LoopThreads::Loop{
        .runUntilStopped = [this] { runUntilStopped(); },
        .runOne = [this](Clock::duration limit) { return runOne(limit); },
        .launch =
            [&alive](std::function<void()> body) {
              ++alive;
              std::thread([&alive, body = std::move(body)] {
                body();
                --alive;
              }).detach();
            },
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
};

// Polls every 5ms and checks once more after the deadline, so a condition that turns true at the
// very end still counts.
bool eventually(const std::function<bool()>& pred, Clock::duration limit = 3s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(LoopThreads, GrowsWhileHandlersBlockAndShrinksWhenIdle) {
  constexpr int kBlocked = 6;
  std::atomic<int> alive{0};
  QueueLoop queue;
  LoopThreads threads(queue.loop(alive), 2, 5ms, 500ms);
  threads.Start();
  // Right after Start exactly one launched thread is running.
  ASSERT_TRUE(eventually([&] { return alive == 1; }));

  // Every handler waits until all are inside: only new threads let the
  // later ones in.
  std::mutex mu;
  // Each handler waits until inside reaches kBlocked. With too few threads the later handlers
  // would never start, so all six meeting shows six threads ran handlers at the same time.
  std::condition_variable cv;
  int inside = 0, together = 0;
  for (int i = 0; i < kBlocked; ++i) {
    queue.post([&] {
      LoopThreadsBusy busy(threads);
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      if (cv.wait_for(lock, 5s, [&] { return inside == kBlocked; })) ++together;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return together == kBlocked; })) << together;
    // The handlers are all still inside, so at least as many threads are alive as there are
    // blocked handlers.
    EXPECT_GE(alive.load(), kBlocked);
  }
  // Idle, the extra threads end; the first stays.
  EXPECT_TRUE(eventually([&] { return alive == 1; })) << alive.load();

  // The queue is stopped first so every thread's runUntilStopped returns; only then can WaitGone
  // see all threads end and alive fall to zero.
  queue.stop();
  threads.Stop();
  EXPECT_TRUE(threads.WaitGone(1s));
  EXPECT_TRUE(eventually([&] { return alive == 0; }));
}

TEST(LoopThreads, QuickHandlersKeepTheSteadyCount) {
  std::atomic<int> alive{0};
  QueueLoop queue;
  LoopThreads threads(queue.loop(alive), 2, 1s, 10s);
  threads.Start();
  std::atomic<int> done{0};
  // Two thousand short tasks, each marked busy only briefly, leave the thread count at two.
  for (int i = 0; i < 2000; ++i) {
    queue.post([&] {
      LoopThreadsBusy busy(threads);
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done == 2000; }));
  EXPECT_EQ(alive.load(), 2);
  queue.stop();
  threads.Stop();
  EXPECT_TRUE(threads.WaitGone(1s));
}

}  // namespace
}  // namespace quorlan::httpapi
