/*
 * Resolves a host name by handing a shared Job to a process-wide worker pool and waiting for it in
 * the caller's Loop. A worker runs getaddrinfo, stores the result under the job's mutex and wakes
 * the loop through the job's Waker, and the loop's done check reads the same flag. If the watch or
 * deadline ends the wait first, the job is withdrawn if no worker has taken it yet. A lookup that
 * is already running finishes into a Job that nobody reads, which the shared pointer keeps alive.
 */
#include "httpclient/lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace quorlan::httpclient {

namespace {

using tcp = boost::asio::ip::tcp;

// Shared by the caller and one worker: done, rc and addrs are written and read only under mu.
struct Job {
  std::string host;
  uint16_t port = 0;
  std::shared_ptr<Waker> waker;
  std::mutex mu;
  bool done = false;
  int rc = 0;
  std::vector<tcp::endpoint> addrs;
};

void lookup(Job& job) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(job.host.c_str(), std::to_string(job.port).c_str(), &hints, &res);
  std::vector<tcp::endpoint> addrs;
  for (addrinfo* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint ep;
    // An address longer than the endpoint's storage is skipped instead of being copied past it.
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    addrs.push_back(ep);
  }
  if (res != nullptr) ::freeaddrinfo(res);
  {
    std::lock_guard lock(job.mu);
    job.rc = rc;
    job.addrs = std::move(addrs);
    job.done = true;
  }
  // Called after the lock is released. If the caller's loop has already finished, the Waker holds
  // no io_context and the wake does nothing.
  job.waker->Wake();
}

// The workers and their queue. Workers start on demand and stay for the
// life of the process, waiting for the next job.
class Workers {
 public:
  // False when the queue is full.
  bool Submit(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kLookupsQueued) return false;
    queue_.push_back(job);
    // A thread starts only when none is idle and fewer than kLookupThreads exist. Threads never
    // exit, so the count only grows to that cap.
    if (idle_ == 0 && threads_ < kLookupThreads) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
    return true;
  }

  // Takes a job that no worker has started out of the queue.
  void Withdraw(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mu_);
    std::erase(queue_, job);
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return !queue_.empty(); });
        --idle_;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      lookup(*job);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

Workers& workers() {
  static auto* w = new Workers();  // never destroyed: its detached threads use it until the process exits
  return *w;
}

}  // namespace

Result<std::vector<tcp::endpoint>> LookupHost(Loop& loop, boost::asio::io_context& ioc, const std::string& host,
                                              uint16_t port, Clock::time_point deadline,
                                              const std::function<Error()>& onDeadline,
                                              const std::function<Error(std::string)>& failed) {
  auto job = std::make_shared<Job>();
  job->host = host;
  job->port = port;
  job->waker = loop.GetWaker();
  if (!workers().Submit(job)) return Fail(failed(fmt::format("Could not resolve host: {} (too many lookups waiting)", host)));
  bool abandoned = false;  // the caller stopped waiting; the answer is dropped
  auto done = [&] {
    std::lock_guard lock(job->mu);
    return job->done || abandoned;
  };
  // Cancelling only marks the wait abandoned so that done() turns true. The blocking getaddrinfo
  // call itself keeps running.
  auto stopped = loop.Run(ioc, done, [&] { abandoned = true; }, deadline, onDeadline);
  if (stopped) {
    workers().Withdraw(job);
    return Fail(*stopped);
  }
  std::lock_guard lock(job->mu);
  // A successful call that yields no usable endpoint also counts as a failed lookup.
  if (job->rc != 0 || job->addrs.empty()) return Fail(failed(fmt::format("Could not resolve host: {}", host)));
  return job->addrs;
}

}  // namespace quorlan::httpclient
