// Text helpers of the report and the exit-address check.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "manager/diagnose/diagnose.h"

namespace quorlan::manager::diag {

namespace {

// Takes the four address bytes in network order. 172.31.x.x gives 31 & 0xf0 = 16, so it is
// private, while 172.32.x.x gives 32 and counts as public.
bool v4Public(const unsigned char* b) {
  if (b[0] == 127 || b[0] == 10) return false;                      // loopback, private
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;  // unspecified
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;             // 172.16/12
  if (b[0] == 192 && b[1] == 168) return false;
  if (b[0] == 169 && b[1] == 254) return false;                     // link-local unicast
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;          // link-local multicast
  return true;
}

// Takes the 16 address bytes. An IPv4-mapped address (::ffff:a.b.c.d) is judged by its last four
// bytes under the IPv4 rules.
bool v6Public(const unsigned char* b) {
  static constexpr std::array<unsigned char, 16> kZero{};
  static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kZero.data(), 16) == 0 || std::memcmp(b, kLoopback.data(), 16) == 0) return false;
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped.data(), 12) == 0) return v4Public(b + 12);
  if ((b[0] & 0xfe) == 0xfc) return false;                 // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return false;  // link-local multicast
  return true;
}

}  // namespace

// The text is trimmed first, and kept lines are joined by '\n'. Once maxLines lines are kept,
// everything after them becomes a single "\n…" marker. "a\nb\nc" with 2 gives "a\nb\n…", and any
// non-empty text with 0 gives "\n…".
std::string cutLines(std::string_view text, size_t maxLines) {
  text = TrimSpace(text);
  if (text.empty()) return {};
  std::string out;
  size_t lines = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (lines == maxLines) return out + "\n…";
    if (lines > 0) out += '\n';
    out.append(text.substr(pos, end - pos));
    ++lines;
    pos = end + 1;
  }
  return out;
}

// Each part is trimmed, empty parts are skipped, and the rest are joined by single spaces: {" x ",
// "", "y"} gives "x y".
std::string joinLoc(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    std::string_view p = TrimSpace(part);
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(p);
  }
  return out;
}

// Text that is neither an IPv4 nor an IPv6 literal counts as not public.
bool isPublicIP(std::string_view text) {
  const std::string addr(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) return v4Public(buf);
  if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) return v6Public(buf);
  return false;
}

// Searches the text for "key": "value", allowing spaces around the colon. An occurrence without a
// quoted value after it is skipped and the search goes on. {"ip":1,"ip":"x"} gives "x", and no
// match gives nullopt.
std::optional<std::string> scriptValue(std::string_view text, std::string_view key) {
  const std::string quotedKey = "\"" + std::string(key) + "\"";
  for (size_t at = text.find(quotedKey); at != std::string_view::npos; at = text.find(quotedKey, at + 1)) {
    size_t i = at + quotedKey.size();
    auto skipSpace = [&] {
      while (i < text.size() && IsSpace(text[i])) ++i;
    };
    skipSpace();
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    skipSpace();
    if (i >= text.size() || text[i] != '"') continue;
    const size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) continue;
    return std::string(text.substr(i + 1, close - i - 1));
  }
  return std::nullopt;
}

// The first line that starts with KEY= wins. Spaces, tabs, CR and both quote kinds are stripped
// from both ends, so KEY='x 1' gives "x 1". A missing key gives "".
std::string releaseValue(std::string_view text, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(prefix)) continue;
    std::string_view value = line.substr(prefix.size());
    auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '"' || c == '\''; };
    while (!value.empty() && strip(value.front())) value.remove_prefix(1);
    while (!value.empty() && strip(value.back())) value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

// GLOBAL is listed first, then the other groups in name order. Only Selector groups and the three
// automatic types appear, and groups with no current choice are skipped.
std::string activeNodesText(const std::map<std::string, core::Proxy>& proxies) {
  std::vector<std::string> lines;
  if (auto global = proxies.find("GLOBAL"); global != proxies.end() && !global->second.Now.empty()) {
    lines.push_back("GLOBAL -> " + global->second.Now);
  }
  // std::map is ordered by name already.
  for (const auto& [name, p] : proxies) {
    if (name == "GLOBAL" || p.Now.empty()) continue;
    if (p.Type == "Selector") {
      lines.push_back(name + " -> " + p.Now);
    } else if (p.Type == "URLTest" || p.Type == "Fallback" || p.Type == "LoadBalance") {
      lines.push_back(fmt::format("{} -> {}  [{} 自动]", name, p.Now, p.Type));
    }
  }
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// localtime_r fills a local tm instead of sharing a static one. The 19-character result fits in
// buf.
std::string localTimeText(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

}  // namespace quorlan::manager::diag
