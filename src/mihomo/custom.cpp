// The user's providers, groups and rules merged into the service's plan, and
// the pruning of plan groups nothing refers to. Nothing here fails: what does
// not fit the current plan is left out with a log line.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "logx/log.h"
#include "mihomo/internal.h"

namespace quorlan::mihomo {

namespace {

// Steps a filter may take on one node name: stands for one second of
// matching, so a pathological expression costs little per name.
constexpr uint32_t kFilterMatchLimit = 1'000'000;
// Caps PCRE2's backtracking depth for each match, alongside the step limit above.
constexpr uint32_t kFilterDepthLimit = 10'000;

using NameSet = std::unordered_set<std::string>;

// Names of the mappings of a root list ("proxies", "proxy-groups").
std::vector<std::string> namesOf(const Document& doc, NodeId root, std::string_view key) {
  // Entries that are not mappings, or that lack a string name, are skipped; a missing or
  // non-sequence key gives an empty list.
  std::vector<std::string> out;
  NodeId list = doc.Get(root, key);
  if (!doc.IsSeq(list)) return out;
  list = doc.Deref(list);
  for (size_t i = 0; i < doc.Size(list); i++) {
    NodeId m = doc.Item(list, i);
    if (!doc.IsMap(m)) continue;
    if (auto n = doc.GetString(m, "name")) out.emplace_back(*n);
  }
  return out;
}

std::vector<std::string> keysOf(const Document& doc, NodeId map) {
  std::vector<std::string> out;
  if (!doc.IsMap(map)) return out;
  map = doc.Deref(map);
  // A map's Size counts keys and values together, so it holds Size/2 entries; each key is read as
  // a string.
  for (size_t i = 0; i < doc.Size(map) / 2; i++) out.emplace_back(doc.Str(doc.Key(map, i)));
  return out;
}

// The mapping under a root key, created (or replaced) when it is not one.
NodeId mapAt(Document& doc, NodeId root, std::string_view key) {
  // Any non-map value at key, including a missing one, is replaced by a new empty map.
  NodeId m = doc.Get(root, key);
  if (doc.IsMap(m)) return doc.Deref(m);
  m = doc.NewMap();
  doc.Set(root, key, m);
  return m;
}

NodeId seqAt(Document& doc, NodeId root, std::string_view key) {
  NodeId s = doc.Get(root, key);
  if (doc.IsSeq(s)) return doc.Deref(s);
  s = doc.NewSeq();
  doc.Set(root, key, s);
  return s;
}

class Filter {
 public:
  // A pattern that fails to compile leaves ok() false; PCRE2_UTF makes node names match as UTF-8.
  explicit Filter(const std::string& pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &err, &off,
                          nullptr);
    if (!code_) return;
    match_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    ctx_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(ctx_, kFilterMatchLimit);
    pcre2_set_depth_limit(ctx_, kFilterDepthLimit);
  }
  ~Filter() {
    pcre2_match_context_free(ctx_);
    pcre2_match_data_free(match_);
    pcre2_code_free(code_);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // All three handles must exist; Matches is only called when this holds.
  bool ok() const { return code_ != nullptr && match_ != nullptr && ctx_ != nullptr; }
  // A match that runs out of steps counts as no match.
  bool Matches(std::string_view name) const {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, match_, ctx_);
    // Negative codes cover both no match and a hit match or depth limit; a return of zero still
    // counts as a match.
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* match_ = nullptr;
  pcre2_match_context* ctx_ = nullptr;
};

}  // namespace

void injectCustomProviders(Document& doc, NodeId root, const std::vector<CustomProvider>& providers) {
  if (providers.empty()) return;
  // Built-in targets plus the plan's groups and proxies; only a proxy provider is checked against
  // these names.
  NameSet inUse = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "GLOBAL"};
  for (auto& n : namesOf(doc, root, "proxy-groups")) inUse.insert(std::move(n));
  for (auto& n : namesOf(doc, root, "proxies")) inUse.insert(std::move(n));
  for (const auto& p : providers) {
    if (p.Kind == "proxy" && inUse.count(p.Name)) {
      logx::Warnf("custom proxy-provider {} skipped: name already used by a plan group/proxy", Quote(p.Name));
      continue;
    }
    // An interval below 1 becomes 3600 seconds.
    int interval = p.Interval < 1 ? 3600 : p.Interval;
    NodeId def = doc.NewMap();
    doc.Set(def, "type", doc.NewString("http"));
    doc.Set(def, "url", doc.NewString(p.URL));
    doc.Set(def, "interval", doc.NewInt(interval));
    if (p.Kind == "rule") {
      doc.Set(def, "behavior", doc.NewString(p.Behavior));
      if (!p.Format.empty() && p.Format != "yaml") doc.Set(def, "format", doc.NewString(p.Format));
      doc.Set(mapAt(doc, root, "rule-providers"), p.Name, def);
    } else if (p.Kind == "proxy") {
      NodeId hc = doc.NewMap();
      doc.Set(hc, "enable", doc.NewBool(true));
      doc.Set(hc, "url", doc.NewString(HealthCheckURL()));
      // Proxy providers get a health check every 300 seconds against HealthCheckURL.
      doc.Set(hc, "interval", doc.NewInt(300));
      doc.Set(def, "health-check", hc);
      doc.Set(mapAt(doc, root, "proxy-providers"), p.Name, def);
    }
  }
}

void injectCustomGroups(Document& doc, NodeId root, const std::vector<CustomGroup>& groups) {
  if (groups.empty()) return;
  // Unlike the rule targets, PASS and GLOBAL are not valid group members here.
  NameSet planNames = {"DIRECT", "REJECT", "REJECT-DROP"};
  for (auto& n : namesOf(doc, root, "proxy-groups")) planNames.insert(std::move(n));
  std::vector<std::string> nodes = namesOf(doc, root, "proxies");
  for (const auto& n : nodes) planNames.insert(n);
  NameSet providers;
  // Provider names, including custom ones added earlier by injectCustomProviders, are what a
  // group's use may list and what a group name must not take.
  for (auto& k : keysOf(doc, doc.Get(root, "proxy-providers"))) providers.insert(std::move(k));

  struct Pending {
    const CustomGroup* g;
    std::vector<std::string> filtered;  // plan nodes the filter selects
    std::vector<std::string> members;
    std::vector<std::string> uses;
  };
  std::vector<Pending> remaining;
  for (const auto& g : groups) {
    if (planNames.count(g.Name)) {
      logx::Warnf("custom group {} skipped: name already exists in the plan", Quote(g.Name));
      continue;
    }
    if (providers.count(g.Name)) {
      logx::Warnf("custom group {} skipped: a proxy-provider has that name", Quote(g.Name));
      continue;
    }
    Pending p{&g, {}, {}, {}};
    // The filter is run against plan proxies only, and a pattern that fails to compile selects
    // none. For provider nodes the filter key is written below.
    if (!g.Filter.empty()) {
      Filter f(g.Filter);
      if (f.ok()) {
        for (const auto& n : nodes) {
          if (f.Matches(n)) p.filtered.push_back(n);
        }
      }
    }
    remaining.push_back(std::move(p));
  }

  // Resolve until a pass drops nothing: a group that only lists groups that
  // were dropped is dropped in the next pass.
  for (bool dropped = true; dropped;) {
    dropped = false;
    NameSet live;
    // live holds the groups still kept at the start of this pass. For example, A lists only B, and
    // B lists only X, which the plan lacks: pass one drops B, pass two drops A, and pass three
    // drops nothing and ends.
    for (const auto& p : remaining) live.insert(p.g->Name);
    std::vector<Pending> next;
    for (auto& p : remaining) {
      p.members.clear();
      p.uses.clear();
      NameSet seen;
      for (const auto& m : p.g->Proxies) {
        // Listed members come first in their given order, then filter matches; seen removes
        // duplicates across both.
        if ((planNames.count(m) || live.count(m)) && seen.insert(m).second) p.members.push_back(m);
      }
      for (const auto& n : p.filtered) {
        if (seen.insert(n).second) p.members.push_back(n);
      }
      for (const auto& u : p.g->Use) {
        if (providers.count(u)) p.uses.push_back(u);
      }
      if (p.members.empty() && p.uses.empty()) {
        logx::Warnf("custom group {} has no resolvable members; not emitted", Quote(p.g->Name));
        dropped = true;
        continue;
      }
      next.push_back(std::move(p));
    }
    remaining = std::move(next);
  }

  NameSet kept;
  for (const auto& p : remaining) kept.insert(p.g->Name);
  // proxy-groups is created only when at least one custom group survives.
  NodeId list = remaining.empty() ? kNone : seqAt(doc, root, "proxy-groups");
  for (const auto& p : remaining) {
    const CustomGroup& g = *p.g;
    for (const auto& m : g.Proxies) {
      // Warnings about unresolved members are logged once here, and only for the groups that
      // survive.
      if (!planNames.count(m) && !kept.count(m)) {
        logx::Warnf("custom group {}: member {} not in this plan, dropped", Quote(g.Name), Quote(m));
      }
    }
    for (const auto& u : g.Use) {
      if (!providers.count(u)) logx::Warnf("custom group {}: provider {} missing, dropped", Quote(g.Name), Quote(u));
    }
    NodeId out = doc.NewMap();
    doc.Set(out, "name", doc.NewString(g.Name));
    doc.Set(out, "type", doc.NewString(g.Type));
    if (!p.members.empty()) doc.Set(out, "proxies", doc.NewStringSeq(p.members));
    if (!p.uses.empty()) {
      doc.Set(out, "use", doc.NewStringSeq(p.uses));
      // filter goes out only together with use, since filter matches among plan proxies are
      // already listed under proxies.
      if (!g.Filter.empty()) doc.Set(out, "filter", doc.NewString(g.Filter));
    }
    if (g.Type != "select") {
      doc.Set(out, "url", doc.NewString(g.URL.empty() ? HealthCheckURL() : g.URL));
      // Groups other than select get a test URL (HealthCheckURL when none is set) and an interval,
      // which becomes 300 when below 1.
      doc.Set(out, "interval", doc.NewInt(g.Interval < 1 ? 300 : g.Interval));
      if (g.Type == "url-test" && g.Tolerance > 0) doc.Set(out, "tolerance", doc.NewInt(g.Tolerance));
    }
    // Custom groups are appended after the plan's groups.
    doc.Push(list, out);
  }
}

void injectCustomRules(Document& doc, NodeId root, const std::vector<std::string>& rules,
                       std::optional<std::string>& pendingMatch, std::vector<DroppedRule>& dropped) {
  if (rules.empty()) return;
  // Valid targets are the built-ins plus the plan's groups and proxies, so custom groups must be
  // injected first to serve as targets.
  NameSet targets = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "GLOBAL"};
  for (auto& n : namesOf(doc, root, "proxy-groups")) targets.insert(std::move(n));
  for (auto& n : namesOf(doc, root, "proxies")) targets.insert(std::move(n));
  // Read once here, so custom rule providers must be injected before this runs if RULE-SET lines
  // name them.
  NodeId ruleProviders = doc.Get(root, "rule-providers");

  auto drop = [&](size_t i, RuleDrop why) {
    const char* reason = why == RuleDrop::Target    ? "target not in this plan"
                         : why == RuleDrop::RuleSet ? "rule-set not in this plan"
                                                    : "only the first MATCH fallback applies";
    logx::Warnf("custom rule dropped ({}): {}", reason, rules[i]);
    // The index is the position in rules, so the caller can map each drop back to the user's line.
    dropped.push_back({.index = i, .why = why});
  };
  std::vector<std::string> kept;
  for (size_t i = 0; i < rules.size(); i++) {
    const std::string& line = rules[i];
    auto parts = Split(line, ',');
    // A MATCH line never enters rules. The first valid one goes to pendingMatch for the caller;
    // any later MATCH, or any MATCH when pendingMatch was already set on entry, is dropped as
    // SecondMatch.
    if (parts.size() == 2 && parts[0] == "MATCH") {
      if (!targets.count(std::string(parts[1]))) {
        drop(i, RuleDrop::Target);
      } else if (pendingMatch) {
        drop(i, RuleDrop::SecondMatch);
      } else {
        pendingMatch = line;
      }
      continue;
    }
    // Every other line needs exactly three fields (type, payload, target); a line with four fields
    // is dropped as a target error.
    if (parts.size() != 3 || !targets.count(std::string(parts[2]))) {
      drop(i, RuleDrop::Target);
      continue;
    }
    if (parts[0] == "RULE-SET" && (!doc.IsMap(ruleProviders) || doc.Find(ruleProviders, parts[1]) < 0)) {
      drop(i, RuleDrop::RuleSet);
      continue;
    }
    kept.push_back(line);
  }
  if (kept.empty()) return;
  NodeId list = seqAt(doc, root, "rules");
  std::vector<NodeId> kids;
  kids.reserve(kept.size() + doc.Size(list));
  for (const auto& l : kept) kids.push_back(doc.NewString(l));
  for (size_t i = 0; i < doc.Size(list); i++) kids.push_back(doc.Item(list, i));
  // Custom rules go before the plan's rules, in their given order, so they are matched first.
  doc.SetChildren(list, kids);
}

namespace {

std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A % not followed by two hex digits is copied as it stands: %41 becomes A, while %G1 stays
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// The proxy name is the last '&'-separated part after '#' that has no '='. For example,
// x#grp&h3=true gives grp; no '#', or no such part, gives nullopt.
std::optional<std::string> entryProxy(std::string_view entry) {
  size_t hash = entry.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string params = percentDecode(entry.substr(hash + 1));
  std::optional<std::string> name;
  for (auto p : Split(params, '&')) {
    if (!p.empty() && p.find('=') == std::string_view::npos) name = std::string(p);
  }
  return name;
}

// "dialer-proxy" with any letter case and "_" for "-".
bool isDialerKey(std::string_view k) {
  // Any match is exactly 12 characters long, e.g. Dialer_Proxy, so other lengths are rejected
  // before lowering.
  if (k.size() != 12) return false;
  std::string n = ToLower(k);
  std::replace(n.begin(), n.end(), '_', '-');
  return n == "dialer-proxy";
}

namespace {

void dialerOf(const Document& doc, NodeId map, std::vector<std::string>& out) {
  if (!doc.IsMap(map)) return;
  map = doc.Deref(map);
  for (size_t i = 0; i < doc.Size(map) / 2; i++) {
    NodeId k = doc.Key(map, i);
    NodeId v = doc.Value(map, i);
    // Only string keys with string values count.
    if (doc.IsString(k) && isDialerKey(doc.Str(k)) && doc.IsString(v)) out.emplace_back(doc.Str(v));
  }
}

}  // namespace

void collectPlanRefs(const Document& doc, NodeId root, NodeId dns, std::vector<std::string>& groups,
                     std::vector<std::string>& ruleSets) {
  NodeId proxies = doc.Get(root, "proxies");
  if (doc.IsSeq(proxies)) {
    proxies = doc.Deref(proxies);
    for (size_t i = 0; i < doc.Size(proxies); i++) dialerOf(doc, doc.Item(proxies, i), groups);
  }
  NodeId providers = doc.Get(root, "proxy-providers");
  if (doc.IsMap(providers)) {
    providers = doc.Deref(providers);
    for (size_t i = 0; i < doc.Size(providers) / 2; i++) {
      NodeId def = doc.Value(providers, i);
      if (!doc.IsMap(def)) continue;
      dialerOf(doc, def, groups);
      // A provider's own proxy field, and dialer keys under its override, also name groups.
      if (auto p = doc.GetString(def, "proxy")) groups.emplace_back(*p);
      dialerOf(doc, doc.Get(def, "override"), groups);
    }
  }
  if (!doc.IsMap(dns)) return;
  eachEntry(doc, doc.Get(dns, "proxy-server-nameserver"), [&](std::string_view e) {
    if (auto p = entryProxy(e)) groups.push_back(*p);
  });
  NodeId policy = doc.Get(dns, "nameserver-policy");
  if (!doc.IsMap(policy)) return;
  policy = doc.Deref(policy);
  for (size_t i = 0; i < doc.Size(policy) / 2; i++) {
    eachEntry(doc, doc.Value(policy, i), [&](std::string_view e) {
      if (auto p = entryProxy(e)) groups.push_back(*p);
    });
    std::string key(doc.Str(doc.Key(policy, i)));
    std::string lower = ToLower(key);
    // Keys without rule-set:, or that also name geosite:, give no rule sets.
    if (lower.find("rule-set:") == std::string::npos || lower.find("geosite:") != std::string::npos) continue;
    if (key.find(',') != std::string::npos) {
      // With a comma, the text after the first colon is split: rule-set:a,b gives a and b.
      size_t colon = key.find(':');
      for (auto part : Split(std::string_view(key).substr(colon + 1), ',')) ruleSets.emplace_back(part);
    } else if (key.size() > 9) {
      // Without a comma, the nine characters of rule-set: are cut, so rule-set:cn gives cn.
      ruleSets.push_back(key.substr(9));
    }
  }
}

void pruneUnreferencedGroups(Document& doc, NodeId root, NodeId planDNS, const std::vector<CustomGroup>& custom) {
  NodeId list = doc.Get(root, "proxy-groups");
  if (!doc.IsSeq(list)) return;
  list = doc.Deref(list);

  std::vector<std::string> start;
  NodeId rules = doc.Get(root, "rules");
  if (doc.IsSeq(rules)) {
    rules = doc.Deref(rules);
    for (size_t i = 0; i < doc.Size(rules); i++) {
      NodeId r = doc.Item(rules, i);
      if (!doc.IsString(r)) continue;
      std::string_view line = doc.Str(r);
      size_t comma = line.rfind(',');
      // A rule's last field is taken as its target, so DOMAIN,x,G starts the walk from G; a line
      // without a comma is taken whole.
      start.emplace_back(TrimSpace(comma == std::string_view::npos ? line : line.substr(comma + 1)));
    }
  }
  // Custom groups are always kept, as roots of the walk.
  for (const auto& g : custom) start.push_back(g.Name);
  std::vector<std::string> ruleSets;
  collectPlanRefs(doc, root, planDNS, start, ruleSets);
  NodeId rp = doc.Get(root, "rule-providers");
  if (doc.IsMap(rp)) {
    rp = doc.Deref(rp);
    for (size_t i = 0; i < doc.Size(rp) / 2; i++) {
      // A rule provider fetched through a group also keeps that group.
      if (auto p = doc.GetString(doc.Value(rp, i), "proxy")) start.emplace_back(*p);
    }
  }

  // Groups by name; reachability follows the string members of "proxies".
  std::unordered_map<std::string, NodeId> byName;
  for (size_t i = 0; i < doc.Size(list); i++) {
    NodeId g = doc.Item(list, i);
    if (!doc.IsMap(g)) continue;
    if (auto n = doc.GetString(g, "name")) byName.emplace(std::string(*n), doc.Deref(g));
  }
  NameSet reachable;
  std::vector<std::string> work = std::move(start);
  while (!work.empty()) {
    std::string name = std::move(work.back());
    work.pop_back();
    auto it = byName.find(name);
    // Names that are not groups (proxies, built-ins) end the walk there; reachable.insert also
    // stops cycles from looping.
    if (it == byName.end() || !reachable.insert(name).second) continue;
    NodeId members = doc.Get(it->second, "proxies");
    if (!doc.IsSeq(members)) continue;
    members = doc.Deref(members);
    for (size_t i = 0; i < doc.Size(members); i++) {
      if (doc.IsString(doc.Item(members, i))) work.emplace_back(doc.Str(doc.Item(members, i)));
    }
  }

  std::vector<NodeId> keptGroups;
  size_t removed = 0;
  for (size_t i = 0; i < doc.Size(list); i++) {
    NodeId g = doc.Item(list, i);
    // Entries that are not maps, or that have no name, are always kept.
    std::optional<std::string_view> n = doc.IsMap(g) ? doc.GetString(g, "name") : std::nullopt;
    if (n && !reachable.count(std::string(*n))) {
      removed++;
      continue;
    }
    keptGroups.push_back(g);
  }
  // When nothing was removed, the document is left untouched.
  if (removed == 0) return;
  logx::Infof("custom rule source: {} unreferenced plan group(s) hidden, {} kept", removed, keptGroups.size());
  if (keptGroups.empty()) {
    // With every group removed, the key itself goes too, leaving no empty list.
    doc.Remove(root, "proxy-groups");
  } else {
    doc.SetChildren(list, keptGroups);
  }
}

}  // namespace quorlan::mihomo
