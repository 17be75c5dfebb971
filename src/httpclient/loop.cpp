/*
 * Runs an io_context one handler at a time on the calling thread, checking the watch and an
 * optional deadline between handlers. Other threads, and the context's AfterFunc callback, wake it
 * through the Waker by posting an empty handler. The Waker points at the io_context only while Run
 * is active.
 */
#include "httpclient/loop.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace quorlan::httpclient {

namespace {
constexpr auto kSlice = std::chrono::seconds(1);  // longest sleep between checks
}

void Waker::Wake() {
  std::lock_guard lock(mu_);
  if (ioc_ != nullptr) asio::post(*ioc_, [] {});
}

void Waker::Set(asio::io_context* ioc) {
  std::lock_guard lock(mu_);
  ioc_ = ioc;
}

Loop::Loop(const Watch& watch) : watch_(watch), waker_(std::make_shared<Waker>()) {
  if (watch_.ctx) registration_ = watch_.ctx->AfterFunc([w = waker_] { w->Wake(); });
}

Loop::~Loop() {
  if (watch_.ctx) watch_.ctx->Unregister(registration_);
  waker_->Set(nullptr);
}

std::optional<Error> Loop::expired(Clock::time_point deadline, const std::function<Error()>& onDeadline) const {
  if (watch_.ctx) {
    if (auto err = watch_.ctx->Err()) return err;
  }
  if (watch_.check) {
    if (auto err = watch_.check()) return err;
  }
  if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
    return onDeadline ? onDeadline() : Error(kDeadlineExceeded);
  }
  return std::nullopt;
}

std::optional<Error> Loop::Run(asio::io_context& ioc, const std::function<bool()>& done,
                               const std::function<void()>& cancel, Clock::time_point deadline,
                               const std::function<Error()>& onDeadline) {
  auto work = asio::make_work_guard(ioc);
  // restart is needed because an earlier run may have left the io_context stopped. The work guard
  // keeps run_one_until from returning merely because no handler is pending.
  ioc.restart();
  waker_->Set(&ioc);
  std::optional<Error> reason;
  while (!done()) {
    if (!reason) {
      reason = expired(deadline, onDeadline);
      if (reason) {
        cancel();
        // Once a reason is set it stays set. The loop then drains in one-second slices until
        // done(), without the deadline cap.
        continue;  // drain: the aborted operations complete at once
      }
    }
    Clock::time_point until = Clock::now() + kSlice;
    if (!reason) {
      until = std::min(until, deadline);
      if (watch_.next) until = std::min(until, watch_.next());
    }
    ioc.run_one_until(until);
  }
  waker_->Set(nullptr);
  return reason;
}

}  // namespace quorlan::httpclient
