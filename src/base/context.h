// Cancellation and deadlines passed down every call that may wait.
//
// A Context is done when it is cancelled (with a cause), when its deadline
// passes, or when its parent is done. Every wait in the system observes one:
// sleeps (SleepFor), condition waits (AfterFunc to wake them), transfers and
// child processes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace quorlan {

using Clock = std::chrono::steady_clock;

extern const Sentinel kCanceled;          // "context canceled"
extern const Sentinel kDeadlineExceeded;  // "context deadline exceeded"

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Callback = std::function<void()>;

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // kCanceled or kDeadlineExceeded once done, nothing before.
  std::optional<Error> Err() const;
  // The cause given to Cancel (or Err() when none was given).
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left before the deadline, or `fallback` when there is none.
  Clock::duration Remaining(Clock::duration fallback) const;

  // Waits until done or `d` passed; true when the context is done.
  bool WaitFor(Clock::duration d) const;
  // Waits until the context is done.
  void Wait() const;

  // Runs `fn` once when the context becomes done (at once, in this thread,
  // when it already is). Returns an id for Unregister; the callback runs
  // without any context lock held.
  uint64_t AfterFunc(Callback fn);
  void Unregister(uint64_t id);

  // Ends the context with `cause` (kCanceled when none); idempotent.
  void Cancel(std::optional<Error> cause = std::nullopt);

  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);
  // WithTimeout for short contexts on hot paths that mostly nobody waits on
  // through a callback: Done, Err and the waits see the deadline by the
  // clock, and the process's timer thread learns of it only when a callback
  // is registered (AfterFunc), so a context that ends unwatched costs the
  // timer nothing.
  static ContextPtr WithLazyTimeout(const ContextPtr& parent, Clock::duration timeout);

 protected:
  // Only through the factories above (and `make`, which lets make_shared
  // reach it: one allocation per context instead of two).
  Context() = default;

 private:
  static ContextPtr make();
  static ContextPtr makeChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline,
                              bool lazyTimer = false);
  void finish(Error err, std::optional<Error> cause);
  // AfterFunc; `armTimer` false for a child's registration in its parent,
  // whose deadline the child has taken over.
  uint64_t subscribe(Callback fn, bool armTimer);
  void armTimerLocked();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::optional<Error> err_;
  std::optional<Error> cause_;
  std::optional<Clock::time_point> deadline_;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, Callback>> callbacks_;
  // Registration in the parent (and the timer), removed on destruction.
  std::weak_ptr<Context> parent_;
  uint64_t parentRegistration_ = 0;
  uint64_t timerRegistration_ = 0;
  bool lazyTimer_ = false;  // the deadline reaches the timer at the first AfterFunc
};

// Sleeps for `d` unless the context ends first; false when it ended.
bool SleepFor(const ContextPtr& ctx, Clock::duration d);

}  // namespace quorlan
