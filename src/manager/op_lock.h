// The manager's operation lock: a mutex whose waiters may give up when a
// context ends. Shutdown keeps the lock for good, so background work asks
// for it with the contexts that end at shutdown and never waits past them.
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace quorlan::manager {

class OpLock {
 public:
  OpLock() : state_(std::make_shared<State>()) {}
  OpLock(const OpLock&) = delete;
  OpLock& operator=(const OpLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  // Waits for the lock unless one of `ends` is or becomes done first; true
  // when the lock is held. A context already done wins over a free lock.
  bool lockUnlessDone(std::initializer_list<ContextPtr> ends);

 private:
  // Shared with the wake-up callbacks, which may run after a waiter left.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorlan::manager
