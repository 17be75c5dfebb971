/*
 * Keeps idle connections in one deque under a single mutex, oldest at the front. Take first prunes
 * by age, then searches newest-first for the key; Put appends new connections and evicts from the
 * front.
 */
#include "httpclient/pool.h"

#include "httpclient/conn.h"

namespace quorlan::httpclient {

ConnPtr Pool::Take(const std::string& key) {
  // Declared before the lock, so the removed connections are destroyed only after the mutex is
  // released.
  std::deque<ConnPtr> dropped;  // closed outside the lock
  ConnPtr found;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->idleSince >= maxAge_) {
        dropped.push_back(std::move(*it));
        it = idle_.erase(it);
        continue;
      }
      ++it;
    }
    // The most recently used connection of the key first.
    for (size_t i = idle_.size(); i-- > 0 && !found;) {
      if (idle_[i]->key != key) continue;
      ConnPtr c = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      // A connection failing IdleAndOpen is dropped, and the search goes on to an older one with
      // the same key.
      if (c->IdleAndOpen()) {
        found = std::move(c);
      } else {
        dropped.push_back(std::move(c));
      }
    }
  }
  if (found) found->reused = true;
  return found;
}

void Pool::Put(ConnPtr conn) {
  if (!conn) return;
  // Declared before the lock so that an evicted connection closes after the mutex is released.
  ConnPtr dropped;
  std::lock_guard lock(mu_);
  if (maxIdle_ == 0) return;
  conn->idleSince = Clock::now();
  if (idle_.size() >= maxIdle_) {
    dropped = std::move(idle_.front());
    idle_.pop_front();
  }
  idle_.push_back(std::move(conn));
}

size_t Pool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace quorlan::httpclient
