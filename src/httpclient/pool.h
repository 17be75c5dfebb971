// Idle keep-alive connections, keyed by origin and dial route. A connection
// idle for longer than the age limit, or one the peer has closed (or sent
// something unasked on), is dropped instead of handed out.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "base/context.h"
#include "httpclient/dial.h"

namespace quorlan::httpclient {

class Pool {
 public:
  explicit Pool(size_t maxIdle, Clock::duration maxAge = std::chrono::seconds(60))
      : maxIdle_(maxIdle), maxAge_(maxAge) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection for `key`, marked as reused, or null.
  ConnPtr Take(const std::string& key);
  // Keeps `conn` for later; the oldest idle one goes when the pool is full.
  void Put(ConnPtr conn);
  size_t IdleCount() const;

 private:
  size_t maxIdle_;
  Clock::duration maxAge_;
  mutable std::mutex mu_;
  std::deque<ConnPtr> idle_;  // oldest first
};

}  // namespace quorlan::httpclient
