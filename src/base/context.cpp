/*
 * Implements contexts as shared objects that become done once, recording an error and a cause, and
 * that then run their registered callbacks outside their lock. A child registers a callback in its
 * parent that finishes the child with the parent's error and cause. The child also takes the
 * earlier of its own deadline and its parent's. Deadlines act in two ways: Done, Err and the waits
 * compare against the clock directly, and one detached timer thread cancels contexts whose
 * deadline has passed so that their callbacks fire. Lazy contexts join that timer only at their
 * first AfterFunc.
 */
#include "base/context.h"

#include <map>
#include <thread>

namespace quorlan {

const Sentinel kCanceled{"context canceled"};
const Sentinel kDeadlineExceeded{"context deadline exceeded"};

namespace {

// One process-wide thread ends contexts whose deadline has passed, so that
// callbacks registered with AfterFunc (killing a child, waking a waiter) run
// on time even when nobody polls the context.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed, so the detached thread keeps a valid object up to process exit.
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    // The id keeps two contexts with the same deadline as distinct map keys, and lets Remove erase
    // exactly this entry.
    uint64_t id = nextId_++;
    auto it = entries_.emplace(std::make_pair(when, id), std::move(ctx)).first;
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    // The thread sleeps until the earliest deadline; a later one needs no
    // wake-up (a request's context costs no thread switch).
    if (it == entries_.begin()) cv_.notify_one();
    return id;
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    // Erasing a key that the thread already took does nothing.
    entries_.erase(std::make_pair(when, id));
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // Copy: the entry may be erased while the lock is released in the wait.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      // Holding only a weak pointer, the timer never keeps a context alive; one that was destroyed
      // before its deadline is skipped.
      std::weak_ptr<Context> weak = first->second;
      entries_.erase(first);
      // Cancel runs the context's callbacks, which may take other locks, so the timer lock is
      // released first.
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->Cancel(Error(kDeadlineExceeded));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context>> entries_;
  uint64_t nextId_ = 1;
  bool thread_started_ = false;
};

}  // namespace

Context::~Context() {
  // The parent's callback holds only a weak pointer, but removing it stops a long-lived parent's
  // list from growing with every destroyed child.
  if (auto parent = parent_.lock()) parent->Unregister(parentRegistration_);
  if (timerRegistration_ != 0) DeadlineTimer::Get().Remove(*deadline_, timerRegistration_);
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_ || (deadline_ && Clock::now() >= *deadline_);
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  // Before finish runs, a passed deadline still reads as kDeadlineExceeded, so a lazy context with
  // no timer entry answers the same way.
  if (done_) return err_;
  if (deadline_ && Clock::now() >= *deadline_) return Error(kDeadlineExceeded);
  return std::nullopt;
}

std::optional<Error> Context::Cause() const {
  {
    std::lock_guard lock(mu_);
    // cause_ is empty when Cancel was given no cause, and the error stands in for it.
    if (done_) return cause_ ? cause_ : err_;
  }
  return Err();
}

Clock::duration Context::Remaining(Clock::duration fallback) const {
  if (!deadline_) return fallback;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(mu_);
  auto until = Clock::now() + d;
  // Never waits past the deadline, so a passed deadline ends the wait even when no timer cancels
  // the context.
  if (deadline_ && *deadline_ < until) until = *deadline_;
  cv_.wait_until(lock, until, [&] { return done_; });
  return done_ || (deadline_ && Clock::now() >= *deadline_);
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  while (!done_) {
    if (deadline_) {
      // A timeout that arrives before the deadline loops again; only a passed deadline or finish
      // ends the wait.
      if (cv_.wait_until(lock, *deadline_) == std::cv_status::timeout && Clock::now() >= *deadline_) return;
    } else {
      cv_.wait(lock);
    }
  }
}

uint64_t Context::AfterFunc(Callback fn) { return subscribe(std::move(fn), true); }

uint64_t Context::subscribe(Callback fn, bool armTimer) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      uint64_t id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      if (armTimer) armTimerLocked();
      return id;
    }
  }
  // When the context is already done, fn runs at once outside the lock and id 0 is returned, which
  // Unregister ignores.
  fn();
  return 0;
}

// The timer thread ends the context outside the timer's lock, so taking the
// timer's lock under this context's is safe.
void Context::armTimerLocked() {
  if (!lazyTimer_ || timerRegistration_ != 0) return;
  timerRegistration_ = DeadlineTimer::Get().Add(*deadline_, weak_from_this());
}

void Context::Unregister(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

void Context::Cancel(std::optional<Error> cause) {
  // A cause that is, or wraps, kDeadlineExceeded ends the context as a deadline; any other cause,
  // or none, ends it as kCanceled, and the cause is kept as given.
  Error err = cause && Is(*cause, kDeadlineExceeded) ? Error(kDeadlineExceeded) : Error(kCanceled);
  finish(std::move(err), std::move(cause));
}

void Context::finish(Error err, std::optional<Error> cause) {
  std::vector<std::pair<uint64_t, Callback>> toRun;
  {
    std::lock_guard lock(mu_);
    // Only the first finish counts; later cancellations keep the first error and cause.
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    cause_ = std::move(cause);
    // Callbacks are swapped out so that each runs once, after the lock is released, and is free to
    // call back into this context.
    toRun.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& entry : toRun) entry.second();
}

ContextPtr Context::make() {
  // A local subclass has a public constructor that make_shared can call, while Context's own
  // constructor stays protected.
  struct Made : Context {};
  return std::make_shared<Made>();
}

ContextPtr Context::Background() { return make(); }

ContextPtr Context::makeChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline, bool lazyTimer) {
  ContextPtr child = make();
  if (parent) {
    auto parentDeadline = parent->Deadline();
    // The earlier deadline wins: a 5 s timeout under a parent that ends in 2 s ends in 2 s.
    if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  }
  child->deadline_ = deadline;
  child->lazyTimer_ = lazyTimer && deadline.has_value();
  if (parent) {
    std::weak_ptr<Context> weak = child;
    child->parent_ = parent;
    // The child carries the parent's deadline itself: its registration
    // passes on cancellation only and arms no lazy timer of the parent.
    child->parentRegistration_ = parent->subscribe(
        [weak, parentRaw = parent.get()] {
          if (auto c = weak.lock()) {
            auto perr = parentRaw->Err();
            c->finish(perr ? *perr : Error(kCanceled), parentRaw->Cause());
          }
        },
        false);
  }
  // A child finished at once by a done parent gets no timer entry; a WithCancel child under a
  // parent with a deadline inherits that deadline and does get one.
  if (deadline && !child->lazyTimer_ && !child->Done()) {
    child->timerRegistration_ = DeadlineTimer::Get().Add(*deadline, child);
  }
  return child;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return makeChild(parent, std::nullopt); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return makeChild(parent, deadline);
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return makeChild(parent, Clock::now() + timeout);
}

ContextPtr Context::WithLazyTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return makeChild(parent, Clock::now() + timeout, true);
}

bool SleepFor(const ContextPtr& ctx, Clock::duration d) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return true;
  }
  // WaitFor reports done, so a full sleep returns true and an ended context returns false.
  return !ctx->WaitFor(d);
}

}  // namespace quorlan
