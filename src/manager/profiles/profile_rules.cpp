// The rules of profile names, links, user agents and intervals, and the JSON
// views of the profile list.
#include <openssl/sha.h>

#include <algorithm>

#include "apiclient/profile.h"
#include "logx/log.h"
#include "manager/profiles/profiles.h"

namespace quorlan::manager {

namespace {

// Counted in code points, through runeCount.
constexpr size_t kErrorTextMax = 200;  // characters kept of a failed update's error

// Decodes one UTF-8 sequence at `i`; nullopt for an invalid one.
std::optional<char32_t> decodeRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point per length, indexed by len; E0 80 80 decodes to 0, below 0x800, so it is
  // refused.
  static constexpr char32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

// The code points of `s`, or nullopt when it is not valid UTF-8.
std::optional<std::vector<char32_t>> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto cp = decodeRune(s, i);
    if (!cp) return std::nullopt;
    out.push_back(*cp);
  }
  return out;
}

// C0 controls, DEL and C1 controls.
bool isControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The first `n` code points of valid UTF-8 `s`.
std::string_view prefixRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    if (!decodeRune(s, i)) break;
  }
  return s.substr(0, i);
}

// The lower-case partner of a letter in the alphabets names are written in:
// ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the full-width forms.
char32_t foldCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Pairs: even upper, odd lower, except in 0x139-0x148 and 0x179-0x17E, where they are shifted by one.
    const bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    return shifted ? (c % 2 == 1 ? c + 1 : c) : (c % 2 == 0 ? c + 1 : c);
  }
  // Greek capitals move up by 0x20, skipping 0x3A2.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  // Cyrillic 0x400-0x40F map to 0x450-0x45F.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

size_t runeCount(std::string_view s) {
  auto r = runes(s);
  // Invalid UTF-8 falls back to the byte count.
  return r ? r->size() : s.size();
}

}  // namespace

// Lower-case hex of the SHA-256 digest, always 64 characters.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// Returns the trimmed name after checking it is non-empty, valid UTF-8, within kProfileNameMax
// code points, free of controls and not the built-in name.
Result<std::string> validProfileName(std::string_view raw) {
  const std::string_view name = TrimSpace(raw);
  if (name.empty()) return Fail("配置名称不能为空");
  auto cps = runes(name);
  if (!cps) return Fail("配置名称含非法字符");
  if (cps->size() > static_cast<size_t>(kProfileNameMax)) return Fail("配置名称过长（最多 {} 个字符）", kProfileNameMax);
  if (std::any_of(cps->begin(), cps->end(), isControl)) return Fail("配置名称含非法字符");
  // The comparison folds case, so "quorlan" is refused as well.
  if (sameProfileName(name, "Quorlan")) return Fail("「{}」是内置配置的名称，请换一个", "Quorlan");
  return std::string(name);
}

bool sameProfileName(std::string_view a, std::string_view b) {
  auto ra = runes(a), rb = runes(b);
  // If either side is not valid UTF-8 the names must match byte for byte.
  if (!ra || !rb) return a == b;
  // Compared code point by code point after foldCase: full-width 0xFF21 matches 0xFF41 but not
  // ASCII 'a'.
  if (ra->size() != rb->size()) return false;
  for (size_t i = 0; i < ra->size(); ++i) {
    if (foldCase((*ra)[i]) != foldCase((*rb)[i])) return false;
  }
  return true;
}

Result<std::string> validProfileLink(std::string_view raw) {
  const std::string_view link = TrimSpace(raw);
  if (link.empty()) return Fail("请填写订阅链接");
  // Any byte up to 0x20 or equal to 0x7F inside the trimmed link is refused before the scheme and
  // host check; bytes from 0x80 pass.
  for (char c : link) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return Fail("订阅链接无效：不能包含空格或控制字符");
  }
  if (auto ok = apiclient::ValidProfileURL(link); !ok) return Fail(ok.error());
  return std::string(link);
}

Result<std::string> validProfileUA(std::string_view raw) {
  const std::string_view ua = TrimSpace(raw);
  // A byte length; printable ASCII is then required, so bytes equal characters. An empty UA
  // passes.
  if (ua.size() > kProfileUAMax) return Fail("User-Agent 过长（最多 {} 个字符）", kProfileUAMax);
  for (char c : ua) {
    // Bytes from 0x80 fail whether char is signed (below 0x20) or unsigned (above 0x7E).
    if (c < 0x20 || c > 0x7E) return Fail("User-Agent 只能包含可打印的 ASCII 字符");
  }
  return std::string(ua);
}

Result<void> validProfileInterval(int hours) {
  // Zero is allowed; profileUpdateDue treats it as no automatic update.
  if (hours < 0 || hours > kProfileIntervalMax) return Fail("自动更新间隔无效（0-{} 小时）", kProfileIntervalMax);
  return {};
}

std::string profileTooBig(int64_t limit) {
  // Whole MiB are shown as MB, anything else as KB rounded up: 1,572,864 bytes gives (1,572,864 +
  // 1023) / 1024 = 1536 KB.
  if (limit % (1 << 20) == 0) return fmt::format("配置超过 {} MB，已拒绝", limit >> 20);
  return fmt::format("配置超过 {} KB，已拒绝", (limit + 1023) / 1024);
}

std::string linkHost(std::string_view link) {
  size_t scheme = link.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = link.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    // An unclosed bracket returns everything after it.
    return std::string(close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Redacts, collapses each whitespace run to one space, then keeps at most 200 code points, adding
// "…" when cut.
std::string profileErrorText(std::string_view text) {
  const std::string redacted = logx::Redact(text);
  std::string collapsed;
  for (const auto& word : Fields(redacted)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += word;
  }
  if (runeCount(collapsed) <= kErrorTextMax) return collapsed;
  return std::string(prefixRunes(collapsed, kErrorTextMax)) + "…";
}

bool profileUpdateDue(const store::Profile& p, int64_t now) {
  // Only url profiles with a positive interval update automatically.
  if (p.kind != "url" || p.interval_hours <= 0) return false;
  const int64_t interval = int64_t{p.interval_hours} * 3600;
  if (now - p.updated_at < interval) return false;
  // After a failed attempt a retry waits min(interval, 1 h) since that attempt. Example: a 6 h
  // interval, last success 7 h ago, failure 20 minutes ago: not due until an hour after the
  // failure.
  return p.updated_at >= p.last_attempt || now - p.last_attempt >= std::min<int64_t>(interval, 3600);
}

Json ToJson(const ProfileView& view) {
  Json doc = store::ToJson(view.profile);
  // The stored profile's JSON extended with the manager's view fields.
  doc["locked"] = view.locked;
  doc["active"] = view.active;
  doc["has_content"] = view.has_content;
  doc["override"] = view.override_state;
  return doc;
}

Json ToJson(const ProfileList& list) {
  Json profiles = Json::array();
  for (const auto& v : list.profiles) profiles.push_back(ToJson(v));
  // Profiles keep the list's order.
  Json doc = Json::object();
  doc["active"] = list.active;
  doc["profiles"] = std::move(profiles);
  doc["max_profiles"] = list.max_profiles;
  doc["max_bytes"] = list.max_bytes;
  doc["default_ua"] = list.default_ua;
  return doc;
}

}  // namespace quorlan::manager
