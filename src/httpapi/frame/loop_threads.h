// The threads that run a listener's event loop and its handlers.
//
// A request's handler runs on the loop thread that read the request, so a
// quick reply costs no hand-over to another thread and back. Handlers may
// block (on the core, the panel, a lock), so the group grows: up to `steady`
// threads as soon as handlers run, and one more whenever every thread has
// been inside a handler for `overflowAfter` with none finishing, so a slow
// handler never holds up the others while a loaded server keeps few
// runnable threads. Threads beyond the first end after `idleLife` without
// work, so an idle listener keeps one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace quorlan::httpapi {

class LoopThreads {
 public:
  struct Loop {
    // Runs the loop until it is stopped (the first thread).
    std::function<void()> runUntilStopped;
    // Runs the loop until one piece of work ran or `limit` passed; false
    // when nothing ran or the loop is stopped.
    std::function<bool(Clock::duration limit)> runOne;
    // Starts a detached thread running `body`; the owner of the loop keeps
    // itself alive in it.
    std::function<void(std::function<void()> body)> launch;
  };

  LoopThreads(Loop loop, size_t steady, Clock::duration overflowAfter, Clock::duration idleLife);
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  // Starts the first thread.
  void Start();
  // Around every handler, on its loop thread.
  void Enter();
  void Leave();
  // No thread starts any more; the loop's own stop ends the running ones.
  void Stop();
  // Waits until every thread has ended, at most `limit`.
  bool WaitGone(Clock::duration limit);

 private:
  struct State;
  enum class Kind;
  static void spawn(const std::shared_ptr<State>& s, Kind kind);
  static void ended(const std::shared_ptr<State>& s);
  static void watch(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

// Marks a handler's run for the group; also when the handler throws.
class LoopThreadsBusy {
 public:
  explicit LoopThreadsBusy(LoopThreads& threads) : threads_(threads) { threads_.Enter(); }
  ~LoopThreadsBusy() { threads_.Leave(); }
  LoopThreadsBusy(const LoopThreadsBusy&) = delete;
  LoopThreadsBusy& operator=(const LoopThreadsBusy&) = delete;

 private:
  LoopThreads& threads_;
};

}  // namespace quorlan::httpapi
