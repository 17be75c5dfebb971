// The state directory: a handle that knows the directory and its sealing key,
// sealed records (AES-256-GCM), atomic whole-file writes and small records.
//
// The handle holds no lock; the manager serialises writers of each file.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/profiles.h"
#include "store/overrides.h"
#include "store/settings.h"
#include "store/subinfo.h"

namespace quorlan::store {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSealOverhead = kNonceSize + kTagSize;
inline constexpr const char* kDefaultDir = "/etc/quorlan";
inline constexpr const char* kDefaultDesiredPath = "/tmp/.quorlan-desired";

struct Creds {
  std::string email;
  std::string token;
  std::string base;
};

struct SessionExpiredNote {
  std::string email;
  int64_t at = 0;
};

struct SubscriptionFileStat {
  int64_t size = 0;       // plaintext length
  std::time_t modified = 0;
};

class Store {
 public:
  // Opens (creating when missing) the state directory and its key. An empty
  // `dir` means QUORLAN_DIR, else /etc/quorlan.
  static Result<Store> New(std::string dir);

  const std::string& Dir() const { return dir_; }
  // <dir>/run, created on demand (creation errors ignored).
  std::string RunDir() const;
  std::string Path(std::string_view name) const;

  // Sealed blob: nonce, then ciphertext with its tag appended.
  Result<std::string> Seal(std::string_view plain) const;
  Result<std::string> Open(std::string_view blob) const;

  Result<void> SaveCreds(const std::string& email, const std::string& token, const std::string& base) const;
  Result<Creds> LoadCreds() const;
  bool HasCreds() const;
  Result<void> ClearCreds() const;

  Result<void> SaveSessionExpired(const std::string& email, int64_t at) const;
  std::optional<SessionExpiredNote> LoadSessionExpired() const;
  Result<void> ClearSessionExpired() const;

  Result<void> SaveSubscription(std::string_view bytes) const;
  Result<std::string> LoadSubscription() const;
  bool HasSubscription() const;
  std::optional<SubscriptionFileStat> SubscriptionStat() const;
  Result<void> TouchSubscription() const;
  Result<void> SaveSubInfo(const SubInfo& info) const;
  std::optional<SubInfo> LoadSubInfo() const;

  std::optional<std::string> LoadDashSecret() const;
  Result<void> SaveDashSecret(const std::string& secret) const;

  Result<void> SaveSubAgentVersion(const std::string& version) const;
  std::optional<std::string> LoadSubAgentVersion() const;

  // Settings (settings.json) and the server web UI record (webui.json).
  Settings LoadSettings() const;
  Result<void> SaveSettings(const Settings& settings) const;
  WebUI LoadWebUI() const;
  Result<void> SaveWebUI(bool enabled, int port, const std::string& hash) const;

  // Imported profiles (profiles.cpp). The index is loaded once, at the
  // manager's construction; every later write replaces it whole.
  LoadedProfileIndex LoadProfileIndexChecked() const;
  Result<void> SaveProfileIndex(const ProfileIndex& index) const;
  // Renames a damaged index.enc to index.enc.corrupt, unless one was set
  // aside already (that one is never replaced).
  Result<void> SetAsideProfileIndex() const;
  // Two steps, so that the caller can hold the sealed size against the free
  // space before anything is written.
  Result<std::string> SealProfileData(std::string_view content) const;
  Result<void> WriteProfileData(std::string_view id, std::string_view sealed) const;
  // A missing file fails with an error marked ErrNotExist.
  Result<std::string> LoadProfileData(std::string_view id, size_t limit) const;
  bool HasProfileData(std::string_view id) const;
  Result<void> DeleteProfileData(std::string_view id) const;
  RemovedProfileData RemoveUnlistedProfileData(const std::vector<std::string>& listed) const;
  std::string ProfilesDir() const { return Path(kProfilesDir); }

  // Removes temporaries left by an interrupted atomic write.
  void CleanStaleTemp() const;

  // Overrides: overrides/<id>.enc, the sealed gzip of the override record.
  // A missing file fails with ErrOverrideNotStored; a damaged one with an
  // error that unwraps to ErrOverrideUnreadable.
  Result<std::string> SealOverride(bool enabled, std::string_view yaml, int64_t updatedAt) const;
  Result<void> WriteOverride(std::string_view id, std::string_view sealed) const;
  Result<void> SaveOverride(std::string_view id, bool enabled, std::string_view yaml, int64_t updatedAt) const;
  Result<StoredOverride> LoadOverride(std::string_view id) const;
  Result<void> DeleteOverride(std::string_view id) const;
  Result<std::vector<std::string>> OverrideIDs() const;
  int64_t OverrideFileSize(std::string_view id) const;

  // The service plan's custom lists (custom_*.json, fake_ip_filter.json).
  // A missing or unparsable file reads as an empty list.
  std::vector<mihomo::CustomRule> LoadCustomRules() const;
  std::vector<mihomo::CustomGroup> LoadCustomGroups() const;
  std::vector<mihomo::CustomProvider> LoadCustomProviders() const;
  std::vector<std::string> LoadFakeIPFilter() const;
  Result<void> SaveCustomRules(const std::vector<mihomo::CustomRule>& rules) const;
  Result<void> SaveCustomGroups(const std::vector<mihomo::CustomGroup>& groups) const;
  Result<void> SaveCustomProviders(const std::vector<mihomo::CustomProvider>& providers) const;
  Result<void> SaveFakeIPFilter(const std::vector<std::string>& domains) const;

 private:
  Store(std::string dir, std::array<uint8_t, kKeySize> key) : dir_(std::move(dir)), key_(key) {}
  Result<void> writeSealed(std::string_view name, std::string_view plain, bool atomic) const;
  Result<std::string> readSealed(std::string_view name) const;

  std::string dir_;
  std::array<uint8_t, kKeySize> key_;
};

// Writes <dir>/<name> through <name>.tmp: write, flush, rename, then flush
// the directory. A crash leaves the old or the new file, never a part.
Result<void> writeFileAtomic(const std::string& dir, const std::string& name, std::string_view bytes, unsigned mode);

// Reads a whole file. Errors read "open <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);
// Plain (non-atomic) write with truncation.
Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned mode);
// Replaces `path` through a temporary file beside it, created exclusively
// and never through a link, then renamed over it: a symlink or hard link
// another user planted at `path` is replaced, never written through. For
// files in shared directories such as /tmp.
Result<void> ReplaceFile(const std::string& path, std::string_view bytes, unsigned mode);
// At most `limit` bytes from the start of `path`, which must be a regular
// file of this process's user reached without following a symlink.
Result<std::string> ReadOwnFileHead(const std::string& path, size_t limit);
// Creates a directory and its parents.
Result<void> MkdirAll(const std::string& path, unsigned mode);

// The desired-state marker ("1" connected, "0" disconnected), at
// QUORLAN_DESIRED or /tmp/.quorlan-desired. /tmp is shared with every user:
// the marker is replaced, never written through, and one that is not this
// user's own regular file is not read.
std::string DesiredPath();
Result<void> SaveDesired(bool desired);
// nullopt when the marker cannot be read.
std::optional<bool> LoadDesired();

}  // namespace quorlan::store
