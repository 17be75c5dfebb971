// The override validator: the three sections of an override checked against
// the plan's context, normalised, with every problem as an issue.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>

#include "mihomo/override_internal.h"

namespace quorlan::mihomo {

namespace {

using Pairs = std::vector<std::pair<NodeId, NodeId>>;  // key, value

// Keys a proxy group may carry. group() warns about any other key and drops it.
constexpr std::array<std::string_view, 21> kGroupFields = {
    "name",     "type",   "proxies",         "use",       "include-all", "include-all-proxies",
    "include-all-providers", "filter", "exclude-filter", "exclude-type", "url", "interval",
    "timeout",  "tolerance", "max-failed-times", "expected-status", "lazy", "strategy",
    "disable-udp", "hidden", "icon"};
constexpr std::array<std::string_view, 4> kGroupTypes = {"select", "url-test", "fallback", "load-balance"};
constexpr std::array<std::string_view, 3> kStrategies = {"consistent-hashing", "round-robin", "sticky-sessions"};
// These may be group members but not group names. kRuleTargets below lists what a rule may point
// at without naming a group or node.
constexpr std::array<std::string_view, 5> kBuiltinPolicies = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
constexpr std::array<std::string_view, 5> kRuleTargets = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "GLOBAL"};
// Keys kept for http and inline rule sets. Other keys are warned about and dropped in provider().
constexpr std::array<std::string_view, 7> kHTTPFields = {"type", "behavior", "format", "url",
                                                         "interval", "proxy", "size-limit"};
constexpr std::array<std::string_view, 4> kInlineFields = {"type", "behavior", "format", "payload"};
constexpr std::array<std::string_view, 3> kBehaviors = {"domain", "ipcidr", "classical"};
constexpr std::array<std::string_view, 3> kFormats = {"yaml", "text", "mrs"};

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Code point at s[i] (invalid bytes read as themselves) and its length.
uint32_t codePoint(std::string_view s, size_t i, size_t& len) {
  // The lead byte gives the length by the same rule as cutName. A sequence that would run past the
  // end reads as one byte. The mask 0xff >> (len + 1) keeps the payload bits of the lead byte:
  // 0x1f, 0x0f or 0x07. Example: "é" is C3 A9, giving (0x03 << 6) | 0x29 = 0xE9.
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return c;
  uint32_t cp = c & (0xff >> (len + 1));
  for (size_t k = 1; k < len; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

// Covers ASCII tab through carriage return and space, plus NEL, no-break space and the Unicode
// space separators.
bool isUnicodeSpace(uint32_t cp) {
  return (cp >= '\t' && cp <= '\r') || cp == ' ' || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// The general rules for names of groups and rule sets; empty when fine.
std::string badName(std::string_view name) {
  if (name.empty()) return "名称不能为空";
  // Length is counted in code points, not bytes. The checks below run in a fixed order, so only
  // the first failing rule is reported.
  size_t chars = 0, len = 0, last = 0;
  bool control = false;
  for (size_t i = 0; i < name.size(); i += len) {
    uint32_t cp = codePoint(name, i, len);
    chars++;
    last = cp;
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) control = true;
  }
  if (chars > kMaxNameChars) return "名称过长（最多 128 个字符）";
  if (name.find(',') != std::string_view::npos) return "名称不能包含逗号";
  if (control) return "名称不能包含换行或控制字符";
  if (isUnicodeSpace(codePoint(name, 0, len)) || isUnicodeSpace(static_cast<uint32_t>(last))) {
    return "名称首尾不能有空格";
  }
  return {};
}

// Only s is lowered, so prefix must already be lower case.
bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ToLower(s.substr(0, prefix.size())) == prefix;
}

// An http(s) link with a host and no white space.
bool isHTTPURL(std::string_view url) {
  for (char c : url) {
    if (IsSpace(c)) return false;
  }
  size_t start = startsWithIgnoringCase(url, "http://") ? 7 : startsWithIgnoringCase(url, "https://") ? 8 : 0;
  if (start == 0) return false;
  std::string_view rest = url.substr(start);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return authority.find(']') > 1 && authority.find(']') != std::string_view::npos;
  std::string_view host = authority.substr(0, authority.find(':'));
  return !host.empty();
}

// The compile error of a backtracking expression, or none.
std::optional<std::string> regexError(std::string_view pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &code,
                                 &offset, nullptr);
  if (re) {
    pcre2_code_free(re);
    return std::nullopt;
  }
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  return fmt::format("{} (位置 {})", reinterpret_cast<const char*>(buf), offset);
}

// One instance serves one run over one text. Passes fill groupNames_ and providerNames_ before
// later passes resolve references against them, and each pass records issues in sink_. Items that
// pass are built into out_.doc.
class ovValidator {
 public:
  // In Check mode, references that no longer resolve are errors, through missing().
  ovValidator(const OverrideContext::State& ctx, OverrideMode mode) : ctx_(ctx), check_(mode == OverrideMode::Check) {}
  OverrideValidation run(std::string_view text);

 private:
  void error(std::string msg, uint32_t line) { sink_.Error(std::move(msg), static_cast<int>(line)); }
  void warn(std::string msg, uint32_t line) { sink_.Warn(std::move(msg), static_cast<int>(line)); }
  // A reference that disappeared from the plan: a warning in apply mode
  // (the caller drops it), an error in check mode.
  void missing(const std::string& applyMsg, const std::string& checkMsg, uint32_t line) {
    if (check_) error(checkMsg, line);
    else warn(applyMsg, line);
  }

  // Returns the mapping's own keys followed by keys merged in through "<<".
  Pairs mergedPairs(NodeId map, bool report, int depth = 0);
  static NodeId field(const Pairs& pairs, const Document& doc, std::string_view key);
  bool isInt(NodeId n) const;
  bool isBool(NodeId n) const { return in_.IsScalar(n) && in_.type(in_.Deref(n)) == yamldoc::Type::Bool; }
  // True only for a bool-typed scalar whose text reads "true" in any case.
  bool truthy(NodeId n) const { return isBool(n) && ToLower(in_.Str(n)) == "true"; }
  // Dereferences an alias and copies its text and type into the output document, so the output
  // never shares nodes with in_.
  NodeId copyScalar(NodeId n) {
    n = in_.Deref(n);
    return out_.doc.NewScalar(in_.Text(n), in_.type(n));
  }

  void topLevel();
  void collectGroups();
  void providers();
  void provider(const std::string& name, NodeId def, uint32_t line);
  void httpProvider(const std::string& label, const Pairs& pairs, NodeId out);
  void inlineProvider(const std::string& label, const Pairs& pairs, NodeId out);
  void groups();
  void group(size_t index, NodeId g);
  bool checkGroupName(const std::string& label, const std::string& name, uint32_t line);
  void groupOptions(const std::string& label, const Pairs& pairs, const std::string& type, bool typeOK,
                    std::vector<std::pair<std::string, NodeId>>& out);
  void cycles();
  void rules();
  void checkNeeds();

  const OverrideContext::State& ctx_;
  const bool check_;
  issueSink sink_;
  Document in_;
  OverrideSections out_;
  // inputStats_ counts what was written and is returned when errors block output. keptStats_ is
  // not used in the code here.
  OverrideStats inputStats_, keptStats_;

  NodeId groupsNode_ = kNone, providersNode_ = kNone, rulesNode_ = kNone;
  // Tells an absent rules key apart from one whose value is null.
  bool rulesPresent_ = false;
  // Lines of the section keys, where problems of a section as a whole show.
  uint32_t groupsLine_ = 0, providersLine_ = 0, rulesLine_ = 0;
  // groupNames_ holds every string group name from collectGroups, including names that later fail
  // validation. providerNames_ holds every rule-providers key. seenGroups_ detects duplicate group
  // names in order.
  std::unordered_set<std::string> groupNames_, providerNames_, seenGroups_;
  // These flags stop checkNeeds from also reporting needs when a section's shape was already an
  // error.
  bool groupsUnusable_ = false, providersUnusable_ = false;
  std::vector<NodeId> groupList_;
  // Groups with valid names, first definition each: name, line, members.
  struct graphGroup {
    std::string name;
    uint32_t line;
    std::vector<std::string> members;
  };
  std::vector<graphGroup> graph_;
  std::vector<NodeId> keptGroups_;
  std::vector<std::pair<std::string, NodeId>> keptProviders_;
  std::vector<std::string> keptRules_;
};

// Requires an Int-typed scalar whose value, read through numberOf, lies in 0..2147483647.
bool ovValidator::isInt(NodeId n) const {
  if (!in_.IsScalar(n) || in_.type(in_.Deref(n)) != yamldoc::Type::Int) return false;
  int64_t v = numberOf(in_, n);
  return v >= 0 && v <= 2147483647;
}

// Returns the value of the first pair with this key, or kNone. mergedPairs leaves at most one pair
// per key.
NodeId ovValidator::field(const Pairs& pairs, const Document& doc, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (doc.Str(k) == key) return v;
  }
  return kNone;
}

// Own keys win over merged ones, and earlier merge sources win over later ones. Example: "a: 1"
// plus "<<: {a: 2, b: 3}" gives a→1 and b→3. Only the outer call reports problems; nested sources
// are used silently. Depth over 64 returns empty, which bounds recursion through aliases.
Pairs ovValidator::mergedPairs(NodeId map, bool report, int depth) {
  Pairs own, merged;
  map = in_.Deref(map);
  if (depth > 64 || in_.kind(map) != yamldoc::Kind::Mapping) return own;
  std::unordered_set<std::string_view> keys;
  std::vector<NodeId> sources;
  for (size_t i = 0; i < in_.Size(map) / 2; i++) {
    NodeId k = in_.Key(map, i), v = in_.Value(map, i);
    NodeId kd = in_.Deref(k);
    bool scalar = in_.kind(kd) == yamldoc::Kind::Scalar;
    if (scalar && in_.type(kd) == yamldoc::Type::Merge) {
      NodeId src = in_.Deref(v);
      if (in_.kind(src) == yamldoc::Kind::Mapping) {
        sources.push_back(src);
      } else if (in_.kind(src) == yamldoc::Kind::Sequence) {
        bool allMaps = true;
        // A merged sequence is used only when every item is a mapping; otherwise none of it is.
        for (size_t j = 0; j < in_.Size(src); j++) allMaps = allMaps && in_.IsMap(in_.Item(src, j));
        if (allMaps) {
          for (size_t j = 0; j < in_.Size(src); j++) sources.push_back(in_.Deref(in_.Item(src, j)));
        } else if (report) {
          error("<< 只能合并映射", in_.Line(k));
        }
      } else if (report) {
        error("<< 只能合并映射", in_.Line(k));
      }
      continue;
    }
    if (!scalar || in_.type(kd) != yamldoc::Type::Str) {
      if (report) error("映射的键必须是字符串", in_.Line(k));
      continue;
    }
    // The set holds views into in_'s text, so it relies on in_ outliving this call.
    if (!keys.insert(in_.Text(kd)).second) {
      if (report) error(fmt::format("重复的键「{}」", cutName(in_.Text(kd))), in_.Line(k));
      continue;
    }
    own.emplace_back(kd, v);
  }
  for (NodeId src : sources) {
    for (const auto& pair : mergedPairs(src, false, depth + 1)) {
      if (keys.insert(in_.Str(pair.first)).second) merged.push_back(pair);
    }
  }
  own.insert(own.end(), merged.begin(), merged.end());
  return own;
}

// Each top-level key either raises an error or is stored as a section for the later passes. A root
// that is not a mapping yields no pairs here.
void ovValidator::topLevel() {
  for (const auto& [k, v] : mergedPairs(in_.Root(), true)) {
    std::string_view key = in_.Str(k);
    if (key == "dns" || key == "hosts") {
      error("不能修改 DNS（dns / hosts 由路由器管理）", in_.Line(k));
    } else if (key == "proxies" || key == "proxy-providers") {
      error("不能在覆写中定义节点（节点来自订阅）", in_.Line(k));
    } else if (key == "proxy-groups") {
      groupsNode_ = v;
      groupsLine_ = in_.Line(k);
    } else if (key == "rule-providers") {
      providersNode_ = v;
      providersLine_ = in_.Line(k);
    } else if (key == "rules") {
      rulesNode_ = v;
      rulesLine_ = in_.Line(k);
      rulesPresent_ = true;
    } else {
      error(fmt::format("不支持的顶层键「{}」：覆写只能包含 proxy-groups、rule-providers、rules", cutName(key)),
            in_.Line(k));
    }
  }
}

// Records group names before any group is validated. This lets groups name later groups as members
// and lets rules and providers target them. An oversized list leaves groupList_ empty, so group()
// never runs.
void ovValidator::collectGroups() {
  if (groupsNode_ == kNone || in_.IsNull(groupsNode_)) return;
  if (!in_.IsSeq(groupsNode_)) {
    error("proxy-groups 必须是列表", groupsLine_);
    groupsUnusable_ = true;
    return;
  }
  NodeId list = in_.Deref(groupsNode_);
  inputStats_.Groups = static_cast<int>(in_.Size(list));
  if (in_.Size(list) > kMaxOverrideGroups) {
    error(fmt::format("策略组过多（最多 {} 个）", kMaxOverrideGroups), groupsLine_);
    groupsUnusable_ = true;
    return;
  }
  for (size_t i = 0; i < in_.Size(list); i++) {
    NodeId g = in_.Item(list, i);
    groupList_.push_back(g);
    if (!in_.IsMap(g)) continue;
    NodeId name = field(mergedPairs(g, false), in_, "name");
    if (name != kNone && in_.IsString(name)) groupNames_.emplace(in_.Str(name));
  }
}

// Names are registered before the count check, so rules naming a rule set are not also reported as
// undefined when the section is rejected for size.
void ovValidator::providers() {
  if (providersNode_ == kNone || in_.IsNull(providersNode_)) return;
  if (!in_.IsMap(providersNode_)) {
    error("rule-providers 必须是映射（名称: 配置）", providersLine_);
    providersUnusable_ = true;
    return;
  }
  Pairs pairs = mergedPairs(providersNode_, true);
  inputStats_.Providers = static_cast<int>(pairs.size());
  for (const auto& [k, v] : pairs) providerNames_.emplace(in_.Str(k));
  if (pairs.size() > kMaxOverrideProviders) {
    error(fmt::format("规则集过多（最多 {} 个）", kMaxOverrideProviders), providersLine_);
    return;
  }
  for (const auto& [k, v] : pairs) provider(std::string(in_.Str(k)), v, in_.Line(k));
}

// A rule set is kept only if checking it adds no error; warnings do not block it. type is trimmed
// and lowered, while behavior and format must match exactly. The output map is built with type
// first, then behavior, format and the fields of its kind.
void ovValidator::provider(const std::string& name, NodeId def, uint32_t line) {
  const std::string label = "规则集「" + cutName(name) + "」";
  const size_t errorsBefore = sink_.ErrorCount();
  if (auto bad = badName(name); !bad.empty()) error(label + ": " + bad, line);
  if (!in_.IsMap(def)) {
    error(label + ": 必须是映射（type / behavior / url …）", line);
    return;
  }
  Pairs pairs = mergedPairs(def, true);
  auto lineOf = [&](NodeId n) { return n == kNone ? line : in_.Line(n); };

  std::string type;
  NodeId typeNode = field(pairs, in_, "type");
  if (typeNode == kNone) {
    error(label + ": 缺少 type（http 或 inline）", line);
  } else if (!in_.IsString(typeNode)) {
    error(label + ": type 必须是字符串", lineOf(typeNode));
  } else {
    std::string t = ToLower(TrimSpace(in_.Str(typeNode)));
    if (t == "file") {
      error(label + ": 不支持 type: file（路由器上没有它引用的本地文件），请改用 http 或 inline", lineOf(typeNode));
    } else if (t != "http" && t != "inline") {
      error(fmt::format("{}: 不支持的 type「{}」（只能是 http 或 inline）", label, cutName(in_.Str(typeNode))),
            lineOf(typeNode));
    } else {
      type = t;
    }
  }
  NodeId behavior = field(pairs, in_, "behavior");
  if (behavior == kNone) {
    error(label + ": 缺少 behavior（domain / ipcidr / classical）", line);
  } else if (!in_.IsString(behavior) || !among(kBehaviors, in_.Str(behavior))) {
    error(label + ": behavior 必须是 domain、ipcidr 或 classical", lineOf(behavior));
  }
  NodeId format = field(pairs, in_, "format");
  // A null format is treated as absent.
  if (format != kNone && in_.IsNull(format)) format = kNone;
  if (format != kNone) {
    if (!in_.IsString(format) || !among(kFormats, in_.Str(format))) {
      error(label + ": format 必须是 yaml、text 或 mrs", lineOf(format));
    } else if (in_.Str(format) == "mrs" && behavior != kNone && in_.Str(behavior) == "classical") {
      error(label + ": mrs 格式不支持 classical（只能是 domain 或 ipcidr）", lineOf(format));
    }
  }
  // Without a valid type, the allowed fields cannot be chosen. An error is already recorded, so
  // nothing is kept.
  if (type.empty()) return;

  Pairs known;
  for (const auto& pair : pairs) {
    std::string_view key = in_.Str(pair.first);
    bool allowed = type == "http" ? among(kHTTPFields, key) : among(kInlineFields, key);
    if (allowed) {
      known.push_back(pair);
    } else if (ToLower(key) == "path") {
      warn(label + ": 不支持自定义 path，已忽略", in_.Line(pair.first));
    } else {
      warn(fmt::format("{}: 不支持的字段「{}」，已忽略", label, cutName(key)), in_.Line(pair.first));
    }
  }
  NodeId out = out_.doc.NewMap();
  out_.doc.Set(out, "type", out_.doc.NewString(type));
  if (behavior != kNone) out_.doc.Set(out, "behavior", copyScalar(behavior));
  if (format != kNone) out_.doc.Set(out, "format", copyScalar(format));
  if (type == "http") {
    httpProvider(label, known, out);
  } else {
    inlineProvider(label, known, out);
  }
  if (sink_.ErrorCount() == errorsBefore) keptProviders_.emplace_back(name, out);
}

void ovValidator::httpProvider(const std::string& label, const Pairs& pairs, NodeId out) {
  NodeId url = field(pairs, in_, "url");
  if (url == kNone) {
    error(label + ": 缺少 url", 0);
  } else {
    std::string_view trimmed = in_.IsString(url) ? TrimSpace(in_.Str(url)) : std::string_view();
    if (!in_.IsString(url) || trimmed.size() > kMaxProviderURL || !isHTTPURL(trimmed)) {
      error(label + ": url 必须是 http(s) 链接（不含空白，最长 2048 个字符）", in_.Line(url));
    } else {
      out_.doc.Set(out, "url", out_.doc.NewString(trimmed));
    }
  }
  for (const char* key : {"interval", "size-limit"}) {
    NodeId v = field(pairs, in_, key);
    if (v == kNone || in_.IsNull(v)) continue;
    if (!isInt(v)) {
      error(fmt::format("{}: {} 必须是非负整数", label, key), in_.Line(v));
    } else {
      out_.doc.Set(out, key, copyScalar(v));
    }
  }
  NodeId proxy = field(pairs, in_, "proxy");
  if (proxy == kNone || in_.IsNull(proxy)) return;
  if (!in_.IsString(proxy)) {
    error(label + ": proxy 必须是字符串", in_.Line(proxy));
    return;
  }
  std::string name(in_.Str(proxy));
  if (groupNames_.count(name) || ctx_.nodes.count(name) || name == "DIRECT") {
    out_.doc.Set(out, "proxy", out_.doc.NewString(name));
    return;
  }
  missing(fmt::format("{}: 下载代理「{}」不是策略组、节点或 DIRECT，已忽略该字段", label, cutName(name)),
          fmt::format("{}: 下载代理「{}」不是策略组、节点或 DIRECT", label, cutName(name)), in_.Line(proxy));
}

// Each payload item must be a string, int or float scalar that is non-empty after trimming and
// holds no line break. Bad items are errors, so the rule set is not kept. Good items are copied
// with their untrimmed text, since copyScalar copies Text as written.
void ovValidator::inlineProvider(const std::string& label, const Pairs& pairs, NodeId out) {
  NodeId payload = field(pairs, in_, "payload");
  if (payload == kNone || !in_.IsSeq(payload)) {
    error(label + ": inline 规则集需要 payload 列表", payload == kNone ? 0 : in_.Line(payload));
    return;
  }
  NodeId list = in_.Deref(payload);
  if (in_.Size(list) > kMaxPayload) {
    error(fmt::format("{}: payload 最多 {} 条", label, kMaxPayload), in_.Line(payload));
    return;
  }
  NodeId copy = out_.doc.NewSeq();
  for (size_t i = 0; i < in_.Size(list); i++) {
    NodeId item = in_.Item(list, i);
    NodeId d = in_.Deref(item);
    bool scalar = in_.kind(d) == yamldoc::Kind::Scalar;
    auto t = scalar ? in_.type(d) : yamldoc::Type::Null;
    std::string_view text = scalar ? TrimSpace(in_.Text(d)) : std::string_view();
    bool ok = (t == yamldoc::Type::Str || t == yamldoc::Type::Int || t == yamldoc::Type::Float) && !text.empty() &&
              text.find_first_of("\r\n") == std::string_view::npos;
    if (!ok) {
      error(fmt::format("{}: payload 第 {} 项必须是非空的单行文本", label, i + 1), in_.Line(item));
      continue;
    }
    out_.doc.Push(copy, copyScalar(d));
  }
  out_.doc.Set(out, "payload", copy);
}

bool ovValidator::checkGroupName(const std::string& label, const std::string& name, uint32_t line) {
  // The name is recorded before any check. A second group with the same name is therefore a
  // duplicate even if the first one failed a later check.
  const bool fresh = seenGroups_.insert(name).second;
  if (auto bad = badName(name); !bad.empty()) {
    error(label + ": " + bad, line);
    return false;
  }
  if (among(kBuiltinPolicies, name)) {
    error(fmt::format("{}: {} 是内置策略，不能用作策略组名称", label, name), line);
    return false;
  }
  if (ctx_.nodes.count(name)) {
    error(label + ": 名称与节点重名", line);
    return false;
  }
  if (!fresh) {
    error(label + ": 名称重复", line);
    return false;
  }
  // Example: "Global" is rejected, while "GLOBAL" is accepted with a warning.
  if (ToLower(name) == "global" && name != "GLOBAL") {
    error(label + ": 与内置的 GLOBAL 组冲突（要自定义全局组请写全大写 GLOBAL）", line);
    return false;
  }
  if (name == "GLOBAL") warn("定义了 GLOBAL：全局模式下将使用这个组", line);
  return true;
}

void ovValidator::groupOptions(const std::string& label, const Pairs& pairs, const std::string& type, bool typeOK,
                               std::vector<std::pair<std::string, NodeId>>& out) {
  // Options come out in kGroupFields order, not input order. name, type, proxies and use are
  // handled in group(). Valid values go into out; invalid ones are errors, which keep the group
  // out.
  for (std::string_view key : kGroupFields) {
    if (key == "name" || key == "type" || key == "proxies" || key == "use") continue;
    NodeId v = field(pairs, in_, key);
    if (v == kNone || in_.IsNull(v)) continue;
    const uint32_t line = in_.Line(v);
    const std::string k(key);
    if (key == "url") {
      std::string_view url = in_.IsString(v) ? TrimSpace(in_.Str(v)) : std::string_view();
      if (!in_.IsString(v) || !isHTTPURL(url)) {
        error(label + ": url 必须是 http(s) 链接", line);
      } else {
        out.emplace_back(k, out_.doc.NewString(url));
      }
    } else if (key == "icon" || key == "exclude-type") {
      if (!in_.IsString(v)) error(fmt::format("{}: {} 必须是字符串", label, key), line);
      else out.emplace_back(k, copyScalar(v));
    } else if (key == "lazy" || key == "hidden" || key == "disable-udp" || key.starts_with("include-all")) {
      if (!isBool(v)) error(fmt::format("{}: {} 必须是 true 或 false", label, key), line);
      else out.emplace_back(k, out_.doc.NewBool(truthy(v)));
    } else if (key == "filter" || key == "exclude-filter") {
      if (!in_.IsString(v)) {
        error(fmt::format("{}: {} 必须是字符串（正则表达式）", label, key), line);
        continue;
      }
      bool ok = true;
      // The filter is split at backticks and each non-empty part is compiled on its own. Only the
      // first bad part is reported.
      for (auto part : Split(in_.Str(v), '`')) {
        if (part.empty()) continue;
        if (auto bad = regexError(part)) {
          error(fmt::format("{}: {} 不是有效的正则表达式：{}", label, key, *bad), line);
          ok = false;
          break;
        }
      }
      if (ok) out.emplace_back(k, copyScalar(v));
    } else if (key == "expected-status") {
      if (!isInt(v) && !in_.IsString(v)) error(label + ": expected-status 必须是数字或字符串", line);
      else out.emplace_back(k, copyScalar(v));
    } else if (key == "strategy") {
      // With an invalid type, that error is already reported, so strategy is skipped silently.
      if (!typeOK) continue;
      if (type != "load-balance") {
        warn(label + ": strategy 只适用于 load-balance，已忽略", line);
      } else if (!in_.IsString(v) || !among(kStrategies, in_.Str(v))) {
        error(label + ": strategy 必须是 consistent-hashing、round-robin 或 sticky-sessions", line);
      } else {
        out.emplace_back(k, copyScalar(v));
      }
    } else {  // timeout, interval, tolerance, max-failed-times
      if (!isInt(v)) error(fmt::format("{}: {} 必须是非负整数", label, key), line);
      else out.emplace_back(k, copyScalar(v));
    }
  }
}

void ovValidator::groups() {
  for (size_t i = 0; i < groupList_.size(); i++) group(i, groupList_[i]);
  // Runs after every group, because cycles() reads the graph_ entries that group() adds.
  cycles();
}

// The label is an ordinal until the name proves to be a string. A group is kept only when its name
// and type are valid and no error was added since errorsBefore. In apply mode, unresolved members
// and use entries are warnings: they are removed and the group survives.
void ovValidator::group(size_t index, NodeId g) {
  std::string label = fmt::format("第 {} 个策略组", index + 1);
  const uint32_t line = in_.Line(g);
  if (!in_.IsMap(g)) {
    error(label + "必须是映射（name / type / proxies …）", line);
    return;
  }
  const size_t errorsBefore = sink_.ErrorCount();
  Pairs pairs = mergedPairs(g, true);
  auto lineOf = [&](NodeId n) { return n == kNone ? line : in_.Line(n); };

  NodeId nameNode = field(pairs, in_, "name");
  std::string name;
  bool nameOK = false;
  if (nameNode != kNone && in_.IsString(nameNode)) {
    name = in_.Str(nameNode);
    label = "策略组「" + cutName(name) + "」";
  }
  if (nameNode == kNone) {
    error(label + ": 缺少 name", line);
  } else if (!in_.IsString(nameNode)) {
    error(label + ": name 必须是字符串", lineOf(nameNode));
  } else {
    nameOK = checkGroupName(label, name, lineOf(nameNode));
  }

  NodeId typeNode = field(pairs, in_, "type");
  std::string type;
  bool typeOK = false;
  if (typeNode == kNone) {
    error(label + ": 缺少 type（select / url-test / fallback / load-balance）", line);
  } else if (!in_.IsString(typeNode)) {
    error(label + ": type 必须是字符串", lineOf(typeNode));
  } else {
    type = in_.Str(typeNode);
    if (type == "relay") {
      error(label + ": 不支持 relay 类型（请改用节点的 dialer-proxy）", lineOf(typeNode));
    } else if (!among(kGroupTypes, type)) {
      error(fmt::format("{}: 不支持的类型「{}」（只能是 select / url-test / fallback / load-balance）", label,
                        cutName(type)),
            lineOf(typeNode));
    } else {
      typeOK = true;
    }
  }
  for (const auto& [k, v] : pairs) {
    if (!among(kGroupFields, in_.Str(k))) {
      warn(fmt::format("{}: 不支持的字段「{}」，已忽略", label, cutName(in_.Str(k))), in_.Line(k));
    }
  }
  std::vector<std::pair<std::string, NodeId>> options;
  groupOptions(label, pairs, type, typeOK, options);

  // Members: nodes of the plan, groups of the override, built-in policies.
  bool reportedMissing = false;
  std::vector<std::string> members;
  NodeId proxies = field(pairs, in_, "proxies");
  if (proxies != kNone && !in_.IsNull(proxies)) {
    if (!in_.IsSeq(proxies)) {
      error(label + ": proxies 必须是列表", lineOf(proxies));
    } else {
      NodeId list = in_.Deref(proxies);
      for (size_t i = 0; i < in_.Size(list); i++) {
        NodeId m = in_.Item(list, i);
        const uint32_t at = in_.Line(m);
        if (in_.IsMap(m)) {
          error(label + ": 不能在策略组中定义节点（proxies 只能填写节点名或策略组名）", at);
          continue;
        }
        if (!in_.IsString(m)) {
          error(label + ": proxies 的每一项都必须是字符串", at);
          continue;
        }
        std::string member(in_.Str(m));
        // A member may be a plan node, any collected override group name or a built-in policy.
        if (!ctx_.nodes.count(member) && !groupNames_.count(member) && !among(kBuiltinPolicies, member)) {
          reportedMissing = true;
          missing(fmt::format("{}: 成员「{}」不是节点或策略组，已移除（节点可能已下线或改名）", label, cutName(member)),
                  fmt::format("{}: 成员「{}」不是节点或策略组", label, cutName(member)), at);
          continue;
        }
        if (std::find(members.begin(), members.end(), member) != members.end()) {
          warn(fmt::format("{}: 成员「{}」重复，已去重", label, cutName(member)), at);
          continue;
        }
        members.push_back(std::move(member));
      }
    }
  }
  std::vector<std::string> uses;
  NodeId use = field(pairs, in_, "use");
  if (use != kNone && !in_.IsNull(use)) {
    if (!in_.IsSeq(use)) {
      error(label + ": use 必须是列表", lineOf(use));
    } else {
      NodeId list = in_.Deref(use);
      for (size_t i = 0; i < in_.Size(list); i++) {
        NodeId u = in_.Item(list, i);
        if (!in_.IsString(u)) {
          error(label + ": use 的每一项都必须是字符串", in_.Line(u));
          continue;
        }
        std::string provider(in_.Str(u));
        if (!ctx_.providers.count(provider)) {
          reportedMissing = true;
          missing(fmt::format("{}: 节点集合「{}」不存在，已移除", label, cutName(provider)),
                  fmt::format("{}: 节点集合「{}」不存在", label, cutName(provider)), in_.Line(u));
          continue;
        }
        if (std::find(uses.begin(), uses.end(), provider) == uses.end()) uses.push_back(std::move(provider));
      }
    }
  }
  // Reads a validated boolean back through its output text.
  auto option = [&](std::string_view key) {
    for (const auto& [k, v] : options) {
      if (k == key) return out_.doc.Str(v) == "true";
    }
    return false;
  };
  const bool includeAll = option("include-all") || option("include-all-proxies");
  // include-all-providers supplies members only when the plan has providers.
  const bool automatic = includeAll || (option("include-all-providers") && !ctx_.providers.empty());
  // A group left without members is given DIRECT in apply mode. In check mode it is an error
  // unless a missing-member error already explains it.
  if (members.empty() && uses.empty() && !automatic) {
    if (!check_) {
      members.push_back("DIRECT");
      warn(label + "没有可用的成员，已填入 DIRECT", line);
    } else if (!reportedMissing) {
      error(label + "没有任何成员", line);
    }
  }
  if (nameOK && ctx_.providers.count(name) && (!members.empty() || includeAll)) {
    error(label + ": 名称与节点集合（proxy-provider）重名，同名的策略组只能用 use 选择节点（不能有 proxies / include-all）",
          lineOf(nameNode));
  }
  // The graph entry is added even when other errors occur, so cycles through broken groups are
  // still reported. Removed members form no edges.
  if (nameOK) graph_.push_back(graphGroup{name, line, members});
  if (!nameOK || !typeOK || sink_.ErrorCount() != errorsBefore) return;

  NodeId out = out_.doc.NewMap();
  out_.doc.Set(out, "name", out_.doc.NewString(name));
  out_.doc.Set(out, "type", out_.doc.NewString(type));
  for (const auto& [k, v] : options) {
    if (k != "strategy" || type == "load-balance") out_.doc.Set(out, k, v);
  }
  if (!members.empty()) out_.doc.Set(out, "proxies", out_.doc.NewStringSeq(members));
  if (!uses.empty()) out_.doc.Set(out, "use", out_.doc.NewStringSeq(uses));
  keptGroups_.push_back(out);
}

// Each cycle among the groups once, at the group whose member closes it.
void ovValidator::cycles() {
  // This is a depth-first search. Meeting a member whose color is 1 (still on the path) closes a
  // cycle from that member to the end of the path. The identity is the sorted names, so one cycle
  // reached from different groups is reported once. Example: A lists B and B lists A. Visiting A
  // then B finds A on the path, and the error reads "B → A → B" at B's line.
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < graph_.size(); i++) index.emplace(graph_[i].name, i);
  std::vector<uint8_t> color(graph_.size());  // 0 new, 1 on the path, 2 done
  std::vector<size_t> path;
  std::unordered_set<std::string> reported;
  auto report = [&](size_t closing, size_t target) {
    auto from = std::find(path.begin(), path.end(), target);
    std::vector<std::string> names;
    for (auto it = from; it != path.end(); it++) names.push_back(graph_[*it].name);
    std::vector<std::string> key = names;
    std::sort(key.begin(), key.end());
    std::string identity;
    for (const auto& n : key) identity += n + '\n';
    if (!reported.insert(identity).second) return;
    std::vector<std::string> shown = {graph_[closing].name};
    for (const auto& n : names) shown.push_back(n);
    std::string text;
    for (size_t i = 0; i < shown.size(); i++) {
      // At most ten names are shown before "…".
      if (i == 10) {
        text += " → …";
        break;
      }
      if (i > 0) text += " → ";
      text += cutName(shown[i]);
    }
    error("策略组循环引用：" + text, graph_[closing].line);
  };
  // std::function allows the lambda to call itself. Recursion depth is at most the number of
  // groups with valid names.
  std::function<void(size_t)> visit = [&](size_t g) {
    color[g] = 1;
    path.push_back(g);
    for (const auto& m : graph_[g].members) {
      auto it = index.find(m);
      if (it == index.end()) continue;
      if (color[it->second] == 1) report(g, it->second);
      else if (color[it->second] == 0) visit(it->second);
    }
    path.pop_back();
    color[g] = 2;
  };
  for (size_t i = 0; i < graph_.size(); i++) {
    if (color[i] == 0) visit(i);
  }
}

// An absent rules key is only a warning, while a null or empty list is an error. Each string item
// must parse, name only rule sets present in providerNames_, and target a collected group, a node
// or a built-in target. Kept lines are parseRule's text, with FINAL rewritten.
void ovValidator::rules() {
  if (!rulesPresent_) {
    warn("覆写里没有 rules：生成的配置将没有任何规则，所有流量直连", 0);
    return;
  }
  const uint32_t line = rulesLine_;
  if (in_.IsNull(rulesNode_) || (in_.IsSeq(rulesNode_) && in_.Size(in_.Deref(rulesNode_)) == 0)) {
    error("rules 不能为空", line);
    return;
  }
  if (!in_.IsSeq(rulesNode_)) {
    error("rules 必须是列表", line);
    return;
  }
  NodeId list = in_.Deref(rulesNode_);
  inputStats_.Rules = static_cast<int>(in_.Size(list));
  if (in_.Size(list) > kMaxOverrideRules) {
    error(fmt::format("规则过多（最多 {} 条）", kMaxOverrideRules), line);
    return;
  }
  for (size_t i = 0; i < in_.Size(list); i++) {
    NodeId item = in_.Item(list, i);
    const uint32_t at = in_.Line(item);
    if (!in_.IsString(item)) {
      error(fmt::format("第 {} 条规则必须是字符串", i + 1), at);
      continue;
    }
    std::string_view text = TrimSpace(in_.Str(item));
    std::string shown = cutName(text);
    auto rule = parseRule(text);
    if (!rule) {
      error(fmt::format("规则「{}」: {}", shown, rule.error()), at);
      continue;
    }
    if (rule->final) warn(fmt::format("规则「{}」: FINAL 已改为 MATCH", shown), at);
    auto undefined = std::find_if(rule->ruleSets.begin(), rule->ruleSets.end(),
                                  [&](const std::string& s) { return !providerNames_.count(s); });
    if (undefined != rule->ruleSets.end()) {
      // Only the first undefined rule set of a rule is reported.
      missing(fmt::format("规则「{}」引用的规则集「{}」未定义，已跳过", shown, cutName(*undefined)),
              fmt::format("规则「{}」引用的规则集「{}」未在 rule-providers 中定义", shown, cutName(*undefined)), at);
      continue;
    }
    const std::string& target = rule->target;
    if (!groupNames_.count(target) && !ctx_.nodes.count(target) && !among(kRuleTargets, target)) {
      missing(fmt::format("规则「{}」的目标「{}」不是策略组或节点，已跳过", shown, cutName(target)),
              fmt::format("规则「{}」的目标「{}」不是策略组或节点", shown, cutName(target)), at);
      continue;
    }
    keptRules_.push_back(std::move(rule->line));
  }
  // The type is read as the text before the first comma, so the first MATCH among kept rules is
  // found. Example: with five kept rules and MATCH at index 2, the warning says 2 rules after it
  // never apply.
  auto match = std::find_if(keptRules_.begin(), keptRules_.end(), [](const std::string& r) {
    return ToUpper(r.substr(0, r.find(','))) == "MATCH";
  });
  if (match == keptRules_.end()) {
    warn("没有 MATCH 兜底规则：未匹配任何规则的流量将直连", 0);
  } else if (match + 1 != keptRules_.end()) {
    warn(fmt::format("MATCH 不是最后一条规则：其后的 {} 条规则不会生效", keptRules_.end() - match - 1), 0);
  }
}

// Each name the plan needs must still be defined by the override. These errors have no line, so
// they use 0. A need that occurs in several places is shown once, with its count.
void ovValidator::checkNeeds() {
  for (const auto& need : ctx_.needs) {
    std::string prefix = need.count > 1 ? fmt::format("{} 等 {} 处", need.where, need.count) : need.where + " ";
    if (need.ruleSet && !providersUnusable_ && !providerNames_.count(need.name)) {
      error(fmt::format("{}需要规则集「{}」（请保留这个规则集）", prefix, cutName(need.name)), 0);
    } else if (!need.ruleSet && !groupsUnusable_ && !groupNames_.count(need.name)) {
      error(fmt::format("{}需要策略组「{}」（请保留这个策略组）", prefix, cutName(need.name)), 0);
    }
  }
}

// When readOverride yields no document, no pass runs and only what it recorded in sink_ is listed.
// Any error returns no sections, with the input counts. Otherwise groups and rule sets are
// assembled in input order. rules is emitted whenever its key was present, even if every rule was
// skipped.
OverrideValidation ovValidator::run(std::string_view text) {
  OverrideValidation result;
  if (auto doc = readOverride(text, sink_)) {
    in_ = std::move(*doc);
    topLevel();
    collectGroups();
    providers();
    groups();
    rules();
    checkNeeds();
  }
  result.issues = sink_.list();
  if (sink_.ErrorCount() > 0) {
    result.stats = inputStats_;
    return result;
  }
  OverrideSections& s = out_;
  if (!keptGroups_.empty()) {
    s.groups = s.doc.NewSeq();
    s.doc.SetChildren(s.groups, keptGroups_);
  }
  if (!keptProviders_.empty()) {
    s.providers = s.doc.NewMap();
    for (const auto& [name, def] : keptProviders_) s.doc.Set(s.providers, name, def);
  }
  if (rulesPresent_) s.rules = s.doc.NewStringSeq(keptRules_);
  result.stats = OverrideStats{static_cast<int>(keptGroups_.size()), static_cast<int>(keptProviders_.size()),
                               static_cast<int>(keptRules_.size())};
  result.sections = std::move(out_);
  return result;
}

}  // namespace

// Builds a fresh validator per call over the shared state_.
OverrideValidation OverrideContext::Validate(std::string_view text, OverrideMode mode) const {
  return ovValidator(*state_, mode).run(text);
}

// Lists the distinct, non-empty string names under proxy-groups in order, without validating them.
// Reader issues go to a local sink and are discarded. Unlike the validator, this function reads
// keys with Get and does not follow "<<" merges.
std::vector<std::string> OverrideGroupNames(std::string_view text) {
  std::vector<std::string> names;
  issueSink sink;
  auto doc = readOverride(text, sink);
  if (!doc) return names;
  NodeId list = doc->Get(doc->Root(), "proxy-groups");
  if (!doc->IsSeq(list)) return names;
  list = doc->Deref(list);
  for (size_t i = 0; i < doc->Size(list); i++) {
    NodeId g = doc->Item(list, i);
    auto name = doc->IsMap(g) ? doc->GetString(g, "name") : std::nullopt;
    if (name && !name->empty() && std::find(names.begin(), names.end(), *name) == names.end()) {
      names.emplace_back(*name);
    }
  }
  return names;
}

}  // namespace quorlan::mihomo
