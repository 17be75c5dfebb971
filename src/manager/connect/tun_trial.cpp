// The TUN trial of the server edition: switching on capture of the host's
// own traffic is provisional until the client confirms it, so a lost SSH
// session cannot lock the administrator out.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "base/duration.h"
#include "logx/log.h"
#include "manager/manager.h"

namespace quorlan::manager {

namespace {

// Local time in RFC 3339 form with a numeric zone offset.
std::string rfc3339(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
  // With fewer than 5 characters there is no offset to split, so the text is returned as written.
  if (n < 5) return std::string(buf, n);
  // +0800 -> +08:00
  return std::string(buf, n - 2) + ":" + std::string(buf + n - 2, 2);
}

}  // namespace

std::string Manager::trialMarkerPath() const { return st_.Path("tun_trial.pending"); }

bool Manager::tunTrialPending() const {
  struct stat st{};
  return ::stat(trialMarkerPath().c_str(), &st) == 0;
}

// Bumping the generation makes any earlier timer thread find a mismatch and do nothing. The marker
// holds the expiry time for a restart to find, and the thread reverts after the trial unless its
// sleep is cut short. The returned generation is what a confirmation must match.
uint64_t Manager::armTUNTrialLocked(Clock::duration trial) {
  uint64_t generation;
  {
    std::lock_guard lock(trialMu_);
    generation = ++trialGen_;
  }
  // Adding 500 ms before truncation rounds to the nearest second: 59.6 s becomes 60 s.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(trial + std::chrono::milliseconds(500));
  std::time_t expiry = std::time(nullptr) + seconds.count();
  if (auto written = store::WriteFile(trialMarkerPath(), rfc3339(expiry), 0600); !written) {
    logx::Warnf("tun trial marker: {}", written.error());
  }
  logx::Warnf("tun: trial started; TUN is turned off again in {} unless confirmed", DurationText(seconds));
  ContextPtr lifetime = opCtx_;
  loops_.StartThread([this, lifetime, trial, generation] {
    if (loops_.sleeper()(lifetime, trial)) revertTUNTrial(generation);
  });
  return generation;
}

// The generation bump invalidates any pending timer; the result reports whether a marker existed
// before removal.
bool Manager::clearTUNTrialLocked() {
  {
    std::lock_guard lock(trialMu_);
    ++trialGen_;
  }
  bool pending = tunTrialPending();
  ::unlink(trialMarkerPath().c_str());
  return pending;
}

// Generation 0 confirms whatever trial is pending; any other value must match the current one, so
// a confirmation of an older trial returns false.
bool Manager::ConfirmTUNTrialGen(uint64_t generation) {
  std::lock_guard lock(opMu_);
  {
    std::lock_guard trialLock(trialMu_);
    if (generation != 0 && generation != trialGen_) return false;
  }
  bool pending = clearTUNTrialLocked();
  if (pending) logx::Infof("tun: trial confirmed; TUN stays on");
  return pending;
}

void Manager::revertTUNTrial(uint64_t generation) {
  // A shutdown first: the marker stays, and the next start reverts the trial.
  auto lock = opLockUnlessDone(opCtx_);
  if (!lock.owns_lock()) return;
  {
    std::lock_guard trialLock(trialMu_);
    // A confirmation or a newer trial since arming changed the generation, so this timer is
    // obsolete.
    if (generation != trialGen_) return;
  }
  clearTUNTrialLocked();
  if (!set_.HostTUN) return;
  if (auto off = disableTUNLocked(); !off) {
    logx::Errorf("tun: trial expired but turning TUN off failed: {}", off.error());
    return;
  }
  logx::Warnf("tun: trial not confirmed in time; TUN turned off (the proxy stays on the mixed port)");
}

// A failed settings save restores the old settings. A failed regeneration stops a running core
// rather than leave it capturing with the TUN configuration.
Result<void> Manager::disableTUNLocked() {
  const store::Settings old = set_;
  store::Settings next = old;
  next.HostTUN = false;
  if (auto saved = replaceSettingsLocked(next); !saved) {
    restoreSettings(old);
    return saved;
  }
  if (ActiveHasSource()) {
    if (auto generated = GenerateConfig(); !generated) {
      // The core must not keep capturing the host's traffic.
      if (sup_->Running()) sup_->Stop();
      return generated;
    }
  }
  if (sup_->Running()) reloadCore();
  return {};
}

// Runs at start-up when a marker remains. A failed save keeps the marker for the next try; on
// success, or when TUN is already off, the marker is removed.
void Manager::revertPendingTUNTrial() {
  if (!tunTrialPending()) return;
  if (set_.HostTUN) {
    store::Settings next = set_;
    next.HostTUN = false;
    if (auto saved = st_.SaveSettings(next); !saved) {
      logx::Errorf("tun: revert unconfirmed trial: {}", saved.error());
      return;  // the marker stays for the next start
    }
    set_ = next;
    logx::Warnf("tun: an unconfirmed TUN trial was pending at startup; TUN turned off");
  }
  ::unlink(trialMarkerPath().c_str());
}

Result<uint64_t> Manager::ConnectTrialGen(Clock::duration trial) {
  std::lock_guard lock(opMu_);
  if (auto connected = connectLocked(); !connected) return Fail(connected.error());
  // A trial is armed only for a positive duration on the server with HostTUN on; otherwise 0 is
  // returned, which ConfirmTUNTrialGen accepts for any trial.
  if (trial > Clock::duration::zero() && edition_ == platform::Edition::Server && set_.HostTUN) {
    return armTUNTrialLocked(trial);
  }
  return uint64_t{0};
}

}  // namespace quorlan::manager
