// The starter text of the override editor: the plan's groups, rule providers
// and rules, without anything that would show the plan's nodes or DNS servers
// (server addresses, passwords, hosts named in filters or rule sets).
#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>

#include "mihomo/override_internal.h"

namespace quorlan::mihomo {

namespace {

// Words of the core's configuration format that say nothing about a plan.
constexpr std::array<std::string_view, 105> kProtocolWords = {
    "http", "https", "tls", "tcp", "udp", "ws", "wss", "grpc", "h2", "h3", "quic", "http/1.1", "websocket",
    "xhttp", "auto", "none", "true", "false", "null", "file", "inline", "plain", "origin", "random", "randomized",
    "ss", "ssr", "vmess", "vless", "trojan", "snell", "socks", "socks5", "hysteria", "hysteria2", "tuic",
    "wireguard", "ssh", "mieru", "anytls", "direct", "reject", "system", "ipv4", "ipv6", "dual", "ipv4-prefer",
    "ipv6-prefer", "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "xtls-rprx-vision",
    "packetaddr", "xudp", "salamander", "bbr", "cubic", "new_reno", "native", "fake-ip", "redir-host", "normal",
    "blacklist", "whitelist", "rule", "global", "yaml", "text", "mrs", "domain", "ipcidr", "classical",
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-cfb", "aes-256-cfb", "aes-128-ctr", "aes-256-ctr",
    "rc4-md5", "chacha20", "chacha20-ietf", "chacha20-poly1305", "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305", "obfs", "v2ray-plugin", "shadow-tls", "restls", "gost-plugin", "kcptun",
    "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "http_simple", "http_post", "tls1.2_ticket_auth"};

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). For example, "日本" is 6 bytes
// but 2 characters.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// A set of strings whose presence in a scalar hides that scalar. Calls go Add and Remove, then
// Seal once, then In or InTree.
class secretMatcher {
 public:
  void Add(std::string_view candidate) {
    candidate = TrimSpace(candidate);
    if (!worthHiding(candidate)) return;
    secrets_.emplace(candidate);
    if (size_t scheme = candidate.find("://"); scheme != std::string_view::npos) {
      std::string_view host = candidate.substr(scheme + 3);
      host = host.substr(0, host.find_first_of("/?#"));
      if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
      if (host.starts_with('[')) {
        // For a bracketed IPv6 host, the brackets and anything after ']' are dropped. An unclosed
        // bracket keeps everything after '['.
        host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
      } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        // rfind drops only the part after the last colon, taken as a port.
        host = host.substr(0, colon);
      }
      host = TrimSpace(host);
      if (worthHiding(host)) secrets_.emplace(host);
    }
  }
  // Used for names the editor must be able to show. It must come before Seal, because byPrefix_
  // points into secrets_.
  void Remove(const std::string& name) { secrets_.erase(name); }
  // Indexes the secrets by their first two bytes; call after the last change.
  void Seal() {
    // The index holds pointers to elements of secrets_. Any Add or Remove after Seal would leave
    // the index stale. Each secret has at least 4 characters, so reading two bytes from it is in
    // range.
    for (const auto& s : secrets_) byPrefix_[prefix(s, 0)].push_back(&s);
  }
  bool In(std::string_view text) const {
    // Every start position is tried, but only secrets that share the two bytes at i are compared.
    // Text shorter than 2 bytes never matches.
    for (size_t i = 0; i + 1 < text.size(); i++) {
      auto it = byPrefix_.find(prefix(text, i));
      if (it == byPrefix_.end()) continue;
      for (const std::string* s : it->second) {
        // compare clamps the length at the end of `text`, so a secret longer than the remaining
        // text compares unequal.
        if (text.compare(i, s->size(), *s) == 0) return true;
      }
    }
    return false;
  }
  // Any scalar below `n` (keys too) holds a secret.
  bool InTree(const Document& doc, NodeId n) const {
    n = doc.Deref(n);
    // A scalar is checked by its text whatever its type, so a number or a bool can also hide a
    // node.
    if (doc.kind(n) == yamldoc::Kind::Scalar) return In(doc.Text(n));
    // A mapping's kids are its keys and values in turn, like a list's items.
    for (size_t i = 0; i < doc.Size(n); i++) {
      if (InTree(doc, doc.Item(n, i))) return true;
    }
    return false;
  }

 private:
  static uint16_t prefix(std::string_view s, size_t i) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[i]) << 8 | static_cast<unsigned char>(s[i + 1]));
  }
  static bool worthHiding(std::string_view s) {
    // Worked cases: "abc" is too short, "1234" is all digits, "TLS" lowers to a protocol word,
    // while "abcd" is kept.
    if (charCount(s) < 4) return false;
    if (std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::find(kProtocolWords.begin(), kProtocolWords.end(), ToLower(s)) == kProtocolWords.end();
  }
  std::unordered_set<std::string> secrets_;
  std::unordered_map<uint16_t, std::vector<const std::string*>> byPrefix_;
};

// Every string below `n`: list elements and mapping values (keys too when
// asked).
void eachString(const Document& doc, NodeId n, bool keys, const std::function<void(std::string_view)>& fn) {
  n = doc.Deref(n);
  switch (doc.kind(n)) {
    case yamldoc::Kind::Scalar:
      // Only string-typed scalars are reported. For example, a port such as 443 written as a
      // number never becomes a secret.
      if (doc.type(n) == yamldoc::Type::Str) fn(doc.Text(n));
      return;
    case yamldoc::Kind::Sequence:
      for (size_t i = 0; i < doc.Size(n); i++) eachString(doc, doc.Item(n, i), keys, fn);
      return;
    case yamldoc::Kind::Mapping:
      for (size_t i = 0; i < doc.Size(n) / 2; i++) {
        if (keys) eachString(doc, doc.Key(n, i), keys, fn);
        eachString(doc, doc.Value(n, i), keys, fn);
      }
      return;
    default: return;
  }
}

std::vector<std::string> groupNames(const Document& doc, NodeId root) {
  std::vector<std::string> names;
  NodeId list = doc.Get(root, "proxy-groups");
  if (!doc.IsSeq(list)) return names;
  list = doc.Deref(list);
  for (size_t i = 0; i < doc.Size(list); i++) {
    NodeId g = doc.Item(list, i);
    if (auto n = doc.IsMap(g) ? doc.GetString(g, "name") : std::nullopt) names.emplace_back(*n);
  }
  return names;
}

// Gathers strings from dns, hosts (keys too), every proxy field except name, and all proxy
// providers. It then removes the names the override may show and seals the set.
secretMatcher secrets(const Document& doc, NodeId root, const OverrideContext& ctx) {
  secretMatcher m;
  auto add = [&](std::string_view s) { m.Add(s); };
  NodeId dns = doc.Get(root, "dns");
  if (doc.IsMap(dns)) {
    NodeId d = doc.Deref(dns);
    for (size_t i = 0; i < doc.Size(d) / 2; i++) {
      NodeId v = doc.Value(d, i);
      // Keys of any "*-policy" map under dns are domain patterns. They are added here because
      // eachString below is called without keys.
      if (doc.Str(doc.Key(d, i)).ends_with("-policy") && doc.IsMap(v)) {
        NodeId p = doc.Deref(v);
        for (size_t j = 0; j < doc.Size(p) / 2; j++) add(doc.Str(doc.Key(p, j)));
      }
    }
    eachString(doc, dns, false, add);
  }
  if (NodeId hosts = doc.Get(root, "hosts"); doc.IsMap(hosts)) eachString(doc, hosts, true, add);
  NodeId proxies = doc.Get(root, "proxies");
  if (doc.IsSeq(proxies)) {
    proxies = doc.Deref(proxies);
    for (size_t i = 0; i < doc.Size(proxies); i++) {
      NodeId p = doc.Item(proxies, i);
      if (!doc.IsMap(p)) continue;
      p = doc.Deref(p);
      for (size_t j = 0; j < doc.Size(p) / 2; j++) {
        if (doc.Str(doc.Key(p, j)) != "name") eachString(doc, doc.Value(p, j), false, add);
      }
    }
  }
  if (NodeId providers = doc.Get(root, "proxy-providers"); doc.IsMap(providers)) {
    eachString(doc, providers, false, add);
  }
  // Node, provider and group names are removed even when they were also collected. Otherwise any
  // group field or rule naming them would be hidden.
  for (const auto& n : ctx.Nodes) m.Remove(n);
  for (const auto& n : ctx.ProxyProviders) m.Remove(n);
  for (const auto& n : groupNames(doc, root)) m.Remove(n);
  m.Seal();
  return m;
}

std::string headerNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    std::string shown = cutName(n);
    std::string clean;
    for (size_t i = 0; i < shown.size(); i++) {
      unsigned char c = static_cast<unsigned char>(shown[i]);
      // Control characters, U+0085, U+2028 and U+2029 become spaces, so a name cannot end the
      // one-line "#" comment and start YAML content.
      if (c < 0x20 || c == 0x7f) {
        clean += ' ';
      } else if (shown.compare(i, 3, "\u2028") == 0 || shown.compare(i, 3, "\u2029") == 0 ||
                 shown.compare(i, 2, "\u0085") == 0) {
        clean += ' ';
        // U+0085 takes 2 bytes (C2 85) and the other two take 3 (E2 80 A8/A9), so i moves on by 1
        // or 2 more on top of the loop step.
        i += shown[i] == '\xc2' ? 1 : 2;
      } else {
        clean += shown[i];
      }
    }
    // Names are joined with "、", each wrapped in 「」.
    out += (out.empty() ? "「" : "、「") + clean + "」";
  }
  return out;
}

std::string overrideHeader(int hidden, const std::vector<ovNeed>& needs) {
  std::string h = "# 配置覆写：这里的 proxy-groups / rule-providers / rules 会整体替换配置自带的部分。\n"
                  "# 节点与 DNS 始终来自配置本身（这里不显示，也不能修改）。\n";
  if (hidden > 0) h += fmt::format("# 已隐藏 {} 项涉及节点/DNS 信息的内容。\n", hidden);
  std::vector<std::string> groups, ruleSets;
  for (const auto& n : needs) (n.ruleSet ? ruleSets : groups).push_back(n.name);
  if (!groups.empty()) h += "# 节点或 DNS 通过这些策略组连接，请保留（不要删除或改名）：" + headerNames(groups) + "\n";
  if (!ruleSets.empty()) h += "# DNS 使用这些规则集，请保留（不要删除或改名）：" + headerNames(ruleSets) + "\n";
  return h;
}

constexpr std::string_view kStarterLine = "# 配置里没有策略组，下面是一个起步模板。\n";

// Used when the plan has neither groups nor rule providers; nothing is copied, so the hidden count
// is 0. include-all is chosen when proxy providers exist so their nodes are included too,
// otherwise include-all-proxies.
std::string templateText(bool hasProviders, const std::vector<ovNeed>& needs) {
  return overrideHeader(0, needs) + std::string(kStarterLine) + "\n" +
         fmt::format("proxy-groups:\n  - name: {}\n    type: select\n    {}: true\nrules:\n  - MATCH,{}\n",
                     kStarterGroup, hasProviders ? "include-all" : "include-all-proxies", kStarterGroup);
}

// Placeholders in the private-use area for the characters above U+FFFF, which
// the writer would escape; mapped back after writing.
class astralPlaceholders {
 public:
  // Replaces the characters in every scalar below `n`.
  void Hide(Document& doc, NodeId n) {
    // Private-use characters already in the text are collected first, so no placeholder collides
    // with one.
    collectUsed(doc, n);
    hide(doc, n);
  }
  std::string Restore(std::string_view text) const {
    std::string out;
    out.reserve(text.size() + back_.size());
    for (size_t i = 0; i < text.size(); i++) {
      // Byte 0xEE starts the 3-byte encodings of U+E000..U+EFFF. Only sequences that are known
      // placeholders are replaced; any other one is copied as is.
      if (text[i] == '\xee' && i + 3 <= text.size()) {
        auto it = back_.find(std::string(text.substr(i, 3)));
        if (it != back_.end()) {
          out += it->second;
          // Together with the loop's own step, this skips all 3 placeholder bytes.
          i += 2;
          continue;
        }
      }
      out += text[i];
    }
    return out;
  }

 private:
  // Encodes a code point below 0x10000 as 3-byte UTF-8. For example, 0xE000 gives EE 80 80.
  static std::string encode(uint32_t cp) {
    std::string s;
    s += static_cast<char>(0xe0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
    return s;
  }
  void collectUsed(const Document& doc, NodeId n) {
    n = doc.Deref(n);
    if (doc.kind(n) == yamldoc::Kind::Scalar) {
      std::string_view t = doc.Text(n);
      for (size_t i = 0; i + 2 < t.size(); i++) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        // For example, bytes EE 80 81 give 0xE000 | 0 << 6 | 1 = 0xE001.
        if (c == 0xee) used_.insert(0xe000 | ((t[i + 1] & 0x3f) << 6) | (t[i + 2] & 0x3f));
      }
      return;
    }
    // A mapping's children include its keys, so keys are scanned too.
    for (NodeId kid : doc.Children(n)) collectUsed(doc, kid);
  }
  NodeId hide(Document& doc, NodeId n) {
    n = doc.Deref(n);
    if (doc.kind(n) != yamldoc::Kind::Scalar) {
      // Changed scalars become new nodes, so the container's child list is rebuilt with the
      // returned ids.
      std::vector<NodeId> kids = doc.Children(n);
      for (NodeId& kid : kids) kid = hide(doc, kid);
      doc.SetChildren(n, kids);
      return n;
    }
    std::string_view t = doc.Text(n);
    std::string out;
    bool changed = false;
    for (size_t i = 0; i < t.size(); i++) {
      // A lead byte 11110xxx (>> 3 == 0x1e) starts a 4-byte character. A truncated one at the end
      // of the text is copied unchanged.
      if ((static_cast<unsigned char>(t[i]) >> 3) != 0x1e || i + 4 > t.size()) {
        out += t[i];
        continue;
      }
      std::string original(t.substr(i, 4));
      auto it = forward_.find(original);
      if (it == forward_.end()) {
        while (next_ <= 0xefff && used_.count(next_)) next_++;
        if (next_ > 0xefff) {
          out += t[i];
          continue;
        }
        // The same astral character reuses its placeholder across scalars, and back_ maps the
        // placeholder back for Restore.
        it = forward_.emplace(original, encode(next_++)).first;
        back_.emplace(it->second, original);
      }
      out += it->second;
      i += 3;
      changed = true;
    }
    // Unchanged scalars keep their node. Changed ones get a new scalar of the same type, which the
    // parent's SetChildren puts in place.
    return changed ? doc.NewScalar(out, doc.type(n)) : n;
  }
  std::unordered_set<uint32_t> used_;
  uint32_t next_ = 0xe000;
  std::unordered_map<std::string, std::string> forward_, back_;
};

// Removes every "path" field (any letter case) of a provider.
void removePaths(Document& doc, NodeId def) {
  if (!doc.IsMap(def)) return;
  def = doc.Deref(def);
  std::vector<NodeId> kept;
  for (size_t i = 0; i < doc.Size(def) / 2; i++) {
    // Keys are compared lower-cased, so "Path" and "PATH" go too. Because this runs before the
    // secret check, a path neither shows nor hides its provider.
    if (ToLower(doc.Str(doc.Key(def, i))) == "path") continue;
    kept.push_back(doc.Key(def, i));
    kept.push_back(doc.Value(def, i));
  }
  doc.SetChildren(def, kept);
}

}  // namespace

Result<OverrideDefault> OverrideContext::DefaultText() const {
  std::string_view raw = state_->raw;
  // raw is empty for contexts made by contextOfPlan without the plan's bytes.
  if (raw.empty()) return Fail("没有可用的配置内容");
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  auto parsed = yamldoc::Parse(raw, yamldoc::ParseOptions{.maxBytes = kMaxPlanBytes});
  if (!parsed) return Fail(subscriptionYAMLError(parsed.error()));
  Document& doc = *parsed;
  auto planned = planRoot(doc);
  if (!planned) return Fail(planned.error());
  const NodeId root = *planned;
  // The secrets come from this fresh tree, but the names to keep visible come from this context's
  // Nodes and ProxyProviders.
  const secretMatcher secret = secrets(doc, root, *this);

  NodeId groups = doc.Get(root, "proxy-groups");
  NodeId providers = doc.Get(root, "rule-providers");
  const bool hasGroups = doc.IsSeq(groups) && doc.Size(doc.Deref(groups)) > 0;
  const bool hasProviders = doc.IsMap(providers) && doc.Size(doc.Deref(providers)) > 0;
  // With neither groups nor rule providers the template is returned, even when the plan has rules.
  if (!hasGroups && !hasProviders) return OverrideDefault{templateText(!ProxyProviders.empty(), Needs()), 0};
  int hidden = 0;

  NodeId out = doc.NewMap(yamldoc::Style::Block);
  if (hasGroups) {
    groups = doc.Deref(groups);
    for (NodeId g : doc.Children(groups)) {
      if (!doc.IsMap(g)) continue;
      g = doc.Deref(g);
      std::vector<NodeId> kept;
      for (size_t i = 0; i < doc.Size(g) / 2; i++) {
        std::string_view key = doc.Str(doc.Key(g, i));
        // name, type, proxies and use are always kept. Any other field holding a secret is dropped
        // and counted, e.g. a filter that mentions a server host.
        bool always = key == "name" || key == "type" || key == "proxies" || key == "use";
        if (!always && secret.InTree(doc, doc.Value(g, i))) {
          hidden++;
          continue;
        }
        kept.push_back(doc.Key(g, i));
        kept.push_back(doc.Value(g, i));
      }
      doc.SetChildren(g, kept);
    }
    // The filtered group list is placed under `out` as it stands; it edits the parsed copy, not
    // the context's plan.
    doc.Set(out, "proxy-groups", groups);
  } else {
    // A starter group is built only when rule providers exist without groups, matching the
    // template's group.
    NodeId starter = doc.NewMap();
    doc.Set(starter, "name", doc.NewString(kStarterGroup));
    doc.Set(starter, "type", doc.NewString("select"));
    doc.Set(starter, ProxyProviders.empty() ? "include-all-proxies" : "include-all", doc.NewBool(true));
    NodeId list = doc.NewSeq();
    doc.Push(list, starter);
    doc.Set(out, "proxy-groups", list);
  }

  std::unordered_set<std::string> removedProviders;
  if (hasProviders) {
    providers = doc.Deref(providers);
    std::vector<NodeId> kept;
    for (size_t i = 0; i < doc.Size(providers) / 2; i++) {
      NodeId def = doc.Value(providers, i);
      removePaths(doc, def);
      if (secret.InTree(doc, def)) {
        hidden++;
        // Hidden provider names are remembered, so rules that use them are dropped as well.
        removedProviders.emplace(doc.Str(doc.Key(providers, i)));
        continue;
      }
      kept.push_back(doc.Key(providers, i));
      kept.push_back(def);
    }
    doc.SetChildren(providers, kept);
    // The rule-providers key is left out when every provider was hidden.
    if (!kept.empty()) doc.Set(out, "rule-providers", providers);
  }

  NodeId rules = doc.Get(root, "rules");
  // Absent or null rules add no key. A rules value that is not a list is copied as is, without
  // filtering.
  if (rules != kNone && !doc.IsNull(rules)) {
    if (doc.IsSeq(rules)) {
      rules = doc.Deref(rules);
      std::vector<NodeId> kept;
      for (NodeId r : doc.Children(rules)) {
        bool drop = secret.InTree(doc, r);
        if (!drop && doc.IsString(r)) {
          auto parsedRule = parseRule(doc.Str(r));
          // A line that fails to parse is kept unless it holds a secret.
          drop = parsedRule && std::any_of(parsedRule->ruleSets.begin(), parsedRule->ruleSets.end(),
                                           [&](const std::string& s) { return removedProviders.count(s) > 0; });
        }
        if (drop) {
          hidden++;
          continue;
        }
        kept.push_back(r);
      }
      doc.SetChildren(rules, kept);
      if (!kept.empty()) doc.Set(out, "rules", rules);
    } else {
      doc.Set(out, "rules", rules);
    }
  }
  // Find below 0 means there is no rules key. With a starter group, a MATCH rule pointing at it is
  // added.
  if (!hasGroups && doc.Find(out, "rules") < 0) {
    std::vector<std::string> match = {"MATCH," + std::string(kStarterGroup)};
    doc.Set(out, "rules", doc.NewStringSeq(match));
  }

  astralPlaceholders astral;
  // Placeholders go in before Emit and are swapped back after it, so characters above U+FFFF such
  // as emoji appear literally in the text.
  astral.Hide(doc, out);
  auto written = yamldoc::Emit(doc, out, yamldoc::EmitOptions{.sortKeys = false, .indent = 2});
  if (!written) return Fail(Error::Wrap(written.error(), "write override"));
  std::string text = overrideHeader(hidden, Needs());
  // The starter line is added only when the group list was generated.
  if (!hasGroups) text += kStarterLine;
  return OverrideDefault{text + "\n" + astral.Restore(*written), hidden};
}

}  // namespace quorlan::mihomo
