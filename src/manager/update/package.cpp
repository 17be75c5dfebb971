// The OpenWrt package: the detached installer and the catch-up after start.

#include <sys/stat.h>

#include <filesystem>

#include "logx/log.h"
#include "manager/manager.h"
#include "selfupdate/version.h"
#include "store/store.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Single quotes around a path for sh.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string InstallerScript(const std::string& root) {
  return "#!/bin/sh\n"
         "# quorlan detached package updater: written by quorlan-agent, safe to delete.\n"
         "root=" + shellQuote(root) + "\n"
         "sleep 2\n"
         "if command -v opkg >/dev/null 2>&1; then\n"
         "  opkg install --force-reinstall \"$root/tmp/quorlan-pkg.ipk\"\n"
         "else\n"
         "  work=$(mktemp -d \"$root/tmp/quorlan-pkg.XXXXXX\")\n"
         "  if tar -xzf \"$root/tmp/quorlan-pkg.ipk\" -C \"$work\" && tar -xzf \"$work/data.tar.gz\" -C \"$root/\"; then\n"
         "    rm -f \"$root/tmp/luci-indexcache\" \"$root\"/tmp/luci-indexcache.* \"$root/tmp/luci-modulecache\"\n"
         "    ubus list quorlan >/dev/null 2>&1 || \"$root/etc/init.d/rpcd\" restart\n"
         "    \"$root/etc/init.d/rpcd\" reload\n"
         "    if [ -f \"$root/etc/uci-defaults/99-quorlan-firewall\" ]; then\n"
         "      sh \"$root/etc/uci-defaults/99-quorlan-firewall\" && rm -f \"$root/etc/uci-defaults/99-quorlan-firewall\"\n"
         "    fi\n"
         "    \"$root/etc/init.d/firewall\" reload\n"
         "  else\n"
         "    echo \"quorlan package update: extraction FAILED\" >&2\n"
         "    rm -f \"$root/usr/share/quorlan/VERSION\"\n"
         "  fi\n"
         "  rm -rf \"$work\"\n"
         "fi\n"
         "if [ -f \"$root/tmp/quorlan-config.keep\" ]; then\n"
         "  cp \"$root/tmp/quorlan-config.keep\" \"$root/etc/config/quorlan\"\n"
         "fi\n"
         "rm -f \"$root/tmp/quorlan-config.keep\" \"$root/tmp/quorlan-pkg.ipk\" \"$root/tmp/.quorlan-run-install\"\n"
         "\"$root/etc/init.d/quorlan\" enable\n"
         "\"$root/etc/init.d/quorlan\" restart\n"
         "echo \"quorlan package update finished\"\n";
}

Result<void> Manager::spawnPackageUpdate(const ContextPtr& ctx, const selfupdate::Manifest& manifest) {
  if (exists(sysPath(kPackageConfig))) {
    auto config = store::ReadFile(sysPath(kPackageConfig));
    if (!config) return FailWrap(config.error(), "备份配置失败");
    if (auto kept = store::ReplaceFile(sysPath(kConfigKeep), *config, 0644); !kept) {
      return FailWrap(kept.error(), "备份配置失败");
    }
  }
  if (auto fetched = selfupdate::FetchPackage(ctx, sysPath(kPackageDownload), isMiniInstall(), manifest); !fetched) {
    return fetched;
  }
  if (auto ok = store::ReplaceFile(sysPath(kInstallPending), "1", 0644); !ok) return ok;
  if (auto ok = store::ReplaceFile(sysPath(kInstallerScript), InstallerScript(sysRoot_), 0755); !ok) return ok;

  const std::string script = sysPath(kInstallerScript);
  const std::string log = sysPath(kInstallerLog);
  const std::string run = "sh " + shellQuote(script) + " >" + shellQuote(log) + " 2>&1 </dev/null &";
  Command cmd;
  cmd.argv = {"sh", "-c", "if command -v setsid >/dev/null 2>&1; then setsid " + run + " else " + run + " fi"};
  cmd.timeout = 10s;
  auto started = runner().Run(ctx, cmd);
  if (!started) return Fail(started.error());
  if (!started->Success()) return Fail("start installer: {}", started->StatusText());
  logx::Infof("package update: detached installer started (target {})", manifest.Version);
  return {};
}

bool Manager::syncPackageOnce(const ContextPtr& ctx) {
  const std::string installed = packageVersion();
  if (!packageInstalled() || installed == platform::kVersion || installed == "0.1.0" ||
      exists(sysPath(kPackageSyncMarker))) {
    return false;
  }
  auto manifest = selfupdate::FetchManifest(Context::WithTimeout(ctx, 5min));
  if (!manifest) {
    logx::Warnf("package sync: {}", manifest.error());
    return true;
  }
  if (manifest->Version != platform::kVersion || !selfupdate::IsNewer(manifest->Version, installed)) return false;
  std::unique_lock busy(updateMu_, std::try_to_lock);
  if (!busy) return false;
  logx::Infof("package sync: package {} behind agent {}; reinstalling", installed, platform::kVersion);
  if (auto marked = store::ReplaceFile(sysPath(kPackageSyncMarker), manifest->Version, 0644); !marked) {
    logx::Warnf("package sync: {}", marked.error());
  }
  if (auto started = spawnPackageUpdate(ctx, *manifest); !started) logx::Warnf("package sync: {}", started.error());
  return false;
}

void Manager::StartPackageSync(const ContextPtr& stop) {
  if (edition_ != platform::Edition::OpenWrt) return;
  Schedule schedule{.first = 30s, .every = 10min, .maxAttempts = 6};
  loops_.Start(stop, schedule, [this](const ContextPtr& ctx) { return syncPackageOnce(ctx) ? Next::Continue : Next::Stop; });
}

}  // namespace quorlan::manager
