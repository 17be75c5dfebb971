// Text and number helpers, and the outside addresses of the configuration.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

#include "mihomo/internal.h"

#ifndef QUORLAN_CHECK_URL
// Build-time defaults; defining the macro at compile time replaces them, and SetCheckURLs can
// replace both probe addresses at run time.
#define QUORLAN_CHECK_URL "http://www.gstatic.com/generate_204"
#endif
#ifndef QUORLAN_HEALTH_CHECK_URL
#define QUORLAN_HEALTH_CHECK_URL "https://www.gstatic.com/generate_204"
#endif
#ifndef QUORLAN_GEODATA_BASE
#define QUORLAN_GEODATA_BASE "https://testingcf.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/"
#endif
#ifndef QUORLAN_SNIFFER_SKIP
#define QUORLAN_SNIFFER_SKIP "Mijia Cloud,dlg.io.mi.com,+.oray.com,+.todesk.com,+.push.apple.com"
#endif

namespace quorlan::mihomo {

// subscriptionYAMLError attaches this sentinel as the cause so callers can match the failure kind
// whatever the parser said.
const Sentinel ErrSubscriptionYAML{"parse subscription yaml"};

// Keeps empty pieces: "" gives one empty piece, "a,,b" gives "a", "", "b", and a trailing
// separator adds a final empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// ASCII letters only; every other byte, UTF-8 lead and continuation bytes included, is copied
// unchanged.
std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

namespace {
// Length of the valid UTF-8 sequence at s[i] and its code point, or 0.
size_t utf8At(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Lead byte 110xxxxx means 2 bytes, 1110xxxx 3, 11110xxx 4; a continuation byte or 0xF8 and
  // above as lead gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Smallest code point for each length, so overlong forms fail: C0 80 decodes to 0, below 0x80.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}
}  // namespace

// Invalid bytes are written one at a time as \xNN and scanning resumes at the next byte, so 0xFF
// becomes \xff while a valid "é" passes through as is.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8At(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\x{:02x}", cp);
        } else if ((cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff || cp == 0xad) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Gives 0 for a missing node, a non-scalar, a scalar that is neither Int nor Float, and NaN;
// underscores are stripped first, so "1_000" is 1000.
int64_t numberOf(const Document& doc, NodeId n) {
  if (n == kNone || !doc.IsScalar(n)) return 0;
  n = doc.Deref(n);
  std::string text(doc.Text(n));
  if (doc.type(n) == yamldoc::Type::Int) {
    std::string s;
    for (char c : text) {
      if (c != '_') s.push_back(c);
    }
    bool neg = !s.empty() && s[0] == '-';
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    int base = 10;
    // A leading 0 followed by another character means octal: "0755" is 493, while "0x1F" is 31; a
    // lone "0" stays base 10.
    if (s.size() > i + 1 && s[i] == '0') {
      char p = s[i + 1];
      if (p == 'x' || p == 'X') base = 16, i += 2;
      else if (p == 'o' || p == 'O') base = 8, i += 2;
      else if (p == 'b' || p == 'B') base = 2, i += 2;
      else base = 8, i += 1;
    }
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str() + i, nullptr, base);
    // Out of range saturates toward the sign; "-9223372036854775808" gives v of 2^63 and returns
    // INT64_MIN.
    if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX)) return neg ? INT64_MIN : INT64_MAX;
    return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  }
  if (doc.type(n) == yamldoc::Type::Float) {
    std::string s;
    for (char c : text) {
      if (c != '_') s.push_back(c);
    }
    double d = std::strtod(s.c_str(), nullptr);
    if (std::isnan(d)) return 0;
    // Floats beyond about ±9.2e18 saturate; others truncate toward zero, so 2.9 becomes 2 and -2.9
    // becomes -2.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return 0;
}

Error subscriptionYAMLError(const Error& cause) {
  return Error::WithCause(fmt::format("{}: {}", ErrSubscriptionYAML.text, cause.what()),
                          Error(ErrSubscriptionYAML));
}

// ---- outside addresses

namespace {
// Guards both probe addresses; the getters return copies, so callers never hold the lock.
std::mutex gEndpointsMu;
std::string gCheckURL = QUORLAN_CHECK_URL;
std::string gHealthCheckURL = QUORLAN_HEALTH_CHECK_URL;
}  // namespace

std::string CheckURL() {
  std::lock_guard lock(gEndpointsMu);
  return gCheckURL;
}

std::string HealthCheckURL() {
  std::lock_guard lock(gEndpointsMu);
  return gHealthCheckURL;
}

void SetCheckURLs(std::string check, std::string healthCheck) {
  std::lock_guard lock(gEndpointsMu);
  // An empty argument keeps the current value, so one address can be changed alone.
  if (!check.empty()) gCheckURL = std::move(check);
  if (!healthCheck.empty()) gHealthCheckURL = std::move(healthCheck);
}

std::string GeodataBase() { return QUORLAN_GEODATA_BASE; }

// Splits the build-time list on commas, trims each entry and drops blank ones: "a, ,b" gives "a"
// and "b".
std::vector<std::string> SnifferSkipDomains() {
  std::vector<std::string> out;
  for (auto part : Split(QUORLAN_SNIFFER_SKIP, ',')) {
    if (!TrimSpace(part).empty()) out.emplace_back(TrimSpace(part));
  }
  return out;
}

}  // namespace quorlan::mihomo
