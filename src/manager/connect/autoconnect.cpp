// Start-up auto-connect: a restart within the same boot returns to the
// user's last explicit choice; only a real reboot consults boot_connect.
#include "logx/log.h"
#include "manager/constants.h"
#include "manager/manager.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

// When nothing was saved this boot it defers to the boot path; a saved "disconnected", or an
// active profile with no source, leaves the core down. Otherwise it connects under the operation
// lock, but only for the service plan or when signed in, the same rule connectLocked enforces.
void Manager::MaybeAutoConnect() {
  auto desired = store::LoadDesired();
  if (!desired) {
    bootAutoConnect();
    return;
  }
  if (!*desired || !ActiveHasSource()) return;
  if (activeID() == kServicePlan || st_.HasCreds()) {
    auto lock = opLockUnlessDone(opCtx_);
    if (!lock.owns_lock()) return;  // shutting down
    if (auto connected = connectLocked(); !connected) logx::Errorf("auto-connect: {}", connected.error());
    return;
  }
  logx::Warnf("auto-connect: an imported config is active but Quorlan is signed out; staying disconnected");
}

// Returns the first reason, in this order, why boot auto-connect must not run, or "" when it may;
// tryBootConnect calls it with the operation lock held.
std::string Manager::bootConnectBlocker() const {
  if (closing_) return "shutting down";
  if (!set_.BootConnect) return "开机自动连接 is off";
  // A state saved since start-up, such as a manual connect or disconnect during the retry delays,
  // means the user has already chosen, so no retry overrides it.
  if (store::LoadDesired()) return "connection state already set this boot";
  if (!st_.HasCreds()) return "Quorlan is signed out";
  if (!ActiveHasSource()) return "no subscription or config to connect with";
  return "";
}

// nullopt means blocked and that no retry should follow; otherwise the connect result is returned
// for the caller to judge.
std::optional<Result<void>> Manager::tryBootConnect() {
  auto lock = opLockUnlessDone(opCtx_);
  std::string blocker = lock.owns_lock() ? bootConnectBlocker() : "shutting down";
  if (!blocker.empty()) {
    logx::Infof("boot auto-connect: {}; staying disconnected", blocker);
    return std::nullopt;
  }
  return connectLocked();
}

// After a failed first attempt, retries follow at 30, 60, 120 and 300 s, about 8.5 minutes in all.
// They stop when the sleeper reports the context ended, when a blocker appears, or on the first
// success.
void Manager::bootAutoConnect() {
  if (!snapSettings().BootConnect) return;
  auto first = tryBootConnect();
  if (!first) return;
  if (*first) {
    logx::Infof("boot auto-connect: connected");
    return;
  }
  logx::Warnf("boot auto-connect: {}", first->error());
  ContextPtr lifetime = opCtx_;
  loops_.StartThread([this, lifetime] {
    for (auto delay : {30s, 60s, 120s, 300s}) {
      if (!loops_.sleeper()(lifetime, delay)) return;
      auto again = tryBootConnect();
      if (!again) return;
      if (*again) {
        logx::Infof("boot auto-connect: connected on retry");
        return;
      }
      logx::Warnf("boot auto-connect retry: {}", again->error());
    }
    logx::Warnf("boot auto-connect: giving up; connect manually");
  });
}

}  // namespace quorlan::manager
