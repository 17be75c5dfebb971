#include "cmd/agent/server/log_follow.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/display.h"
#include "cmd/agent/server/options.h"
#include "cmd/agent/server/texts.h"

namespace quorlan::agent::server {

namespace {

// The write end of the pipe the signal handler marks; -1 while no watch
// is active.
volatile sig_atomic_t gInterruptFd = -1;

extern "C" void markInterrupt(int) {
  const int saved = errno;
  if (gInterruptFd >= 0) (void)!::write(gInterruptFd, "x", 1);
  errno = saved;
}

// SIGINT and SIGTERM turned into a readable pipe while it lives, so that a
// wait between polls ends at once and the command still returns normally.
// The first signal puts the default action back: a second one ends the
// process even while a call to a daemon that does not answer is under way.
class InterruptWatch {
 public:
  InterruptWatch() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    gInterruptFd = fds_[1];
    struct sigaction on{};
    on.sa_handler = markInterrupt;
    on.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&on.sa_mask);
    ::sigaction(SIGINT, nullptr, &oldInt_);
    watchInt_ = oldInt_.sa_handler != SIG_IGN;
    if (watchInt_) ::sigaction(SIGINT, &on, nullptr);
    ::sigaction(SIGTERM, &on, &oldTerm_);
  }
  ~InterruptWatch() {
    if (fds_[0] < 0) return;
    if (watchInt_) ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    gInterruptFd = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // True once a signal came; otherwise after `limit`.
  bool WaitFor(std::chrono::milliseconds limit) {
    if (fds_[0] < 0) {
      std::this_thread::sleep_for(limit);
      return false;
    }
    pollfd p{fds_[0], POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    return n > 0;
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_{}, oldTerm_{};
  bool watchInt_ = false;
};

std::vector<std::string> lastOf(const std::vector<std::string>& lines, int n) {
  const size_t keep = std::min(lines.size(), static_cast<size_t>(std::max(n, 0)));
  return {lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end()};
}

void printNew(const std::vector<std::string>& agent, const std::vector<std::string>& core) {
  if (agent.empty() && core.empty()) return;
  if (Options().json) return printJson(Json{{"agent", agent}, {"core", core}});
  std::string out;
  for (const auto& line : agent) out += line + "\n";
  for (const auto& line : core) out += "[core] " + line + "\n";
  printOut(out);
}

}  // namespace

std::vector<std::string> logLines(const Json& reply, const char* key) {
  std::vector<std::string> lines;
  if (auto it = reply.find(key); it != reply.end() && it->is_array()) {
    for (const auto& line : *it) {
      if (line.is_string()) lines.push_back(printable(line.get<std::string>()));
    }
  }
  return lines;
}

std::string formatLogs(const std::vector<std::string>& agent, const std::vector<std::string>& core) {
  std::string out = std::string(tr(kAgentLog)) + "\n";
  for (const auto& line : agent) out += line + "\n";
  out += std::string(tr(kCoreLog)) + "\n";
  for (const auto& line : core) out += line + "\n";
  return out;
}

std::vector<std::string> newLines(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  for (size_t k = std::min(before.size(), now.size()); k > 0; --k) {
    if (std::equal(before.end() - static_cast<std::ptrdiff_t>(k), before.end(), now.begin())) {
      return {now.begin() + static_cast<std::ptrdiff_t>(k), now.end()};
    }
  }
  return now;
}

Result<void> followLogs(APIClient& api, int lines, std::chrono::milliseconds period) {
  InterruptWatch interrupted;
  std::vector<std::string> agent, core;  // the daemon's window at the last poll
  bool first = true;
  do {
    // The whole window each time: the longer it is, the surer the overlap.
    auto reply = api.Call("GET", "/api/logs");
    if (!reply) return Fail(reply.error());
    std::vector<std::string> nowAgent = logLines(*reply, "agent"), nowCore = logLines(*reply, "core");
    if (first) {
      const auto shownAgent = lastOf(nowAgent, lines), shownCore = lastOf(nowCore, lines);
      if (Options().json) {
        printJson(Json{{"agent", shownAgent}, {"core", shownCore}});
      } else {
        printOut(formatLogs(shownAgent, shownCore) + tr(kFollowing) + "\n");
      }
      first = false;
    } else {
      printNew(newLines(agent, nowAgent), newLines(core, nowCore));
    }
    agent = std::move(nowAgent);
    core = std::move(nowCore);
  } while (!interrupted.WaitFor(period));
  return {};
}

}  // namespace quorlan::agent::server
