// The proxy core's supervisor: keeps one core process running while the
// agent is connected, restarts it with a growing back-off, keeps its recent
// output and stops it with SIGTERM, then SIGKILL.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorlan::core {

inline constexpr size_t kLogRingLines = 400;
inline constexpr size_t kMaxLineBytes = 1 << 20;  // longer lines keep their first MiB
inline constexpr std::chrono::seconds kStopGrace{5};
inline constexpr std::chrono::seconds kMaxBackoff{30};
inline constexpr std::chrono::seconds kLongRun{60};

class Supervisor {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  Supervisor();
  // Stops the core and waits for every task of the supervisor.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  std::string Bin;         // path of the core executable
  std::string WorkDir;     // the core's work directory (-d)
  std::string ConfigPath;  // the configuration file (-f)
  std::function<void()> OnStart;  // run on a new task each time a core process has started

  // Time seams. Now measures how long a core ran (monotonic); Sleep waits
  // between restarts and between the polls of Stop, and returns false when
  // the context ended first. Set them before the first Start.
  std::function<Clock::time_point()> Now;
  std::function<bool(const ContextPtr&, Clock::duration)> Sleep;

  // Begins supervision unless it is already on; does not wait for the process.
  Result<void> Start();
  // Ends supervision: SIGTERM to the core's process group, up to 5 s for it
  // to exit, then SIGKILL.
  void Stop();

  bool Running() const;
  bool Alive() const;
  // When the current process started; the zero time when none is alive.
  WallTime AliveSince() const;
  std::string LastError() const;
  // The last 400 output lines, oldest first, each "HH:MM:SS <line>".
  std::vector<std::string> RecentLog() const;

 private:
  struct Proc;
  struct Loop;

  void runLoop(std::shared_ptr<Loop> loop);
  // Runs one started process to its end: readers, hook, wait. Returns the
  // wait status.
  int superviseProcess(const std::shared_ptr<Loop>& loop, const std::shared_ptr<Proc>& proc, int outFd, int errFd);
  void readOutput(int fd, int wakeFd, uint64_t generation);
  void addLine(std::string_view line, uint64_t generation);
  void runHook();
  bool currentLocked(const Loop& loop) const;

  mutable std::mutex mu_;
  std::shared_ptr<Proc> cmd_;
  bool stopped_ = true;
  bool running_ = false;
  bool alive_ = false;
  WallTime aliveSince_{};
  std::string lastErr_;
  std::deque<std::string> logRing_;
  uint64_t generation_ = 0;   // one per Start; a loop of an older one is stale
  std::shared_ptr<Loop> loop_;  // the current run loop
  std::vector<std::pair<std::shared_ptr<Loop>, std::thread>> loops_;

  std::mutex hookMu_;
  std::condition_variable hookCv_;
  int hooksRunning_ = 0;
};

// Stops cores that an earlier agent left running with `configPath`: every
// process whose first argument's base name starts with "mihomo" and that has
// an "-f" (neither first nor last) followed by exactly `configPath`. Returns
// how many matched. `grace` is how long they get after SIGTERM in all.
int ReapOrphans(const std::string& configPath, Clock::duration grace = kStopGrace);

}  // namespace quorlan::core
