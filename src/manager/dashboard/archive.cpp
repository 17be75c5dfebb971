// The dashboard's archive: downloaded once (to flash, or to RAM when flash is
// short or the installation is mini) and extracted into the dashboard
// directory only when the dashboard is first asked for. The RAM copy and
// the dashboard live in the daemon's own runtime directory, never in /tmp.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "base/own_dir.h"
#include "logx/log.h"
#include "manager/manager.h"
#include "manager/update/markers.h"
#include "store/store.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kFlashReserve = 9ull << 20;  // below this much free flash the archive stays in RAM

// An archive counts only as this user's own regular file with one link:
// nobody else can offer one, not even through a link or a hard link.
bool ownArchive(const std::string& path, bool nonEmpty = false) {
  auto fd = OpenOwnFile(path);
  struct stat st{};
  return fd && ::fstat(fd->get(), &st) == 0 && (!nonEmpty || st.st_size > 0);
}

std::string dirOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// The RAM copy's directory is the runtime directory: made when missing and
// checked before each use.
Result<void> readyForDownload(const std::string& target, const std::string& ramArchive) {
  if (target != ramArchive) return {};
  auto dir = OpenOwnDir(dirOf(ramArchive), true);
  if (!dir) return Fail(dir.error());
  return {};
}

std::optional<uint64_t> statvfsFree(const std::string& dir) {
  struct statvfs vfs{};
  if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

}  // namespace

std::string Manager::dashArchive() const {
  if (ownArchive(dashTgz_, true)) return dashTgz_;
  const std::string ram = sysPath(kDashTgzRAM);
  if (OpenOwnDir(dirOf(ram)) && ownArchive(ram)) return ram;
  if (ownArchive(sysPath(kDashTgzLegacy))) return sysPath(kDashTgzLegacy);
  return "";
}

std::string Manager::dashDownloadTarget() const {
  if (isMiniInstall()) return sysPath(kDashTgzRAM);
  const std::string dir = dirOf(dashTgz_);
  auto free = freeSpace_ ? freeSpace_(dir) : statvfsFree(dir);
  if (free && *free < kFlashReserve) {
    logx::Warnf("dashboard: overlay has only {} MB free; caching the archive in RAM instead", *free / (1 << 20));
    return sysPath(kDashTgzRAM);
  }
  return dashTgz_;
}

bool Manager::DashboardInstalled() const {
  return selfupdate::DashboardPresent(UIDir()) || !dashArchive().empty();
}

Result<void> Manager::extractDashboardLocked(const std::string& given) {
  if (selfupdate::DashboardPresent(UIDir())) return {};
  const std::string archive = given.empty() ? dashArchive() : given;
  if (archive.empty()) return Fail("dashboard archive not downloaded yet");
  struct stat before{};
  const bool known = ::lstat(archive.c_str(), &before) == 0;
  // Every /ui/ request that finds no dashboard asks again: an archive that
  // failed once fails the same way until another takes its place.
  if (known && dashFailed_ && dashFailed_->stamp == store::StampOf(before)) return Fail(dashFailed_->error);
  if (auto extracted = selfupdate::ExtractDashboard(archive, UIDir()); !extracted) {
    if (known) {
      dashFailed_ = DashFailure{store::StampOf(before), extracted.error()};
      logx::Warnf("dashboard: {}: {} (not tried again until another archive arrives)", archive, extracted.error());
    }
    return extracted;
  }
  dashFailed_.reset();
  // A RAM copy has done its work once extracted: free the memory, unless a
  // new download replaced it meanwhile.
  struct stat after{};
  const bool inRAM = archive == sysPath(kDashTgzRAM) || archive == sysPath(kDashTgzLegacy);
  if (known && inRAM && ::lstat(archive.c_str(), &after) == 0 && after.st_dev == before.st_dev &&
      after.st_ino == before.st_ino) {
    ::unlink(archive.c_str());
  }
  return {};
}

Result<void> Manager::EnsureDashboardExtracted() {
  if (UIDir().empty()) return Fail("no dashboard directory configured");
  if (selfupdate::DashboardPresent(UIDir())) return {};
  std::lock_guard lock(dashMu_);
  return extractDashboardLocked("");
}

Result<void> Manager::InstallDashboard(const ContextPtr& ctx) {
  if (UIDir().empty()) return Fail("no dashboard directory configured");
  std::unique_lock busy(updateMu_, std::try_to_lock);
  if (!busy) return Fail("update already in progress");
  const std::string target = dashDownloadTarget();
  if (auto ready = readyForDownload(target, sysPath(kDashTgzRAM)); !ready) return ready;
  if (auto downloaded = selfupdate::DownloadDashboardTGZ(ctx, target); !downloaded) return downloaded;
  std::lock_guard lock(dashMu_);
  if (auto removed = selfupdate::RemoveDashboard(UIDir()); !removed) {
    logx::Warnf("dashboard: remove {}: {}", UIDir(), removed.error());
  }
  if (target == sysPath(kDashTgzRAM)) ::unlink(dashTgz_.c_str());
  return extractDashboardLocked(target);
}

void Manager::StartDashboardSync(const ContextPtr& stop) {
  if (edition_ == platform::Edition::Server || UIDir().empty() || isMiniInstall()) return;
  Schedule schedule{.first = 40s, .every = 10min, .maxAttempts = 6};
  loops_.Start(stop, schedule, [this](const ContextPtr& ctx) {
    if (DashboardInstalled() || OwnMarker(sysPath(kDashSyncMarker))) return Next::Stop;
    std::unique_lock busy(updateMu_, std::try_to_lock);
    if (!busy) return Next::Continue;
    const std::string target = dashDownloadTarget();
    auto downloaded = readyForDownload(target, sysPath(kDashTgzRAM));
    if (downloaded) downloaded = selfupdate::DownloadDashboardTGZ(Context::WithTimeout(ctx, 5min), target);
    busy.unlock();
    if (!downloaded) {
      logx::Warnf("dashboard sync: {}", downloaded.error());
      return Next::Continue;
    }
    if (auto marked = store::ReplaceFile(sysPath(kDashSyncMarker), "1", 0644); !marked) {
      logx::Warnf("dashboard sync: {}", marked.error());
    }
    return Next::Stop;
  });
}

}  // namespace quorlan::manager
