// The dashboard's archive: downloaded once (to flash, or to RAM when flash is
// short or the installation is mini) and extracted into the dashboard
// directory only when the dashboard is first asked for.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "logx/log.h"
#include "manager/manager.h"
#include "manager/update/markers.h"
#include "store/store.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kFlashReserve = 9ull << 20;  // below this much free flash the archive stays in RAM

bool isFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool nonEmptyFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::optional<uint64_t> statvfsFree(const std::string& dir) {
  struct statvfs vfs{};
  if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

}  // namespace

std::string Manager::dashArchive() const {
  if (nonEmptyFile(dashTgz_)) return dashTgz_;
  if (isFile(sysPath(kDashTgzRAM))) return sysPath(kDashTgzRAM);
  return "";
}

std::string Manager::dashDownloadTarget() const {
  if (isMiniInstall()) return sysPath(kDashTgzRAM);
  const std::string dir = std::filesystem::path(dashTgz_).parent_path().string();
  auto free = freeSpace_ ? freeSpace_(dir) : statvfsFree(dir);
  if (free && *free < kFlashReserve) {
    logx::Warnf("dashboard: overlay has only {} MB free; caching the archive in RAM instead", *free / (1 << 20));
    return sysPath(kDashTgzRAM);
  }
  return dashTgz_;
}

bool Manager::DashboardInstalled() const {
  return (!UIDir().empty() && isFile(UIDir() + "/index.html")) || !dashArchive().empty();
}

Result<void> Manager::extractDashboardLocked(const std::string& given) {
  if (isFile(UIDir() + "/index.html")) return {};
  const std::string archive = given.empty() ? dashArchive() : given;
  if (archive.empty()) return Fail("dashboard archive not downloaded yet");
  struct stat before{};
  const bool known = ::stat(archive.c_str(), &before) == 0;
  if (auto extracted = selfupdate::ExtractDashboard(archive, UIDir()); !extracted) return extracted;
  // The RAM copy has done its work once extracted: free the memory, unless
  // a new download replaced it meanwhile.
  struct stat after{};
  if (known && archive == sysPath(kDashTgzRAM) && ::stat(archive.c_str(), &after) == 0 &&
      after.st_dev == before.st_dev && after.st_ino == before.st_ino) {
    ::unlink(archive.c_str());
  }
  return {};
}

Result<void> Manager::EnsureDashboardExtracted() {
  if (UIDir().empty()) return Fail("no dashboard directory configured");
  if (isFile(UIDir() + "/index.html")) return {};
  std::lock_guard lock(dashMu_);
  return extractDashboardLocked("");
}

Result<void> Manager::InstallDashboard(const ContextPtr& ctx) {
  if (UIDir().empty()) return Fail("no dashboard directory configured");
  std::unique_lock busy(updateMu_, std::try_to_lock);
  if (!busy) return Fail("update already in progress");
  const std::string target = dashDownloadTarget();
  if (auto downloaded = selfupdate::DownloadDashboardTGZ(ctx, target); !downloaded) return downloaded;
  std::lock_guard lock(dashMu_);
  std::error_code ec;
  std::filesystem::remove_all(UIDir(), ec);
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
    auto downloaded = selfupdate::DownloadDashboardTGZ(Context::WithTimeout(ctx, 5min), dashDownloadTarget());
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
