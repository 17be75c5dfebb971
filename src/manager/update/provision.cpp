// A core that does not run on this processor (routers), and a missing core
// and geodata (NAS and server edition).

#include <sys/stat.h>

#include "logx/log.h"
#include "manager/manager.h"
#include "manager/update/markers.h"
#include "store/store.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Zero size counts as missing, so an empty file left by an interrupted download is fetched again.
bool missingOrEmpty(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

}  // namespace

// Returns whether the repair loop should run again: only a failed manifest fetch returns true. A
// repair goes ahead only when the core file exists, is not the firmware's copy, yet prints no
// version (so it does not run on this CPU), and OwnMarker finds no repair marker yet.
bool Manager::repairCoreOnce(const ContextPtr& ctx) {
  const std::string core = sup_->Bin;
  if (!exists(core) || coreInRom() || !installedCoreVersion(ctx).empty() || OwnMarker(sysPath(kCoreRepairMarker))) {
    return false;
  }
  auto manifest = selfupdate::FetchManifest(Context::WithTimeout(ctx, 5min));
  if (!manifest) {
    logx::Warnf("core repair: {}", manifest.error());
    return true;
  }
  if (manifest->Mihomo.empty()) return false;
  // Shares updateMu_ with the user-started updates; while one of them runs, this pass gives up and
  // the loop stops.
  std::unique_lock busy(updateMu_, std::try_to_lock);
  if (!busy) return false;
  logx::Warnf("core repair: {} cannot run on this CPU; fetching {}", core, manifest->Mihomo);
  // The marker holds the fetched core version and is written before the install. A later pass then
  // stops at the check above, whether or not the install succeeded; a failed write is only logged.
  if (auto marked = store::ReplaceFile(sysPath(kCoreRepairMarker), manifest->Mihomo, 0644); !marked) {
    logx::Warnf("core repair: {}", marked.error());
  }
  if (auto applied = applyCore(ctx, *manifest); !applied) logx::Warnf("core repair: {}", applied.error());
  return false;
}

void Manager::StartCoreRepair(const ContextPtr& stop) {
  if (edition_ != platform::Edition::OpenWrt) return;
  // At most six passes: the first 45 seconds after start, then one every 10 minutes.
  Schedule schedule{.first = 45s, .every = 10min, .maxAttempts = 6};
  loops_.Start(stop, schedule, [this](const ContextPtr& ctx) { return repairCoreOnce(ctx) ? Next::Continue : Next::Stop; });
}

Result<void> Manager::provisionCore(const ContextPtr& ctx) {
  const std::string core = sup_->Bin;
  if (exists(core)) return {};
  // try_to_lock with polling, instead of a blocking lock, lets the wait end when ctx ends.
  std::unique_lock lock(coreMu_, std::try_to_lock);
  while (!lock.owns_lock()) {
    // Another task downloads it: wait for that one instead of a second download.
    if (!SleepFor(ctx, 500ms)) return Fail("内核正在下载，请稍后再试");
    lock.try_lock();
  }
  // Checked again under the lock: a task that waited may find the core already installed by the
  // task it waited for.
  if (exists(core)) return {};
  auto manifest = selfupdate::FetchManifest(ctx);
  if (!manifest) return FailWrap(manifest.error(), "下载内核失败（获取版本信息）");
  if (manifest->Mihomo.empty()) return Fail("下载内核失败：版本信息里没有内核版本");
  logx::Infof("core: {} missing, downloading {}", core, manifest->Mihomo);
  if (auto installed = installCore(ctx, *manifest, core); !installed) {
    return FailWrap(installed.error(), "下载内核失败");
  }
  logx::Infof("core: installed {}", manifest->Mihomo);
  return {};
}

void Manager::provisionGeodata(const ContextPtr& ctx) {
  std::lock_guard lock(geoMu_);
  std::optional<Result<selfupdate::Manifest>> manifest;  // fetched once, when a file is missing
  for (const char* name : {"geoip.metadb", "geosite.dat"}) {
    const std::string path = st_.Dir() + "/" + name;
    if (!missingOrEmpty(path)) continue;
    // A failed fetch is kept too, so a second missing file reports the same error without another
    // fetch.
    if (!manifest) manifest = selfupdate::FetchManifest(ctx);
    auto fetched = *manifest ? selfupdate::FetchFile(ctx, std::string("geodata/") + name, path, **manifest)
                             : Result<void>(Fail(manifest->error()));
    if (!fetched) logx::Warnf("geodata {}: {} (the core will fetch it from its mirror)", name, fetched.error());
  }
}

void Manager::StartCoreProvision(const ContextPtr& stop) {
  if (edition_ == platform::Edition::OpenWrt) return;
  // Up to ten passes two minutes apart, each bounded to 180 seconds. A failed core provision asks
  // for another pass; geodata failures are logged and do not.
  Schedule schedule{.first = 5s, .every = 120s, .maxAttempts = 10, .attemptLimit = 180s};
  loops_.Start(stop, schedule, [this](const ContextPtr& ctx) {
    if (auto provisioned = provisionCore(ctx); !provisioned) {
      logx::Warnf("core provision: {}", provisioned.error());
      return Next::Continue;
    }
    // Runs only once the core is present, after which the loop stops.
    provisionGeodata(ctx);
    return Next::Stop;
  });
}

}  // namespace quorlan::manager
