// Checks of the custom groups, providers, rules and fake-IP entries.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>

#include "base/text.h"
#include "httpclient/url.h"
#include "manager/overrides/custom_validate.h"
#include "mihomo/mihomo.h"

namespace quorlan::manager {

namespace {

// Names a group or provider may not take, compared after uppercasing, so "direct" is refused as
// well.
constexpr std::array<std::string_view, 7> kReservedPolicies = {"DIRECT", "REJECT", "REJECT-DROP", "PASS",
                                                               "GLOBAL", "COMPATIBLE", "DEFAULT"};
constexpr std::array<std::string_view, 20> kRuleTypes = {
    "DOMAIN",        "DOMAIN-SUFFIX",     "DOMAIN-KEYWORD",     "DOMAIN-REGEX", "IP-CIDR",  "IP-CIDR6",  "IP-ASN",
    "GEOIP",         "GEOSITE",           "PROCESS-NAME",       "PROCESS-PATH", "PROCESS-NAME-REGEX",
    "PROCESS-PATH-REGEX", "NETWORK",      "DST-PORT",           "SRC-PORT",     "IN-PORT",  "SRC-IP-CIDR", "RULE-SET",
    "MATCH"};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool containsAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Trims every entry and drops the empty ones.
std::vector<std::string> trimmedNonEmpty(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string t = trimmed(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Compiles only to learn whether the pattern is valid, then frees it; with PCRE2_UTF, invalid
// UTF-8 is an error too. A failure carries PCRE2's message and the offset where compiling stopped.
Result<void> compiles(const std::string& pattern) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &err, &off, nullptr);
  if (code) {
    pcre2_code_free(code);
    return {};
  }
  std::array<PCRE2_UCHAR, 256> msg{};
  pcre2_get_error_message(err, msg.data(), msg.size());
  return Fail("{} at offset {}", reinterpret_cast<const char*>(msg.data()), off);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One to five digits, optionally "-" and one to five digits.
bool portValue(std::string_view v) {
  auto part = [](std::string_view p) { return p.size() >= 1 && p.size() <= 5 && allDigits(p); };
  // Only the first dash splits, so in "1-2-3" the second part "2-3" fails the digit check.
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return part(v);
  return part(v.substr(0, dash)) && part(v.substr(dash + 1));
}

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Checks the trimmed name without returning it. A name that is empty, over 64 bytes, holding
// separators or quotes, or equal to a built-in policy in any case is refused; `label` starts each
// message.
Result<void> validName(std::string_view label, std::string_view raw) {
  std::string_view name = TrimSpace(raw);
  if (name.empty()) return Fail("{}名称不能为空", label);
  if (name.size() > 64) return Fail("{}名称过长", label);
  if (containsAny(name, ",\n\r\t\"'`")) return Fail("{}名称含非法字符: \"{}\"", label, name);
  if (among(kReservedPolicies, upper(name))) return Fail("{}名称与内置策略冲突: {}", label, name);
  return {};
}

// The URL is parsed trimmed and needs a host, but the character check runs on the raw text, so a
// leading or trailing space is refused.
Result<void> validHTTPURL(std::string_view url) {
  auto parsed = httpclient::ParseUrl(TrimSpace(url));
  if (!parsed || parsed->host.empty()) return Fail("URL 必须是 http(s) 地址");
  if (containsAny(url, "\n\r\t\"'` ")) return Fail("URL 含非法字符");
  return {};
}

// Normalizes in place: name, members, filter and Use are trimmed and blank entries dropped. Use
// may only name proxy providers in `providers`. A group needs a member source: proxies, a filter
// regex or a provider.
Result<void> validateCustomGroup(mihomo::CustomGroup& g, const std::vector<mihomo::CustomProvider>& providers) {
  g.Name = trimmed(g.Name);
  if (auto ok = validName("策略组", g.Name); !ok) return ok;
  static constexpr std::array<std::string_view, 4> kTypes = {"select", "url-test", "fallback", "load-balance"};
  if (!among(kTypes, g.Type)) return Fail("策略组类型无效: \"{}\"", g.Type);
  g.Proxies = trimmedNonEmpty(g.Proxies);
  for (const auto& m : g.Proxies) {
    if (containsAny(m, ",\n\r\t\"'`")) return Fail("成员名称含非法字符: \"{}\"", m);
    if (m == g.Name) return Fail("策略组不能包含自己");
  }
  // The member limit counts only what is left after blanks are dropped.
  if (g.Proxies.size() > 500) return Fail("成员过多 (最多 500)");
  g.Filter = trimmed(g.Filter);
  if (g.Filter.size() > 200) return Fail("过滤正则过长");
  if (!g.Filter.empty()) {
    if (auto ok = compiles(g.Filter); !ok) return Fail("过滤正则无效: {}", ok.error());
  }
  g.Use = trimmedNonEmpty(g.Use);
  for (const auto& u : g.Use) {
    bool known = std::any_of(providers.begin(), providers.end(),
                             [&](const mihomo::CustomProvider& p) { return p.Kind == "proxy" && p.Name == u; });
    if (!known) return Fail("节点 provider 不存在: {}", u);
  }
  if (g.Proxies.empty() && g.Filter.empty() && g.Use.empty()) {
    return Fail("策略组 {} 没有任何成员来源（节点/正则/provider）", g.Name);
  }
  if (!g.URL.empty()) {
    if (auto ok = validHTTPURL(g.URL); !ok) return Fail("测速 URL: {}", ok.error());
  }
  if (g.Interval < 0 || g.Interval > 86400) return Fail("测速间隔无效");
  if (g.Tolerance < 0 || g.Tolerance > 10000) return Fail("容差无效");
  return {};
}

Result<void> validateCustomProvider(mihomo::CustomProvider& p) {
  p.Name = trimmed(p.Name);
  // The kind is compared untrimmed and must be exactly "proxy" or "rule".
  if (p.Kind != "proxy" && p.Kind != "rule") return Fail("provider 类型无效: \"{}\"", p.Kind);
  if (auto ok = validName("provider", p.Name); !ok) return ok;
  if (containsAny(p.Name, "/\\ ")) return Fail("provider 名称不能含空格或斜杠");
  if (auto ok = validHTTPURL(p.URL); !ok) return ok;
  if (p.Interval < 0 || p.Interval > 2592000) return Fail("更新间隔无效");
  // Rule providers get "classical" and "yaml" when blank, and mrs cannot carry classical; proxy
  // providers have behavior and format cleared whatever was sent.
  if (p.Kind == "rule") {
    if (p.Behavior.empty()) p.Behavior = "classical";
    if (p.Behavior != "domain" && p.Behavior != "ipcidr" && p.Behavior != "classical") {
      return Fail("规则集 behavior 无效: \"{}\"", p.Behavior);
    }
    if (p.Format.empty()) p.Format = "yaml";
    if (p.Format != "yaml" && p.Format != "text" && p.Format != "mrs") return Fail("规则集 format 无效: \"{}\"", p.Format);
    if (p.Format == "mrs" && p.Behavior == "classical") return Fail("mrs 格式不支持 classical behavior");
  } else {
    p.Behavior.clear();
    p.Format.clear();
  }
  return {};
}

// Type is trimmed and uppercased, value and target trimmed. MATCH must have no value, every other
// type needs one. CIDR, regex, NETWORK and port types return early after their own checks; others,
// such as DOMAIN or RULE-SET, reach the wider character check.
Result<void> validateCustomRule(mihomo::CustomRule& r) {
  r.Type = upper(TrimSpace(r.Type));
  r.Value = trimmed(r.Value);
  r.Target = trimmed(r.Target);
  if (!among(kRuleTypes, r.Type)) return Fail("unsupported rule type \"{}\"", r.Type);
  if (r.Type == "MATCH" && !r.Value.empty()) return Fail("MATCH takes no value");
  if (r.Type != "MATCH" && r.Value.empty()) return Fail("rule value must not be empty");
  if (r.Target.empty()) return Fail("rule target must not be empty");
  if (r.Value.size() > 256) return Fail("rule value too long (max 256)");
  if (r.Target.size() > 64) return Fail("rule target too long (max 64)");
  if (containsAny(r.Target, ",\n\r\t")) return Fail("rule target contains forbidden characters");
  if (containsAny(r.Value, ",\n\r\t")) return Fail("rule value contains forbidden characters");
  if (r.Type == "IP-CIDR" || r.Type == "IP-CIDR6" || r.Type == "SRC-IP-CIDR") {
    if (r.Value.find('/') == std::string::npos || !mihomo::NormalizeCIDR(r.Value)) {
      return Fail("invalid CIDR \"{}\"", r.Value);
    }
    return {};
  }
  // Regex values skip the final character check, so they may hold brackets, pipes and backslashes;
  // they are not compiled here.
  if (r.Type == "DOMAIN-REGEX" || r.Type == "PROCESS-NAME-REGEX" || r.Type == "PROCESS-PATH-REGEX") return {};
  if (r.Type == "NETWORK") {
    // Stored lowercased: "TCP" becomes "tcp".
    r.Value = lower(r.Value);
    if (r.Value != "tcp" && r.Value != "udp") return Fail("NETWORK value must be tcp or udp");
    return {};
  }
  if (r.Type == "DST-PORT" || r.Type == "SRC-PORT" || r.Type == "IN-PORT") {
    if (!portValue(r.Value)) return Fail("invalid port \"{}\" (use 443 or 1000-2000)", r.Value);
    return {};
  }
  if (containsAny(r.Value, std::string_view(",\n\r\t'\"`$&;!<>|{}[]: \\", 21))) {
    return Fail("rule value contains forbidden characters");
  }
  return {};
}

// Depth-first search that follows only members naming another group in the list. State 1 marks
// names on the current path; meeting one again closes a loop, reported from its first appearance:
// for A -> B -> C -> B the text is "B -> C -> B". Empty when there is no loop. byName keeps the
// first of duplicate names.
std::string groupCycle(const std::vector<mihomo::CustomGroup>& groups) {
  std::map<std::string, const mihomo::CustomGroup*> byName;
  for (const auto& g : groups) byName.emplace(g.Name, &g);
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::string found;
  std::function<bool(const std::string&)> visit = [&](const std::string& name) {
    state[name] = 1;
    path.push_back(name);
    for (const auto& m : byName[name]->Proxies) {
      // Members that name no group are leaves; this keeps byName[name] to names already in the
      // map.
      if (!byName.contains(m)) continue;
      if (state[m] == 1) {
        auto start = std::find(path.begin(), path.end(), m);
        std::vector<std::string> cycle(start, path.end());
        cycle.push_back(m);
        found = fmt::format("{}", fmt::join(cycle, " -> "));
        return true;
      }
      if (state[m] == 0 && visit(m)) return true;
    }
    path.pop_back();
    state[name] = 2;
    return false;
  };
  for (const auto& g : groups) {
    if (state[g.Name] == 0 && visit(g.Name)) return found;
  }
  return "";
}

// "geosite:" and "rule-set:" take letters, digits, "_", "." or "-". Otherwise one "+." or "*."
// prefix is dropped and each dot-separated label must be non-empty, use only letters, digits, "*",
// "_" or "-", and hold a letter, digit or "*". "+.example.com" passes; "a..b" and "example.com."
// fail on an empty label; "-.com" fails.
bool validFakeIPPattern(std::string_view e) {
  std::string l = lower(e);
  for (std::string_view prefix : {"geosite:", "rule-set:"}) {
    if (l.starts_with(prefix)) {
      std::string_view rest = std::string_view(l).substr(prefix.size());
      return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
        return isAlnum(c) || c == '_' || c == '.' || c == '-';
      });
    }
  }
  std::string_view rest = l;
  if (rest.starts_with("+.") || rest.starts_with("*.")) rest.remove_prefix(2);
  if (rest.empty()) return false;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t dot = rest.find('.', start);
    std::string_view label = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    bool strong = false;
    for (char c : label) {
      if (isAlnum(c) || c == '*') {
        strong = true;
      } else if (c != '_' && c != '-') {
        return false;
      }
    }
    if (!strong) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Fields are joined with commas, which is why validation refuses commas in value and target.
std::string formatCustomRule(const mihomo::CustomRule& r) {
  if (r.Type == "MATCH") return "MATCH," + r.Target;
  return r.Type + "," + r.Value + "," + r.Target;
}

}  // namespace quorlan::manager
