// The records kept in the state directory.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/text.h"
#include "platform/platform.h"
#include "store/store.h"

namespace quorlan::store {

namespace {

// An already absent file counts as removed, so clearing twice succeeds; any other unlink error
// comes back as a "remove" path error.
Result<void> removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return {};
}

// Any stat failure, not only absence, reads as false; symlinks are followed.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The true flag sends the sealed record through writeFileAtomic, so a crash leaves the old or new
// creds. escapeHTML false keeps characters such as < and & as written.
Result<void> Store::SaveCreds(const std::string& email, const std::string& token, const std::string& base) const {
  Json doc = {{"email", email}, {"token", token}, {"base", base}};
  return writeSealed("creds.enc", JsonText(doc, {.escapeHTML = false}), true);
}

// A read or seal failure is passed on. Text that is not a JSON object, or a key of the wrong type
// (value() throws), fails as malformed. Absent keys read as empty strings.
Result<Creds> Store::LoadCreds() const {
  auto plain = readSealed("creds.enc");
  if (!plain) return Fail(plain.error());
  auto doc = ParseFirstJson(*plain);
  if (!doc || !doc->is_object()) return Fail("creds: malformed record");
  Creds creds;
  try {
    creds.email = doc->value("email", "");
    creds.token = doc->value("token", "");
    creds.base = doc->value("base", "");
  } catch (const Json::exception&) {
    return Fail("creds: malformed record");
  }
  return creds;
}

// Checks only that the file exists; one that cannot be opened still counts.
bool Store::HasCreds() const { return exists(Path("creds.enc")); }
Result<void> Store::ClearCreds() const { return removeIfPresent(Path("creds.enc")); }

// Written with the plain truncating write, so a crash can leave a partial blob; it then fails
// authentication and LoadSessionExpired reports nothing.
Result<void> Store::SaveSessionExpired(const std::string& email, int64_t at) const {
  Json doc = {{"email", email}, {"at", at}};
  return writeSealed("session_expired.enc", JsonText(doc, {.escapeHTML = false}), false);
}

// Every failure (missing, unopenable, malformed or wrong type) collapses to nullopt; an absent
// "at" reads as 0.
std::optional<SessionExpiredNote> Store::LoadSessionExpired() const {
  auto plain = readSealed("session_expired.enc");
  if (!plain) return std::nullopt;
  auto doc = ParseFirstJson(*plain);
  if (!doc || !doc->is_object()) return std::nullopt;
  try {
    return SessionExpiredNote{doc->value("email", ""), doc->value("at", int64_t{0})};
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

Result<void> Store::ClearSessionExpired() const { return removeIfPresent(Path("session_expired.enc")); }

// The bytes are sealed as given, without compression, and replaced atomically.
Result<void> Store::SaveSubscription(std::string_view bytes) const {
  return writeSealed("subscription.enc", bytes, true);
}

Result<std::string> Store::LoadSubscription() const { return readSealed("subscription.enc"); }
bool Store::HasSubscription() const { return exists(Path("subscription.enc")); }

// Plaintext size is the file size minus the 28-byte seal overhead (12 nonce plus 16 tag), so a
// 1028-byte file reports 1000. A file shorter than the overhead reports 0.
std::optional<SubscriptionFileStat> Store::SubscriptionStat() const {
  struct stat st{};
  if (::stat(Path("subscription.enc").c_str(), &st) != 0) return std::nullopt;
  int64_t size = st.st_size - static_cast<int64_t>(kSealOverhead);
  return SubscriptionFileStat{size < 0 ? 0 : size, st.st_mtime};
}

// A null times argument sets both access and modification time to now, advancing
// SubscriptionStat's modified time without rewriting the content.
Result<void> Store::TouchSubscription() const {
  const std::string path = Path("subscription.enc");
  if (::utimes(path.c_str(), nullptr) != 0) return Fail(PathError("chtimes", path, errno));
  return {};
}

// subinfo.json is plain JSON, not sealed, and readable by all (0644).
Result<void> Store::SaveSubInfo(const SubInfo& info) const {
  Json doc = {{"upload", info.upload},
              {"download", info.download},
              {"total", info.total},
              {"expire", info.expire},
              {"updated_at", info.updated_at}};
  return writeFileAtomic(dir_, "subinfo.json", JsonText(doc, {.escapeHTML = false}), 0644);
}

// Absent keys read as 0; any read, parse or type failure gives nullopt.
std::optional<SubInfo> Store::LoadSubInfo() const {
  auto text = ReadFile(Path("subinfo.json"));
  if (!text) return std::nullopt;
  auto doc = ParseFirstJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  try {
    SubInfo info;
    info.upload = doc->value("upload", int64_t{0});
    info.download = doc->value("download", int64_t{0});
    info.total = doc->value("total", int64_t{0});
    info.expire = doc->value("expire", int64_t{0});
    info.updated_at = doc->value("updated_at", int64_t{0});
    return info;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Whitespace is trimmed, and a secret under 16 characters, a blank file included, counts as
// absent.
std::optional<std::string> Store::LoadDashSecret() const {
  auto text = ReadFile(Path("dash.secret"));
  if (!text) return std::nullopt;
  std::string secret(TrimSpace(*text));
  if (secret.size() < 16) return std::nullopt;
  return secret;
}

// Mode 0600; the trailing newline is stripped again by LoadDashSecret's trim.
Result<void> Store::SaveDashSecret(const std::string& secret) const {
  return writeFileAtomic(dir_, "dash.secret", secret + "\n", 0600);
}

Result<void> Store::SaveSubAgentVersion(const std::string& version) const {
  return WriteFile(Path("sub_agent_version"), version + "\n", 0644);
}

std::optional<std::string> Store::LoadSubAgentVersion() const {
  auto text = ReadFile(Path("sub_agent_version"));
  if (!text) return std::nullopt;
  return std::string(TrimSpace(*text));
}

// A missing file, bad JSON or a wrong-typed key all yield the complete defaults.
Settings Store::LoadSettings() const {
  auto text = ReadFile(Path("settings.json"));
  if (!text) return DefaultSettings();
  auto parsed = ParseSettings(*text);
  return parsed ? *parsed : DefaultSettings();
}

Result<void> Store::SaveSettings(const Settings& settings) const {
  return writeFileAtomic(dir_, "settings.json", JsonText(SettingsToJson(settings), {.indent = 2, .escapeHTML = false}),
                         0600);
}

// Absent keys keep the defaults (disabled, port 0, empty hash); unparsable or non-object text
// gives the default record.
WebUI Store::LoadWebUI() const {
  WebUI ui;
  auto text = ReadFile(Path("webui.json"));
  if (!text) return ui;
  try {
    Json doc = Json::parse(*text);
    if (!doc.is_object()) return ui;
    WebUI parsed;
    parsed.Enabled = doc.value("enabled", false);
    parsed.Port = doc.value("port", 0);
    parsed.Hash = doc.value("hash", "");
    return parsed;
  } catch (const Json::exception&) {
    return ui;
  }
}

// port and hash are written only when set, matching the omitted-when-zero fields of WebUI.
Result<void> Store::SaveWebUI(bool enabled, int port, const std::string& hash) const {
  Json doc = {{"enabled", enabled}};
  if (port != 0) doc["port"] = port;
  if (!hash.empty()) doc["hash"] = hash;
  return writeFileAtomic(dir_, "webui.json", JsonText(doc, {.indent = 2, .escapeHTML = false}) + "\n", 0600);
}

std::string DesiredPath() { return platform::EnvOr("QUORLAN_DESIRED", kDefaultDesiredPath); }

// The parent directory is created first. slash > 0 skips names with no slash and those directly
// under the root, whose parent needs no creating.
Result<void> SaveDesired(bool desired) {
  const std::string path = DesiredPath();
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = MkdirAll(path.substr(0, slash), 0755); !made) return made;
  }
  return ReplaceFile(path, desired ? "1" : "0", 0644);
}

// Only the first byte is read. "1" means true; anything else, an empty file included, means false.
// An unreadable or foreign marker gives nullopt.
std::optional<bool> LoadDesired() {
  auto text = ReadOwnFileHead(DesiredPath(), 1);
  if (!text) return std::nullopt;
  return !text->empty() && (*text)[0] == '1';
}

}  // namespace quorlan::store
