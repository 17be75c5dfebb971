// The waiting side of a transfer: the calling thread runs the connection's
// io_context one handler at a time and, between handlers, checks the watch.
// The context wakes the loop through a Waker that is cleared before the
// io_context may go away, so a late context callback never touches it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "httpclient/watch.h"

namespace quorlan::httpclient {

namespace asio = boost::asio;

class Waker {
 public:
  void Wake();
  void Set(asio::io_context* ioc);

 private:
  std::mutex mu_;
  asio::io_context* ioc_ = nullptr;
};

class Loop {
 public:
  // `deadline` is an extra limit of this step (the connect timeout), ending
  // it with `onDeadline()`.
  explicit Loop(const Watch& watch);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs `ioc` until `done()`. When the watch (or `deadline`) ends the step
  // first, `cancel()` aborts the pending operations, the loop drains them
  // and the reason is returned.
  std::optional<Error> Run(asio::io_context& ioc, const std::function<bool()>& done,
                           const std::function<void()>& cancel,
                           Clock::time_point deadline = Clock::time_point::max(),
                           const std::function<Error()>& onDeadline = nullptr);

  // The waker of this loop, for threads that finish work the loop waits for.
  std::shared_ptr<Waker> GetWaker() const { return waker_; }

 private:
  std::optional<Error> expired(Clock::time_point deadline, const std::function<Error()>& onDeadline) const;

  const Watch& watch_;
  std::shared_ptr<Waker> waker_;
  uint64_t registration_ = 0;
};

}  // namespace quorlan::httpclient
