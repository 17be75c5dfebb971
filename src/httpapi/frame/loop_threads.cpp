#include "httpapi/frame/loop_threads.h"

#include <system_error>
#include <thread>
#include <utility>

namespace quorlan::httpapi {

namespace {

// After this long without a moment when every thread was in a handler, the
// watcher ends: an idle daemon's occasional request costs a short-lived
// thread and a few wake-ups, not a poll every 5 ms; a loaded one keeps it.
constexpr Clock::duration kWatchLinger = std::chrono::milliseconds(100);

}  // namespace

enum class LoopThreads::Kind { First, Steady, Overflow };

struct LoopThreads::State {
  Loop loop;
  size_t steady = 2;
  Clock::duration overflowAfter{};
  Clock::duration idleLife{};

  std::mutex mu;
  std::condition_variable wake;  // the watcher: stopping
  std::condition_variable gone;  // a thread ended
  size_t threads = 0;            // under `mu`; mirrored in `running`
  bool stopping = false;

  std::atomic<size_t> running{0};
  std::atomic<size_t> busy{0};        // threads inside a handler
  std::atomic<uint64_t> finished{0};  // handlers that returned
  std::atomic<bool> watching{false};

  bool allBusy() const { return busy.load() >= running.load(); }
};

LoopThreads::LoopThreads(Loop loop, size_t steady, Clock::duration overflowAfter, Clock::duration idleLife)
    : state_(std::make_shared<State>()) {
  state_->loop = std::move(loop);
  state_->steady = std::max<size_t>(1, steady);
  state_->overflowAfter = overflowAfter;
  state_->idleLife = idleLife;
}

LoopThreads::~LoopThreads() { Stop(); }

void LoopThreads::Start() { spawn(state_, Kind::First); }

void LoopThreads::Enter() {
  State& s = *state_;
  s.busy.fetch_add(1);
  if (s.running.load() < s.steady) spawn(state_, Kind::Steady);
  // A plain read first: with one thread every handler finds the loop all
  // busy, and the watcher is nearly always running already.
  if (s.allBusy() && !s.watching.load() && !s.watching.exchange(true)) {
    try {
      std::thread([st = state_] { watch(st); }).detach();
    } catch (const std::system_error&) {
      s.watching.store(false);  // the next handler tries again
    }
  }
}

void LoopThreads::Leave() {
  state_->finished.fetch_add(1);
  state_->busy.fetch_sub(1);
}

void LoopThreads::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
}

bool LoopThreads::WaitGone(Clock::duration limit) {
  std::unique_lock lock(state_->mu);
  return state_->gone.wait_for(lock, limit, [&] { return state_->threads == 0; });
}

void LoopThreads::spawn(const std::shared_ptr<State>& s, Kind kind) {
  {
    std::lock_guard lock(s->mu);
    if (s->stopping) return;
    if (kind == Kind::Steady && s->threads >= s->steady) return;
    s->running.store(++s->threads);
  }
  const bool first = kind == Kind::First;
  auto body = [s, first] {
    if (first) {
      s->loop.runUntilStopped();
    } else {
      while (s->loop.runOne(s->idleLife)) {
      }
    }
    ended(s);
  };
  try {
    s->loop.launch(std::move(body));
  } catch (const std::system_error&) {
    // No thread to be had now: the ones running go on; a later handler or
    // the watcher tries again. Without a first thread there is no loop.
    ended(s);
    if (first) throw;
  }
}

void LoopThreads::ended(const std::shared_ptr<State>& s) {
  std::lock_guard lock(s->mu);
  s->running.store(--s->threads);
  s->gone.notify_all();
}

// Every `overflowAfter`: when all threads were inside handlers at the last
// look and still are, and none returned meanwhile, nobody waits for events,
// so another thread joins. Ends a while after the last such moment; Enter
// starts it again. Leaving re-checks, so that an Enter that saw it still
// running while it decided to end is not lost.
void LoopThreads::watch(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mu);
  bool wasAllBusy = false;
  uint64_t finishedBefore = 0;
  auto lastAllBusy = Clock::now();
  while (!s->stopping) {
    s->wake.wait_for(lock, s->overflowAfter);
    if (s->stopping) break;
    const bool allBusy = s->allBusy();
    const uint64_t finished = s->finished.load();
    const auto now = Clock::now();
    if (allBusy && wasAllBusy && finished == finishedBefore) {
      lock.unlock();
      spawn(s, Kind::Overflow);
      lock.lock();
      wasAllBusy = false;
      lastAllBusy = now;
      continue;
    }
    if (allBusy) {
      lastAllBusy = now;
    } else if (now - lastAllBusy > kWatchLinger) {
      s->watching.store(false);
      if (!s->allBusy() || s->watching.exchange(true)) break;
    }
    wasAllBusy = allBusy;
    finishedBefore = finished;
  }
  if (s->stopping) s->watching.store(false);
}

}  // namespace quorlan::httpapi
