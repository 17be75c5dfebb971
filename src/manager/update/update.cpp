// The update check and the user-started updates: the core, the agent's own
// executable and the OpenWrt package, on routers only.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/text.h"
#include "endpoints/endpoints.h"
#include "logx/log.h"
#include "logx/own_text.h"
#include "manager/constants.h"
#include "manager/manager.h"
#include "selfupdate/version.h"
#include "store/store.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

constexpr const char* kFnOSNoUpdate =
    "飞牛版暂不支持在线更新：请下载新版 .fpk，在应用中心「手动安装」覆盖安装";
constexpr const char* kFirmwareCore = "核心由固件提供，无法从软件内更新";

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Returns the first text matching kCoreVersionPattern, or "" when there is none; the regex is
// built once, on the first call.
std::string firstVersion(const std::string& text) {
  static const std::regex pattern(kCoreVersionPattern);
  std::smatch m;
  return std::regex_search(text, m, pattern) ? m.str(0) : "";
}

// The version a core executable prints for -v, "" when it does not run.
std::string coreVersionOf(Runner& runner, const ContextPtr& ctx, const std::string& path,
                          std::chrono::milliseconds limit) {
  Command cmd;
  cmd.argv = {path, "-v"};
  cmd.timeout = limit;
  cmd.outputLimit = 4096;
  auto ran = runner.Run(ctx, cmd);
  // A run that could not start, an unsuccessful exit and output without a version all give "".
  if (!ran || !ran->Success()) return "";
  return firstVersion(ran->out);
}

}  // namespace

void Manager::initUpdate(Seams& seams) {
  // Takes ownership of the seams; when applyAgent_ is empty, ApplyFullUpdate falls back to
  // selfupdate::Apply.
  sysRoot_ = std::move(seams.sysRoot);
  applyAgent_ = std::move(seams.applyAgent);
  freeSpace_ = std::move(seams.freeSpace);
  // The QUORLAN_DASH_TGZ environment variable, when set, replaces the flash archive path.
  dashTgz_ = platform::EnvOr("QUORLAN_DASH_TGZ", sysPath(kDashTgzFlash));
}

// The firmware's copy sits at the same path under /rom: a Bin of /usr/bin/x is looked up as
// /rom/usr/bin/x below sysRoot.
bool Manager::coreInRom() const { return exists(sysPath("/rom") + sup_->Bin); }

bool Manager::packageInstalled() const { return exists(sysPath(kPackageInitScript)); }

std::string Manager::packageVersion() const {
  auto text = store::ReadFile(sysPath(kPackageVersionFile));
  return text ? std::string(TrimSpace(*text)) : "";
}

std::string Manager::installedCoreVersion(const ContextPtr& ctx) const {
  // Gives the core eight seconds to answer -v; "" means it is absent or does not run here.
  return coreVersionOf(runner(), ctx, sup_->Bin, 8s);
}

Result<void> Manager::refuseOnlineUpdate() const {
  // Only FnOS and the server edition are refused; every other edition passes.
  if (edition_ == platform::Edition::FnOS) return Fail(kFnOSNoUpdate);
  if (edition_ == platform::Edition::Server) {
    // Our own advice: the caller gets the command whole, URL included.
    return Fail(logx::OwnTextError(fmt::format(
        "服务器版不在此在线更新：请运行 sudo quorlan upgrade（需要 root，账号和设置会保留），"
        "或重新运行安装命令：curl -fsSL --proto =https {}/install.sh | sudo sh",
        endpoints::ServerReleaseBase())));
  }
  return {};
}

Result<UpdateInfo> Manager::UpdateCheck(const ContextPtr& ctx) {
  if (edition_ == platform::Edition::FnOS) return Fail(kFnOSNoUpdate);
  auto manifest = selfupdate::FetchManifest(ctx);
  if (!manifest) return Fail(manifest.error());
  // Only a newer release is offered: an older manifest (an old one served
  // again) must not look like an update. `Newer` says what the release
  // holds whether or not this agent installs it: the server edition's front
  // ends send the user to `quorlan upgrade` for it.
  UpdateInfo info;
  const bool agentNewer = selfupdate::IsNewer(manifest->Version, platform::kVersion);
  info.Agent = {platform::kVersion, manifest->Version, agentNewer, agentNewer};
  info.Core.Current = installedCoreVersion(ctx);
  info.Core.Latest = manifest->Mihomo;
  info.Core.Newer = selfupdate::IsNewer(info.Core.Latest, info.Core.Current);
  // The server edition gets only the agent and core rows; the core's Available and the whole
  // package row keep their defaults.
  if (edition_ == platform::Edition::Server) return info;
  info.Core.Available = info.Core.Newer && !coreInRom();
  info.Package.Current = packageVersion();
  info.Package.Latest = manifest->Version;
  // Without the package's init script, the package row is never Newer or Available, whatever the
  // versions say.
  info.Package.Newer = packageInstalled() && selfupdate::IsNewer(manifest->Version, info.Package.Current);
  info.Package.Available = info.Package.Newer;
  return info;
}

Result<FullUpdate> Manager::ApplyFullUpdate(const ContextPtr& ctx, bool force) {
  if (auto refused = refuseOnlineUpdate(); !refused) return Fail(refused.error());
  // A concurrent update fails at once instead of waiting; the router core repair takes the same
  // mutex.
  std::unique_lock busy(updateMu_, std::try_to_lock);
  if (!busy) return Fail("update already in progress");
  auto manifest = selfupdate::FetchManifest(ctx);
  if (!manifest) return Fail(manifest.error());

  // `force` reinstalls what the release names even when it is not newer.
  auto wanted = [force](const std::string& latest, const std::string& current) {
    return !latest.empty() && (force || selfupdate::IsNewer(latest, current));
  };
  FullUpdate done;
  // The parts run in the order core, agent, package. The first failure returns, so later parts are
  // left untouched and done is not returned. A core from firmware is never replaced.
  if (!coreInRom() && wanted(manifest->Mihomo, installedCoreVersion(ctx))) {
    if (auto core = applyCore(ctx, *manifest); !core) return FailWrap(core.error(), "core update");
  }
  if (wanted(manifest->Version, platform::kVersion)) {
    // The applyAgent_ seam, when set, replaces selfupdate::Apply.
    auto applied = applyAgent_ ? applyAgent_(ctx, *manifest) : selfupdate::Apply(ctx, *manifest);
    if (!applied) return FailWrap(applied.error(), "agent update");
    done.agentReplaced = true;
  }
  if (packageInstalled() && wanted(manifest->Version, packageVersion())) {
    // Started only when the package's init script exists and its recorded version is wanted.
    if (auto pkg = spawnPackageUpdate(ctx, *manifest); !pkg) return FailWrap(pkg.error(), "package update");
    done.installerStarted = true;
  }
  return done;
}

Result<void> Manager::ApplyCoreUpdate(const ContextPtr& ctx, bool force) {
  if (auto refused = refuseOnlineUpdate(); !refused) return refused;
  std::unique_lock busy(updateMu_, std::try_to_lock);
  if (!busy) return Fail("update already in progress");
  auto manifest = selfupdate::FetchManifest(ctx);
  if (!manifest) return Fail(manifest.error());
  // The newer check is skipped when force is set, when the manifest has no core version and when
  // the core comes from firmware; applyCore then reports the last two cases as errors.
  if (!force && !manifest->Mihomo.empty() && !coreInRom()) {
    const std::string installed = installedCoreVersion(ctx);
    if (!selfupdate::IsNewer(manifest->Mihomo, installed)) {
      return Fail("core update: the release's {} is not newer than the installed {} (force reinstalls it)",
                  manifest->Mihomo, installed);
    }
  }
  return applyCore(ctx, *manifest);
}

Result<void> Manager::applyCore(const ContextPtr& ctx, const selfupdate::Manifest& manifest) {
  if (manifest.Mihomo.empty()) return Fail("manifest has no core version");
  if (coreInRom()) return Fail(kFirmwareCore);
  if (auto installed = installCore(ctx, manifest, sup_->Bin); !installed) return installed;
  logx::Infof("core update: installed {}", manifest.Mihomo);
  // Records the installed version in the quorlan UCI config; a failure of either uci command is
  // ignored.
  for (auto argv : {std::vector<std::string>{"uci", "set", "quorlan.main.mihomo_version=" + manifest.Mihomo},
                    std::vector<std::string>{"uci", "commit", "quorlan"}}) {
    Command cmd;
    cmd.argv = std::move(argv);
    cmd.timeout = 10s;
    (void)runner().Run(ctx, cmd);
  }
  // A core that is not running is only replaced on disk; it is not started here.
  if (sup_->Running()) reloadCoreGuarded(ctx);
  return {};
}

Result<void> Manager::installCore(const ContextPtr& ctx, const selfupdate::Manifest& manifest, const std::string& path) {
  if (auto made = store::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755); !made) return made;
  // The download goes to path + ".new" in the same directory, so the final rename replaces the old
  // file in one step.
  const std::string side = path + ".new";
  // The sanity run below executes the download: FetchCore hands over only
  // a core that matched the signed manifest.
  if (auto fetched = selfupdate::FetchCore(ctx, manifest.Mihomo, side, manifest); !fetched) return fetched;
  Command cmd;
  cmd.argv = {side, "-v"};
  cmd.timeout = 15s;
  cmd.outputLimit = 4096;
  auto ran = runner().Run(ctx, cmd);
  // why holds the first failure found: the run could not start, it exited unsuccessfully, or it
  // printed no version.
  std::string why;
  if (!ran) {
    why = ran.error().what();
  } else if (!ran->Success()) {
    why = ran->StatusText();
  } else if (firstVersion(ran->out).empty()) {
    why = "no version in its output";
  }
  if (!why.empty()) {
    ::unlink(side.c_str());
    return Fail("downloaded core failed sanity check: {}", why);
  }
  if (::rename(side.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink can change it.
    int err = errno;
    ::unlink(side.c_str());
    return Fail(PathError("rename", path, err));
  }
  return {};
}

}  // namespace quorlan::manager
