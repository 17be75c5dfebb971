// The private directory of one package update.

#include "manager/update/installer_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "logx/log.h"

namespace quorlan::manager {

namespace {

void removeTree(const std::string& path) {
  // remove_all removes symbolic links themselves, never what they point at.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) logx::Warnf("package update: remove {}: {}", path, ec.message());
}

// Our own directory as mkdtemp made it, seen without following a link.
bool ownPrivateDir(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

// True while a process holds the log of an installer open (and so its lock).
bool installerRunning(const std::string& dir) {
  const std::string log = dir + "/" + kInstallerLog;
  int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also drops the lock if it was taken
  return busy;
}

// Nothing left but the output of an installer that ended.
bool onlyFinishedLog(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  bool log = false;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != kInstallerLog) return false;
    struct stat st{};
    log = ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  }
  return !ec && log;
}

}  // namespace

Result<InstallerDir> InstallerDir::Create(const std::string& tmp) {
  std::string pattern = tmp + "/" + kInstallerDirPrefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(PathError("mkdtemp", pattern, errno));
  const std::string log = pattern + "/" + kInstallerLog;
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    const char* op = fd < 0 ? "open" : "lock";
    if (fd >= 0) ::close(fd);
    removeTree(pattern);
    return Fail(PathError(op, log, err));
  }
  return InstallerDir(pattern, fd);
}

InstallerDir::InstallerDir(InstallerDir&& other) noexcept
    : path_(std::move(other.path_)), logFd_(other.logFd_), handedOver_(other.handedOver_) {
  other.logFd_ = -1;
  other.handedOver_ = true;
}

InstallerDir::~InstallerDir() {
  if (logFd_ >= 0) ::close(logFd_);
  if (!handedOver_) removeTree(path_);
}

void RemoveStaleInstallerDirs(const std::string& tmp, bool keepFinishedLog) {
  std::vector<std::string> stale;
  std::error_code ec;
  std::filesystem::directory_iterator it(tmp, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kInstallerDirPrefix)) continue;
    const std::string dir = it->path().string();
    if (!ownPrivateDir(dir) || installerRunning(dir)) continue;
    if (keepFinishedLog && onlyFinishedLog(dir)) continue;
    stale.push_back(dir);
  }
  for (const auto& dir : stale) {
    logx::Infof("package update: removing {} of an earlier update", dir);
    removeTree(dir);
  }
}

}  // namespace quorlan::manager
