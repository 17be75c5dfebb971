// The watchdog: a core whose process lives but whose controller no longer
// answers is restarted, at most 3 times in 30 minutes and never twice
// within 5 minutes.
#include "base/duration.h"
#include "logx/log.h"
#include "manager/manager.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

constexpr int kFailuresBeforeRestart = 3;
constexpr int kMaxRestarts = 3;
constexpr auto kRestartSpacing = 300s;
constexpr auto kRestartWindow = 30min;

}  // namespace

void Manager::StartWatchdog(const ContextPtr& stop) {
  struct State {
    int failures = 0;
    int restarts = 0;
    std::optional<Clock::time_point> lastRestart;
    std::optional<Clock::time_point> windowOpened;
  };
  auto state = std::make_shared<State>();
  loops_.Start(stop, {.first = 60s, .every = 60s}, [this, state](const ContextPtr& tick) {
    if (!sup_->Running() || !sup_->Alive()) {
      state->failures = 0;
      return Next::Continue;
    }
    auto probe = ctrl_.Version(Context::WithTimeout(tick, watchdogProbe_));
    // A version call that reaches the controller succeeds even on a bad
    // status; only an unreachable controller counts as a failure.
    if (probe) {
      state->failures = 0;
      return Next::Continue;
    }
    // A probe cut short by the stop is no failure, nor one whose core the
    // shutdown took away.
    if (tick->Done() || closing_) return Next::Stop;
    const Clock::time_point now = now_();
    logx::Warnf("watchdog: core control API unreachable ({}/{}): {}", state->failures + 1, kFailuresBeforeRestart,
                probe.error());
    if (state->failures + 1 < kFailuresBeforeRestart || (state->lastRestart && now - *state->lastRestart <= kRestartSpacing)) {
      ++state->failures;
      return Next::Continue;
    }
    if (state->windowOpened && now - *state->windowOpened > kRestartWindow) {
      state->windowOpened.reset();
      state->restarts = 0;
    }
    if (state->restarts < kMaxRestarts) {
      if (!state->windowOpened) state->windowOpened = now;
      ++state->restarts;
      logx::Warnf("watchdog: core wedged, restarting ({}/{})", state->restarts, kMaxRestarts);
      if (!reloadCoreGuarded(tick)) return Next::Stop;
      if (fwManaged()) (void)fw_->Ensure();
      state->failures = 0;
      state->lastRestart = now;
    } else {
      logx::Errorf(
          "watchdog: core already restarted {} times in {} and is still wedged; not restarting again (check the core "
          "log)",
          state->restarts, DurationText(kRestartWindow));
      state->failures = 0;
    }
    return Next::Continue;
  });
}

}  // namespace quorlan::manager
