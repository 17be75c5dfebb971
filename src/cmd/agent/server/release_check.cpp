#include "cmd/agent/server/release_check.h"

#include "selfupdate/fetch.h"
#include "selfupdate/signature.h"

namespace quorlan::agent::server {

namespace {

// SHA256SUMS lists a dozen files; the install script is a few pages.
constexpr int64_t kSumsMax = 64 << 10;
constexpr int64_t kScriptMax = 1 << 20;

// The body of <base>/<name>; `optional` turns a 404 into an empty body.
Result<std::string> fetchSmall(const ContextPtr& ctx, const std::string& base, const std::string& name,
                               int64_t maxBytes, bool optional = false) {
  std::string body;
  auto got = selfupdate::detail::Get(ctx, base + "/" + name, maxBytes, [&](std::string_view chunk) -> Result<void> {
    body.append(chunk);
    return {};
  });
  if (!got) return Fail("{}: {}", name, got.error().what());
  // A missing optional file yields an empty body rather than an error, which VerifyInstaller later
  // reports as an unsigned release.
  if (optional && got->status == 404) return std::string();
  if (got->status != 200) return Fail("{}: HTTP {}", name, got->status);
  return body;
}

// A SHA-256 digest in hexadecimal, lowercase; "" when `text` is none.
std::string hexDigest(std::string_view text) {
  // A digest must be exactly 64 hex characters. Uppercase A-F is folded to lowercase, and any
  // other character rejects the whole digest.
  if (text.size() != 64) return "";
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return out;
}

}  // namespace

std::string SumFor(std::string_view sums, std::string_view name) {
  while (!sums.empty()) {
    const auto end = sums.find('\n');
    std::string_view line = sums.substr(0, end);
    // When no newline remains, the last line is consumed whole, so text without a trailing newline
    // still reaches its final entry.
    sums.remove_prefix(end == std::string_view::npos ? sums.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    // "<digest>  <name>" for text mode, "<digest> *<name>" for binary mode.
    std::string_view listed = line.substr(space + 1);
    // Only one separator character is dropped: for "abc  install.sh" the text after the first
    // space is " install.sh", which becomes "install.sh" and matches.
    if (!listed.empty() && (listed.front() == ' ' || listed.front() == '*')) listed.remove_prefix(1);
    if (listed == name) return hexDigest(line.substr(0, space));
  }
  return "";
}

Result<InstallerFiles> FetchInstallerFiles(const ContextPtr& ctx, const std::string& base) {
  if (!base.starts_with("https://")) return Fail("the release directory must be an https:// URL, not {}", base);
  InstallerFiles files;
  auto sums = fetchSmall(ctx, base, "SHA256SUMS", kSumsMax);
  if (!sums) return Fail(sums.error());
  auto signature = fetchSmall(ctx, base, "SHA256SUMS.sig", selfupdate::kSignatureMax, true);
  if (!signature) return Fail(signature.error());
  auto script = fetchSmall(ctx, base, "install.sh", kScriptMax);
  if (!script) return Fail(script.error());
  return InstallerFiles{std::move(*sums), std::move(*signature), std::move(*script)};
}

Result<void> VerifyInstaller(const InstallerFiles& files) {
  if (files.signature.empty()) return Fail("the release is not signed (SHA256SUMS.sig is missing)");
  if (auto signed_ = selfupdate::VerifyReleaseSignature(files.sums, files.signature); !signed_) {
    return Fail("SHA256SUMS is not signed with the release key ({})", signed_.error().what());
  }
  const std::string want = SumFor(files.sums, "install.sh");
  if (want.empty()) return Fail("SHA256SUMS has no line for install.sh");
  if (selfupdate::Sha256Hex(files.script) != want) {
    return Fail("install.sh does not match its checksum (the download is corrupt or was altered)");
  }
  return {};
}

}  // namespace quorlan::agent::server
