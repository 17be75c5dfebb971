// Texts of profile downloads: the short reason of a failed reply, size
// labels, the offered file name and the local-host test of redirects.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "apiclient/profile.h"
#include "base/text.h"

namespace quorlan::apiclient {

namespace {

// Bytes of a failed reply that shortReason looks at; a character split at this boundary is dropped
// by runes.
constexpr size_t kReasonBytes = 240;
// Counted in characters, not bytes, before the reason is cut and given a trailing ellipsis.
constexpr size_t kReasonChars = 120;
constexpr size_t kFilenameChars = 64;
constexpr int64_t kMiB = 1 << 20;

// Lowers ASCII byte by byte; it is used only for comparisons against ASCII keys and suffixes.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // The lead byte sets the length: 0xC2–0xDF gives two, 0xE0–0xEF three and 0xF0–0xF4 four. Bytes
  // 0x80–0xC1 (continuation bytes and overlong two-byte leads) and 0xF5 and up never start a
  // character.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? (c <= 0xEF ? 3 : 0) : c >= 0xC2 ? 2 : 0;
  // A sequence running past the end is invalid, so a character cut off by truncation counts as bad
  // bytes.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F))) return 0;  // overlong, surrogate
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) > 0x8F))) return 0;  // overlong, too big
  return n;
}

// The characters of `s` (valid UTF-8 sequences), invalid bytes dropped.
std::vector<std::string_view> runes(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    // A bad byte is skipped alone; the continuation bytes of a broken sequence then fail one by
    // one, since none of them can start a character.
    if (n == 0) {
      i++;
      continue;
    }
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Relies on r being one valid sequence from runes; for example, C3 A9 gives (3 << 6) | 0x29 =
// 0xE9.
uint32_t codePoint(std::string_view r) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(r[k])); };
  switch (r.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Joins the first count parts; SIZE_MAX takes them all, so join(runes(s), SIZE_MAX) is s with its
// invalid bytes removed.
std::string join(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); i++) out.append(parts[i]);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding in which "+" stays "+"; none for a broken escape.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two hex digits must follow: for "a%4" (size 3, i 1), i + 2 is 3, so the input is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool isTokenChar(char c) {
  return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// A media type's parameters in the standard form ("type/subtype; key=value;
// key="quoted"", with RFC 2231's "key*=charset'lang'encoded"); none when the
// value does not have that form.
std::optional<std::map<std::string, std::string>> mediaParams(std::string_view v) {
  // The part before the first ';' must be one token, optionally followed by '/' and a second token
  // that ends it, so both "attachment" and "text/plain" pass.
  std::string_view type = TrimSpace(v.substr(0, v.find(';')));
  size_t i = 0;
  auto token = [](std::string_view s, size_t& at) {
    size_t start = at;
    while (at < s.size() && isTokenChar(s[at])) at++;
    return s.substr(start, at - start);
  };
  if (token(type, i).empty()) return std::nullopt;
  if (i < type.size()) {
    if (type[i] != '/') return std::nullopt;
    ++i;
    if (token(type, i).empty() || i != type.size()) return std::nullopt;
  }

  std::map<std::string, std::string> params;
  std::map<std::string, std::string> extended;
  std::string_view rest = v.substr(std::min(v.size(), v.find(';')));
  while (!rest.empty()) {
    rest = TrimSpace(rest);
    // A single trailing ';' is tolerated, as in "attachment; filename=a;".
    if (rest.empty() || rest == ";") break;
    if (rest.front() != ';') return std::nullopt;
    rest = TrimSpace(rest.substr(1));
    size_t at = 0;
    std::string key = lower(token(rest, at));
    if (key.empty()) return std::nullopt;
    rest = TrimSpace(rest.substr(at));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = TrimSpace(rest.substr(1));
    std::string value;
    // A quoted value may hold spaces and separators, and a backslash takes the next character
    // literally. A line break inside the quotes, or a missing closing quote, refuses the whole
    // header.
    if (!rest.empty() && rest.front() == '"') {
      size_t k = 1;
      bool closed = false;
      for (; k < rest.size(); k++) {
        char c = rest[k];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\r' || c == '\n') return std::nullopt;
        if (c == '\\' && k + 1 < rest.size()) c = rest[++k];
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
      rest = rest.substr(k + 1);
    } else {
      at = 0;
      value = std::string(token(rest, at));
      if (value.empty()) return std::nullopt;
      rest = rest.substr(at);
    }
    // Extended ("key*") values are kept apart to be decoded afterwards. A key repeated with the
    // same value is accepted; repeated with a different value, it makes the header unreadable.
    auto& into = key.ends_with('*') ? extended : params;
    if (auto it = into.find(key); it != into.end() && it->second != value) return std::nullopt;
    into[key] = value;
  }
  // Decoded extended values overwrite the plain ones, so filename* wins over filename. An unknown
  // charset, a missing quote pair or a broken escape leaves the plain value in place.
  for (const auto& [key, value] : extended) {
    // charset'language'percent-encoded, in UTF-8 or ASCII only
    auto first = value.find('\'');
    auto second = first == std::string::npos ? first : value.find('\'', first + 1);
    if (second == std::string::npos) continue;
    std::string charset = lower(value.substr(0, first));
    if (charset != "utf-8" && charset != "us-ascii") continue;
    if (auto decoded = percentDecode(std::string_view(value).substr(second + 1))) {
      params[key.substr(0, key.size() - 1)] = *decoded;
    }
  }
  return params;
}

// The lenient reading of servers that do not follow the standard form.
std::string scanFilename(std::string_view value) {
  std::optional<std::string> extended;
  std::string plain;
  size_t start = 0;
  // Pieces are split at every ';', and pieces without '=' (such as "attachment") are skipped.
  // Example: "attachment; filename=my profile.yaml" fails mediaParams, because the space ends the
  // token, but gives "my profile.yaml" here.
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece = value.substr(start, end - start);
    start = end + 1;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(TrimSpace(piece.substr(0, eq)));
    std::string_view val = TrimSpace(piece.substr(eq + 1));
    while (val.starts_with('"')) val.remove_prefix(1);
    while (val.ends_with('"')) val.remove_suffix(1);
    // The first filename* with a non-empty result is kept, its charset unchecked, decoded when its
    // escapes are whole and taken raw otherwise; a plain filename keeps its last occurrence.
    if (key == "filename*" && !extended) {
      std::string_view encoded = val;
      size_t a = val.find('\'');
      size_t b = a == std::string_view::npos ? a : val.find('\'', a + 1);
      if (b != std::string_view::npos) encoded = val.substr(b + 1);
      std::string decoded = percentDecode(encoded).value_or(std::string(encoded));
      if (!decoded.empty()) extended = std::move(decoded);
    } else if (key == "filename") {
      plain = std::string(val);
    }
  }
  return extended.value_or(plain);
}

// suffix must be given in lower case, since only s is lowered.
bool endsWithIgnoringCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

}  // namespace

std::string shortReason(std::string_view snippet) {
  std::string text = join(runes(snippet.substr(0, std::min(snippet.size(), kReasonBytes))), SIZE_MAX);
  std::string_view trimmed = TrimSpace(text);
  // Blank text, or text starting with '<' (a web page), gives no reason.
  if (trimmed.empty() || trimmed.starts_with('<')) return "";
  std::string collapsed;
  // Words from Fields are joined by single spaces, so a multi-line body becomes one line.
  for (const auto& word : Fields(trimmed)) {
    if (!collapsed.empty()) collapsed.push_back(' ');
    collapsed += word;
  }
  auto chars = runes(collapsed);
  // Example: 130 characters give the first 120 followed by "…"; the cut is by characters, so a
  // multi-byte character is never split.
  if (chars.size() > kReasonChars) return join(chars, kReasonChars) + "…";
  return collapsed;
}

std::string sizeLabel(int64_t bytes) {
  // Example: 1.5 MiB (1572864 bytes) is not whole, giving (1572864 + 1023) / 1024 = 1536 KB; 1500
  // bytes give 2 KB; 8 MiB gives "8 MB".
  if (bytes < kMiB || bytes % kMiB != 0) return fmt::format("{} KB", (bytes + 1023) / 1024);
  return fmt::format("{} MB", bytes / kMiB);
}

std::string cleanFilename(std::string_view name) {
  std::string kept;
  for (auto r : runes(name)) {
    uint32_t cp = codePoint(r);
    // Drops C0 controls, DEL and the C1 range by code point; runes has already removed the invalid
    // bytes.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    kept.append(r);
  }
  std::string_view trimmed = TrimSpace(kept);
  // Only one ending is removed, case-insensitively: " Work.YAML " becomes "Work" and "a.yml.yaml"
  // becomes "a.yml".
  if (endsWithIgnoringCase(trimmed, ".yaml")) {
    trimmed.remove_suffix(5);
  } else if (endsWithIgnoringCase(trimmed, ".yml")) {
    trimmed.remove_suffix(4);
  }
  trimmed = TrimSpace(trimmed);
  auto chars = runes(trimmed);
  // Cut at 64 characters, then trimmed again because the cut can end on a space.
  std::string cut = join(chars, kFilenameChars);
  return std::string(TrimSpace(cut));
}

std::string dispositionFilename(std::string_view value) {
  if (TrimSpace(value).empty()) return "";
  std::string name;
  if (auto params = mediaParams(value)) {
    if (auto it = params->find("filename"); it != params->end()) name = it->second;
  }
  // The lenient scan runs when the standard parse fails or finds no non-empty filename.
  if (name.empty()) name = scanFilename(value);
  return cleanFilename(name);
}

bool isLocalHost(std::string_view host) {
  std::string h = lower(host);
  // One trailing dot is dropped, so "localhost." and "127.0.0.1." match as well.
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  // Brackets around a URL-style IPv6 host are removed before parsing.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);

  in6_addr v6{};
  in_addr v4{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    const uint8_t* b = v6.s6_addr;
    // An IPv4-mapped address (::ffff:a.b.c.d) is judged by the IPv4 rules below.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, b + 12, 4);
    } else {
      bool loopback = IN6_IS_ADDR_LOOPBACK(&v6);
      bool unspecified = IN6_IS_ADDR_UNSPECIFIED(&v6);
      // Link-local is fe80::/10; the multicast test accepts any flags with scope nibble 2.
      bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
      bool linkLocalMulticast = b[0] == 0xff && (b[1] & 0x0f) == 0x02;
      return loopback || unspecified || linkLocal || linkLocalMulticast;
    }
  } else if (::inet_aton(h.c_str(), &v4) == 0) {
    // inet_aton also reads the short forms ("127.1", "2130706433") that the
    // system resolver would dial as these same addresses.
    return false;
  }
  // Example: "127.1" parses as 0x7F000001, whose top byte, 127, makes it loopback.
  uint32_t a = ntohl(v4.s_addr);
  bool loopback = (a >> 24) == 127;
  bool unspecified = a == 0;
  bool linkLocal = (a >> 16) == 0xA9FE;            // 169.254.0.0/16
  bool linkLocalMulticast = (a >> 8) == 0xE00000;  // 224.0.0.0/24
  return loopback || unspecified || linkLocal || linkLocalMulticast;
}

}  // namespace quorlan::apiclient
