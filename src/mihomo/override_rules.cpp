// One rule line of an override: its type, content, target and the rule sets
// it names, including the bracketed sub-rules of AND / OR / NOT.
#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "mihomo/override_internal.h"

namespace quorlan::mihomo {

namespace {

// Lookup is case-sensitive, so callers upper-case the type first.
constexpr std::array<std::string_view, 33> kRuleTypes = {
    "DOMAIN",        "DOMAIN-SUFFIX",  "DOMAIN-KEYWORD", "DOMAIN-REGEX",  "DOMAIN-WILDCARD",    "GEOSITE",
    "GEOIP",         "SRC-GEOIP",      "IP-ASN",         "SRC-IP-ASN",    "IP-CIDR",            "IP-CIDR6",
    "SRC-IP-CIDR",   "IP-SUFFIX",      "SRC-IP-SUFFIX",  "DST-PORT",      "SRC-PORT",           "IN-PORT",
    "IN-TYPE",       "IN-USER",        "IN-NAME",        "PROCESS-PATH",  "PROCESS-PATH-REGEX", "PROCESS-NAME",
    "PROCESS-NAME-REGEX", "UID",       "NETWORK",        "DSCP",          "RULE-SET",           "AND",
    "OR",            "NOT",            "MATCH"};

bool isRuleType(std::string_view t) { return std::find(kRuleTypes.begin(), kRuleTypes.end(), t) != kRuleTypes.end(); }
bool isLogic(std::string_view t) { return t == "AND" || t == "OR" || t == "NOT"; }
// Types whose content may hold commas.
bool isPattern(std::string_view t) {
  return t == "DOMAIN-REGEX" || t == "PROCESS-NAME-REGEX" || t == "PROCESS-PATH-REGEX";
}

// Splits on every comma, including those inside brackets or regular expressions. Callers rejoin
// the pieces with joinFrom where the content may hold commas.
std::vector<std::string> trimmedParts(std::string_view line) {
  std::vector<std::string> parts;
  for (auto p : Split(line, ',')) parts.emplace_back(TrimSpace(p));
  return parts;
}

// Joins parts[from, to) with bare commas. Because the parts were trimmed, "a , b" comes back as
// "a,b".
std::string joinFrom(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; i++) {
    if (i > from) out += ',';
    out += parts[i];
  }
  return out;
}

// Accepts one to five digits with a value of at most 65535. Leading zeros pass, so "00443" is
// accepted.
bool isPortNumber(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 65535;
}

// Each '/'-separated item is a port or a "lo-hi" pair of ports. An empty item, such as the one in
// "80//443" or the right side of "80-", fails through isPortNumber.
bool isPortList(std::string_view s) {
  for (auto item : Split(s, '/')) {
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (!isPortNumber(item)) return false;
    } else if (!isPortNumber(item.substr(0, dash)) || !isPortNumber(item.substr(dash + 1))) {
      return false;
    }
  }
  return true;
}

bool isPrefix(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  unsigned char buf[16];
  int max = 0;
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    max = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    max = 128;
  } else {
    return false;
  }
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return false;
  int v = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= max;
}

// Checks a rule's content by its type; an empty text when it is fine.
std::string checkRulePayload(std::string_view type, std::string_view content) {
  if (content.empty()) return "缺少规则内容";
  // Types not listed here need only non-empty content. The NETWORK check is case-insensitive.
  if (type == "DST-PORT" || type == "SRC-PORT" || type == "IN-PORT") {
    if (!isPortList(content)) return fmt::format("「{}」不是有效的端口（如 443、8000-9000、80/443）", cutName(content));
  } else if (type == "IP-CIDR" || type == "IP-CIDR6" || type == "SRC-IP-CIDR" || type == "IP-SUFFIX" ||
             type == "SRC-IP-SUFFIX") {
    if (!isPrefix(content)) return fmt::format("「{}」不是有效的 CIDR（如 1.2.3.0/24）", cutName(content));
  } else if (type == "NETWORK") {
    std::string lower = ToLower(content);
    if (lower != "tcp" && lower != "udp") return "NETWORK 只能是 tcp 或 udp";
  }
  return {};
}

// Every part from index from onward must be empty, no-resolve or src. Empty parts are allowed, so
// a trailing comma passes.
std::string checkParams(const std::vector<std::string>& parts, size_t from) {
  for (size_t i = from; i < parts.size(); i++) {
    if (!parts[i].empty() && parts[i] != "no-resolve" && parts[i] != "src") {
      return fmt::format("不支持的参数「{}」（只能是 no-resolve 或 src）", cutName(parts[i]));
    }
  }
  return {};
}

// Position of the bracket that closes the one at `open`, or npos.
size_t closingBracket(std::string_view s, size_t open) {
  // Depth counts from the bracket at open, so the first ')' that brings it back to zero is the
  // match.
  int depth = 0;
  for (size_t i = open; i < s.size(); i++) {
    if (s[i] == '(') depth++;
    if (s[i] == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// True only when the bracket at the front closes at the last character. "(a),(b)" is false because
// its first bracket closes at index 2.
bool wholly(std::string_view piece) {
  return !piece.empty() && piece.front() == '(' && closingBracket(piece, 0) == piece.size() - 1;
}

// Declared ahead because logicRefs and subRuleRefs call each other.
std::string logicRefs(std::string_view type, std::string_view content, int depth, std::vector<std::string>& sets);

// Checks the text inside one bracketed sub-rule. A sub-rule has no target, so parts[1] is the
// content and parameters start at index 2. Logic and pattern types rejoin everything after the
// type, because their content may contain commas. RULE-SET names found here are appended to sets
// for the caller to resolve.
std::string subRuleRefs(std::string_view inside, int depth, std::vector<std::string>& sets) {
  auto parts = trimmedParts(inside);
  if (parts.size() < 2) return fmt::format("子规则「{}」格式应为 类型,内容", cutName(inside));
  std::string type = ToUpper(parts[0]);
  if (type == "MATCH" || type == "SUB-RULE") return "子规则不能是 MATCH 或 SUB-RULE";
  if (!isRuleType(type)) return fmt::format("未知的规则类型「{}」", cutName(parts[0]));
  // Nesting goes one level deeper, which logicRefs checks against kMaxLogicDepth.
  if (isLogic(type)) return logicRefs(type, joinFrom(parts, 1, parts.size()), depth + 1, sets);
  if (isPattern(type)) return checkRulePayload(type, joinFrom(parts, 1, parts.size()));
  if (auto bad = checkParams(parts, 2); !bad.empty()) return bad;
  if (auto bad = checkRulePayload(type, parts[1]); !bad.empty()) return bad;
  if (type == "RULE-SET") sets.push_back(parts[1]);
  return {};
}

// The content must be a single bracket pair wrapping comma-separated pieces. The pieces are split
// only at commas where the bracket level is zero. Example:
// "((DOMAIN,a.com),(NOT,((DST-PORT,22))))" yields "(DOMAIN,a.com)" and "(NOT,((DST-PORT,22)))",
// and the second recurses at depth + 1. parseRule starts at depth 1.
std::string logicRefs(std::string_view type, std::string_view content, int depth, std::vector<std::string>& sets) {
  if (depth > kMaxLogicDepth) return fmt::format("逻辑规则嵌套过深（最多 {} 层）", kMaxLogicDepth);
  if (content.empty() || content.front() != '(') return fmt::format("{} 的条件格式应为 ((子规则),(子规则))", type);
  size_t close = closingBracket(content, 0);
  if (close == std::string_view::npos) return "括号不匹配";
  if (close != content.size() - 1) return fmt::format("{} 的条件格式应为 ((子规则),(子规则))", type);
  std::string_view inner = content.substr(1, content.size() - 2);
  std::vector<std::string_view> pieces;
  int level = 0;
  size_t start = 0;
  // The extra pass at i == inner.size() flushes the last piece. An empty "()" therefore yields one
  // empty piece and the "存在空的子规则" error.
  for (size_t i = 0; i <= inner.size(); i++) {
    if (i == inner.size() || (inner[i] == ',' && level == 0)) {
      pieces.push_back(TrimSpace(inner.substr(start, i - start)));
      start = i + 1;
    } else if (inner[i] == '(') {
      level++;
    } else if (inner[i] == ')') {
      level--;
    }
  }
  for (auto piece : pieces) {
    if (piece.empty()) return "存在空的子规则";
    if (!wholly(piece)) return fmt::format("子规则「{}」必须用括号包裹", cutName(piece));
    if (auto bad = subRuleRefs(piece.substr(1, piece.size() - 2), depth, sets); !bad.empty()) return bad;
  }
  // The NOT count is checked after the pieces themselves, so an error inside a piece is reported
  // first.
  if (type == "NOT" && pieces.size() != 1) return "NOT 只能包含一条子规则";
  return {};
}

}  // namespace

// Upper-cases the type. r.line keeps the trimmed original text, except that FINAL is rewritten as
// a MATCH line with the final flag set. For logic and pattern types, the target is the last part
// and the content is everything between, rejoined. For example, "DOMAIN-REGEX,^a{1,3}$,Proxy"
// gives the content "^a{1,3}$" and the target "Proxy". Other types take content from parts[1], the
// target from parts[2] and parameters after that.
std::expected<ParsedRule, std::string> parseRule(std::string_view line) {
  line = TrimSpace(line);
  auto parts = trimmedParts(line);
  ParsedRule r;
  r.type = ToUpper(parts[0]);
  r.line = std::string(line);
  if (r.type == "SUB-RULE") return std::unexpected("不支持 SUB-RULE");
  if (r.type == "MATCH" || r.type == "FINAL") {
    if (parts.size() != 2 || parts[1].empty()) return std::unexpected("格式应为 MATCH,目标");
    r.final = r.type == "FINAL";
    r.type = "MATCH";
    r.target = parts[1];
    if (r.final) r.line = "MATCH," + r.target;
    return r;
  }
  if (!isRuleType(r.type)) return std::unexpected(fmt::format("未知的规则类型「{}」", cutName(parts[0])));
  if (isLogic(r.type) || isPattern(r.type)) {
    if (parts.size() < 3) return std::unexpected("缺少规则内容或目标");
    r.target = parts.back();
    std::string content = joinFrom(parts, 1, parts.size() - 1);
    if (content.empty()) return std::unexpected("缺少规则内容");
    // Pattern content is only required to be non-empty here. Logic content is parsed fully and
    // collects its RULE-SET names.
    std::string bad = isLogic(r.type) ? logicRefs(r.type, content, 1, r.ruleSets) : std::string();
    if (!bad.empty()) return std::unexpected(bad);
  } else {
    if (parts.size() < 3) return std::unexpected("缺少目标（格式：类型,内容,目标）");
    r.target = parts[2];
    if (auto bad = checkParams(parts, 3); !bad.empty()) return std::unexpected(bad);
    if (auto bad = checkRulePayload(r.type, parts[1]); !bad.empty()) return std::unexpected(bad);
    if (r.type == "RULE-SET") r.ruleSets.push_back(parts[1]);
  }
  // Catches a trailing comma such as "DOMAIN,a.com,", where parts[2] is empty.
  if (r.target.empty()) return std::unexpected("缺少目标");
  return r;
}

}  // namespace quorlan::mihomo
