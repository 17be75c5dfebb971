// The background loop that refreshes the service's plan and updates the
// "url" profiles on their schedules, and the start-up collection of profile
// files no index entry names.
#include <unistd.h>

#include <filesystem>

#include <fmt/ranges.h>

#include "logx/log.h"
#include "manager/constants.h"
#include "manager/manager.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

constexpr auto kProfileUpdateLimit = 180s;

}  // namespace

void Manager::StartProfileAutoUpdate(const ContextPtr& stop) {
  Schedule schedule;
  // First run two minutes after start, then every ten minutes; each run returns Continue, so the
  // loop keeps going until stop ends.
  schedule.first = 2min;
  schedule.every = 10min;
  loops_.Start(stop, schedule, [this](const ContextPtr& ctx) {
    autoUpdateProfiles(ctx);
    return Next::Continue;
  });
}

void Manager::autoUpdateProfiles(const ContextPtr& ctx) {
  // Re-checked before each profile, so shutdown or sign-out stops the run between updates.
  auto stopped = [&] { return ctx->Done() || closing_ || !st_.HasCreds(); };
  if (stopped()) return;
  autoRefreshQuorlan(ctx);
  for (const auto& p : profileIndex().profiles) {
    if (stopped()) return;
    if (!profileUpdateDue(p, unixNow())) continue;
    // Each due profile gets its own 180-second limit, so one slow link cannot use up the whole
    // run.
    const ContextPtr limited = Context::WithTimeout(ctx, kProfileUpdateLimit);
    auto updated = UpdateProfile(limited, p.id);
    limited->Cancel();
    if (!updated) {
      logx::Warnf("profile {} auto-update: {}", p.id, updated.error());
    } else if (*updated) {
      logx::Infof("profile {} auto-updated (content changed)", p.id);
    } else {
      logx::Infof("profile {} auto-update: unchanged", p.id);
    }
  }
}

void Manager::collectProfileOrphans() {
  // With a partly unreadable index, the listed ids may be incomplete, so no file is removed.
  if (!profIntact_) {
    logx::Warnf("profiles: index not fully readable; keeping every stored config file");
    return;
  }
  std::vector<std::string> listed;
  for (const auto& p : profileIndex().profiles) listed.push_back(p.id);
  auto removed = st_.RemoveUnlistedProfileData(listed);
  if (!removed.removed.empty()) {
    logx::Infof("profiles: removed {} orphaned content file(s): {}", removed.removed.size(),
                fmt::join(removed.removed, " "));
  }
  if (removed.err) logx::Warnf("profiles: orphan cleanup: {}", *removed.err);

  removeOrphanOverrides(listed, true);
}

}  // namespace quorlan::manager
