// Downloads from the release storage: the manifest, the proxy core, the
// OpenWrt package, the agent's own executable, the dashboard archive and
// single data files. The manifest is signed with the release key and lists
// the size and SHA-256 of every file it offers; nothing downloaded is run,
// unpacked or installed before it matches its listing, and only https is
// spoken. Every replacement is a side file renamed over the final name, so
// a failed download never leaves a half-written file under that name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quorlan::selfupdate {

struct OpenWrtPackages {
  std::string IPK;   // full URL of the full package; "" for the default path
  std::string Mini;  // full URL of the mini package; "" for the default path
};

// What the manifest says of one file: its size and SHA-256 as stored.
struct Artefact {
  int64_t Size = 0;
  std::string SHA256;  // 64 lowercase hexadecimal characters
};

// The release manifest (<base>/version.json, signed by version.json.sig).
struct Manifest {
  std::string Version;  // agent and package version
  std::string Mihomo;   // core version, as in the core's file name
  OpenWrtPackages OpenWrt;
  // Keyed by the file's path under the base in the default layout (the
  // package variants keep theirs when `OpenWrt` names other URLs).
  std::map<std::string, Artefact> Files;
};

// One row of the update report.
struct Info {
  std::string Current;
  std::string Latest;
  bool Available = false;  // this agent installs it here
  bool Newer = false;      // the release's is newer, installable here or not
};

// Byte limits of the downloads.
inline constexpr int64_t kManifestMax = 1 << 20;
inline constexpr int64_t kPackageMax = 32 << 20;
inline constexpr int64_t kDashboardMax = 40 << 20;
inline constexpr int64_t kFileMax = 64 << 20;
inline constexpr int64_t kCoreMax = 256 << 20;  // the core, decompressed
inline constexpr int kArchiveMaxEntries = 5000;

// The release base: `uci -q get quorlan.main.dl_base` when that prints
// something, else the built-in one; looked up again on every call, without
// trailing slashes.
std::string Base();

// File names of this build's processor in the release layout.
std::string CoreFileName(const std::string& version);
std::string AgentFileName();

// The manifest, refused unless version.json.sig beside it is a signature
// of its exact bytes by the release key in force.
Result<Manifest> FetchManifest(const ContextPtr& ctx);
// Parses a manifest body (other keys ignored, missing ones empty; a
// malformed `files` entry fails).
Result<Manifest> ParseManifest(std::string_view body);

// The gzip-compressed core, checked against the manifest in
// <destination>.gz, then decompressed into `destination` (mode 0755); both
// files are removed when anything fails.
Result<void> FetchCore(const ContextPtr& ctx, const std::string& version, const std::string& destination,
                       const Manifest& manifest);

// The package variant (mini or full) into `destination` (mode 0644).
Result<void> FetchPackage(const ContextPtr& ctx, const std::string& destination, bool mini, const Manifest& manifest);

// Replaces the running agent's executable with the release's, after the
// new one matched the manifest and answered `version`; returns the version
// it printed.
Result<std::string> Apply(const ContextPtr& ctx, const Manifest& manifest);
// The same for the executable at `exePath` (links resolved by the caller).
Result<std::string> ApplyTo(const ContextPtr& ctx, const std::string& exePath, const Manifest& manifest);

// Removes what a download killed half-way left: <corePath>.new and its
// compressed form, and the agent's own <exe>.new (only regular files of
// this user; links are left alone).
void RemovePartialDownloads(const std::string& corePath);

// The dashboard archive into `destination` (through <destination>.new),
// checked against `manifest`, or against a freshly fetched one.
Result<void> DownloadDashboardTGZ(const ContextPtr& ctx, const std::string& destination, const Manifest& manifest);
Result<void> DownloadDashboardTGZ(const ContextPtr& ctx, const std::string& destination);

// Installs the archive's content as `directory` (the old one is kept as
// <directory>.old until the new one is in place). The archive must be a
// regular file of this user with one link; the directory's parent is made
// when missing and must be one only this user may change (base/own_dir.h):
// everything happens through descriptors opened beneath it.
Result<void> ExtractDashboard(const std::string& archive, const std::string& directory);
// Removes the unpacking directories an interrupted ExtractDashboard left
// beside `directory`.
void RemoveDashboardLeftovers(const std::string& directory);
// `directory` is a directory only this user may change and holds an
// index.html of its own.
bool DashboardPresent(const std::string& directory);
// Removes the dashboard directory (beneath its parent's descriptor).
Result<void> RemoveDashboard(const std::string& directory);
// Test seam: called between the steps of ExtractDashboard ("unpacking",
// "unpacked", "swapping") with the name of the unpacking directory beside
// the dashboard; empty in production.
using DashboardStepHook = std::function<void(std::string_view step, const std::string& unpackName)>;
void SetDashboardStepHook(DashboardStepHook hook);

// <base>/<relativePath> into `destination` (mode 0644), checked against
// the manifest's entry for `relativePath`.
Result<void> FetchFile(const ContextPtr& ctx, const std::string& relativePath, const std::string& destination,
                       const Manifest& manifest);

// The archive is gzip and holds index.html at its top or one directory down.
Result<void> verifyDashboardTGZ(const std::string& path);

// Extracts a tar.gz stream read from `fd` (at most `maxBytes` of it) beneath
// the directory `dirFd`: regular files (0644) and directories (0755) only,
// no names outside it and no link followed, at most kArchiveMaxEntries
// entries and 128 MiB written; a stream that inflates far beyond what was
// read of it so far stops early.
Result<void> extractTgz(int fd, int dirFd, int64_t maxBytes);

}  // namespace quorlan::selfupdate
