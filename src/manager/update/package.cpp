// The OpenWrt package: the detached installer and the catch-up after start.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"
#include "logx/log.h"
#include "manager/manager.h"
#include "manager/update/installer_dir.h"
#include "manager/update/markers.h"
#include "selfupdate/version.h"
#include "store/store.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

bool exists(const std::string& path) {
  // stat follows links, so a link to an existing file counts as present.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Single quotes around a path for sh.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen), so a'b becomes 'a'\''b' and sh
  // reads it back unchanged.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string InstallerScript(const std::string& root, const std::string& dir) {
  // The script waits 2 seconds, then installs with opkg or unpacks the package by hand. A failed
  // unpack deletes the VERSION file. It then copies back the kept configuration, removes every
  // file in the work directory except the log, and enables and restarts the service. Each path is
  // prefixed with `root`.
  return "#!/bin/sh\n"
         "# quorlan detached package updater: written by quorlan-agent, safe to delete.\n"
         "root=" + shellQuote(root) + "\n"
         "work=" + shellQuote(dir) + "\n"
         "package=\"$work/" + std::string(kPackageFile) + "\"\n"
         "keep=\"$work/" + std::string(kConfigKeep) + "\"\n"
         "sleep 2\n"
         "if command -v opkg >/dev/null 2>&1; then\n"
         "  opkg install --force-reinstall \"$package\"\n"
         "else\n"
         "  unpacked=\"$work/unpacked\"\n"
         "  if mkdir \"$unpacked\" && tar -xzf \"$package\" -C \"$unpacked\" && tar -xzf \"$unpacked/data.tar.gz\" -C \"$root/\"; then\n"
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
         "  rm -rf \"$unpacked\"\n"
         "fi\n"
         "# The agent made this copy only when there was a configuration to keep.\n"
         "if [ -f \"$keep\" ]; then\n"
         "  cp \"$keep\" \"$root/etc/config/quorlan\"\n"
         "fi\n"
         "# Only this output stays behind, until the next update or reboot.\n"
         "rm -f \"$keep\" \"$package\" \"$work/" + std::string(kInstallerScript) + "\" \"$root/tmp/.quorlan-run-install\"\n"
         "\"$root/etc/init.d/quorlan\" enable\n"
         "\"$root/etc/init.d/quorlan\" restart\n"
         "echo \"quorlan package update finished\"\n";
}

namespace {

// Starts the installer detached from the agent, with the log it was handed
// as stdout and stderr: the intermediate shell puts it in a session of its
// own where setsid exists and exits, so init adopts it.
Result<void> startDetached(const InstallerDir& dir) {
  SpawnSpec spec;
  // The script path becomes $0 of the -c text. The inner shell is backgrounded, so the outer one
  // exits at once.
  spec.argv = {"sh", "-c", "if command -v setsid >/dev/null 2>&1; then setsid sh \"$0\" & else sh \"$0\" & fi",
               dir.File(kInstallerScript)};
  spec.captureOutput = false;
  // The locked log becomes stdout and stderr of the shells.
  spec.outputFd = dir.LogFd();
  auto child = Spawn(spec);
  if (!child) return Fail(child.error());
  int status = 0;
  // This waits only for the short-lived outer shell, retrying when a signal interrupts the wait.
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return Fail("start installer: signal {}", WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Fail("start installer: exit status {}", WEXITSTATUS(status));
  return {};
}

// Copies the package's configuration into the private directory, from
// where the installer puts it back; without one, nothing is copied.
Result<void> keepConfig(const std::string& config, const InstallerDir& dir) {
  // Without a configuration file nothing is copied, and the script's `[ -f "$keep" ]` test then
  // skips the restore.
  if (!exists(config)) return {};
  auto text = store::ReadFile(config);
  if (!text) return FailWrap(text.error(), "备份配置失败");
  if (auto kept = store::ReplaceFile(dir.File(kConfigKeep), *text, 0644); !kept) return FailWrap(kept.error(), "备份配置失败");
  return {};
}

}  // namespace

// The steps run in order: remove earlier directories (finished logs included), create the new one,
// copy the configuration, fetch the package, write the 0700 script, write the pending marker,
// start the installer. Any early return leaves the directory un-handed-over, so its destructor
// removes it.
Result<void> Manager::spawnPackageUpdate(const ContextPtr& ctx, const selfupdate::Manifest& manifest) {
  // The output of the previous update gives way to this one's.
  RemoveStaleInstallerDirs(sysPath(kTmp), false);
  auto dir = InstallerDir::Create(sysPath(kTmp));
  if (!dir) return Fail(dir.error());
  if (auto kept = keepConfig(sysPath(kPackageConfig), *dir); !kept) return kept;
  if (auto fetched = selfupdate::FetchPackage(ctx, dir->File(kPackageFile), isMiniInstall(), manifest); !fetched) {
    return fetched;
  }
  if (auto ok = store::ReplaceFile(dir->File(kInstallerScript), InstallerScript(sysRoot_, dir->Path()), 0700); !ok) {
    return ok;
  }
  if (auto ok = store::ReplaceFile(sysPath(kInstallPending), "1", 0644); !ok) return ok;
  if (auto started = startDetached(*dir); !started) {
    ::unlink(sysPath(kInstallPending).c_str());
    return started;
  }
  // From here the destructor only closes the log descriptor and leaves the directory to the
  // installer.
  dir->HandOver();
  logx::Infof("package update: detached installer started (target {})", manifest.Version);
  return {};
}

// The result drives the loop: true asks for another attempt, false stops it. Only a failed
// manifest fetch returns true. No package, an already matching package, version "0.1.0" or an
// existing marker stop at once.
bool Manager::syncPackageOnce(const ContextPtr& ctx) {
  const std::string installed = packageVersion();
  if (!packageInstalled() || installed == platform::kVersion || installed == "0.1.0" ||
      OwnMarker(sysPath(kPackageSyncMarker))) {
    return false;
  }
  auto manifest = selfupdate::FetchManifest(Context::WithTimeout(ctx, 5min));
  if (!manifest) {
    logx::Warnf("package sync: {}", manifest.error());
    return true;
  }
  // A reinstall happens only when the manifest offers exactly this agent's version and it is newer
  // than the installed package.
  if (manifest->Version != platform::kVersion || !selfupdate::IsNewer(manifest->Version, installed)) return false;
  std::unique_lock busy(updateMu_, std::try_to_lock);
  // When another update holds updateMu_, the sync gives up rather than waiting, and the loop
  // stops.
  if (!busy) return false;
  logx::Infof("package sync: package {} behind agent {}; reinstalling", installed, platform::kVersion);
  // The marker is written before the spawn, so a later run in this boot stops at the marker check
  // even if the spawn fails.
  if (auto marked = store::ReplaceFile(sysPath(kPackageSyncMarker), manifest->Version, 0644); !marked) {
    logx::Warnf("package sync: {}", marked.error());
  }
  if (auto started = spawnPackageUpdate(ctx, *manifest); !started) logx::Warnf("package sync: {}", started.error());
  return false;
}

void Manager::StartPackageSync(const ContextPtr& stop) {
  if (edition_ != platform::Edition::OpenWrt) return;
  // Only the OpenWrt edition runs the catch-up. The first run comes after 30 seconds; since only a
  // failed fetch continues, retries repeat every 10 minutes within maxAttempts.
  Schedule schedule{.first = 30s, .every = 10min, .maxAttempts = 6};
  loops_.Start(stop, schedule, [this](const ContextPtr& ctx) { return syncPackageOnce(ctx) ? Next::Continue : Next::Stop; });
}

}  // namespace quorlan::manager
