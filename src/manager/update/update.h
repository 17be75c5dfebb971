// Records of the update jobs.
#pragma once

#include "selfupdate/selfupdate.h"

namespace quorlan::manager {

// The update check's reply: one row per updatable part.
struct UpdateInfo {
  selfupdate::Info Agent;
  selfupdate::Info Core;
  selfupdate::Info Package;
};

// What a full update did: the agent executable was replaced, and/or the
// package installer was started (which restarts the service itself).
struct FullUpdate {
  bool agentReplaced = false;
  bool installerStarted = false;
};

// The fixed system paths of the update jobs, below the manager's root.
inline constexpr const char* kPackageVersionFile = "/usr/share/quorlan/VERSION";
inline constexpr const char* kPackageInitScript = "/etc/init.d/quorlan";
inline constexpr const char* kPackageConfig = "/etc/config/quorlan";
inline constexpr const char* kTmp = "/tmp";  // holds each package update's private directory
inline constexpr const char* kInstallPending = "/tmp/.quorlan-run-install";
inline constexpr const char* kPackageSyncMarker = "/tmp/.quorlan-pkg-sync";
inline constexpr const char* kCoreRepairMarker = "/tmp/.quorlan-core-repair";
inline constexpr const char* kDashSyncMarker = "/tmp/.quorlan-dash-sync";
inline constexpr const char* kDashTgzFlash = "/usr/share/quorlan/dashboard.tgz";
// The daemon's runtime directory, RAM on routers (OpenWrt's /var/run lies in
// /tmp): made by the daemon, changed by root alone. It holds the dashboard,
// the archive when flash is short and their side directories.
inline constexpr const char* kRuntimeDir = "/var/run/quorlan";
inline constexpr const char* kDashDirDefault = "/var/run/quorlan/dashboard";
inline constexpr const char* kDashTgzRAM = "/var/run/quorlan/dashboard.tgz";
// Where earlier versions kept the archive in RAM, in the world-writable
// /tmp: still read, but only when it is root's own regular file.
inline constexpr const char* kDashTgzLegacy = "/tmp/quorlan/dashboard.tgz";

// The detached installer's script; `root` prefixes every system path ("" on
// a router) and `dir` is the update's private directory (InstallerDir), where
// the package and the configuration copy wait and which the script clears.
std::string InstallerScript(const std::string& root, const std::string& dir);

}  // namespace quorlan::manager
