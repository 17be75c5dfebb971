// The private directory of one package update below /tmp, and the removal of
// those that earlier updates left behind.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorlan::manager {

// The names inside the directory.
inline constexpr const char* kInstallerDirPrefix = "quorlan-update.";
inline constexpr const char* kPackageFile = "quorlan-pkg.ipk";
inline constexpr const char* kInstallerScript = "quorlan-update.sh";
inline constexpr const char* kInstallerLog = "quorlan-update.log";
inline constexpr const char* kConfigKeep = "config.keep";

// <tmp>/quorlan-update.XXXXXX, made by mkdtemp: a fresh name, mode 0700, ours.
// Every local user may write /tmp but nobody else can enter this directory,
// so the package, the installer script, the configuration copy and the log
// inside it cannot be planted, swapped or read by them. The directory is
// removed on destruction unless the detached installer took it over.
class InstallerDir {
 public:
  // Makes the directory and its log, created exclusively and locked: the
  // lock lives as long as a process holds the log open, which tells the
  // stale-directory removal that an installer still works here.
  static Result<InstallerDir> Create(const std::string& tmp);
  InstallerDir(InstallerDir&& other) noexcept;
  InstallerDir& operator=(InstallerDir&&) = delete;
  ~InstallerDir();

  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // The open log (close-on-exec), for the installer's stdout and stderr.
  int LogFd() const { return logFd_; }
  // The installer owns the directory from now on.
  void HandOver() { handedOver_ = true; }

 private:
  InstallerDir(std::string path, int logFd) : path_(std::move(path)), logFd_(logFd) {}
  std::string path_;
  int logFd_ = -1;
  bool handedOver_ = false;
};

// Removes the directories of earlier updates below `tmp` whose installer no
// longer runs (nobody holds the log's lock). Only our own 0700 directories
// are considered; anything else under such a name is left alone. With
// `keepFinishedLog`, a directory that holds nothing but a non-empty log (a
// finished installer's output, kept for reading until the next update) stays.
void RemoveStaleInstallerDirs(const std::string& tmp, bool keepFinishedLog);

}  // namespace quorlan::manager
