// The override context: what an override can refer to in one plan (nodes,
// proxy providers) and what the plan itself needs the override to keep.
#include <algorithm>
#include <array>

#include "mihomo/override_internal.h"

namespace quorlan::mihomo {

OverrideContext::OverrideContext() : state_(std::make_unique<State>()) {}
OverrideContext::OverrideContext(OverrideContext&&) noexcept = default;
OverrideContext& OverrideContext::operator=(OverrideContext&&) noexcept = default;
OverrideContext::~OverrideContext() = default;

// The name is copied into a std::string because the sets are keyed by std::string.
bool OverrideContext::HasNode(std::string_view name) const { return state_->nodes.count(std::string(name)) > 0; }
bool OverrideContext::HasProxyProvider(std::string_view name) const {
  return state_->providers.count(std::string(name)) > 0;
}
const std::vector<ovNeed>& OverrideContext::Needs() const { return state_->needs; }

namespace {

// Built-in policy names. A reference to one of these never counts as a need, even if a group
// carries the same name.
constexpr std::array<std::string_view, 6> kNotGroups = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE",
                                                        "GLOBAL"};

// Provider names of a provider section, sorted; keys that are not strings
// count by their text.
std::vector<std::string> providerNames(const Document& doc, NodeId section) {
  std::vector<std::string> names;
  if (!doc.IsMap(section)) return names;
  section = doc.Deref(section);
  for (size_t i = 0; i < doc.Size(section) / 2; i++) names.emplace_back(doc.Str(doc.Key(section, i)));
  // Sorting makes ProxyProviders and the order of needs independent of the plan's key order.
  std::stable_sort(names.begin(), names.end());
  return names;
}

// A place in the plan that names a group or a rule set.
struct planRef {
  std::string name;
  bool ruleSet;
  std::string where;
};

void dialerRefs(const Document& doc, NodeId map, const std::string& where, std::vector<planRef>& out) {
  if (!doc.IsMap(map)) return;
  map = doc.Deref(map);
  for (size_t i = 0; i < doc.Size(map) / 2; i++) {
    NodeId k = doc.Key(map, i), v = doc.Value(map, i);
    // Only string keys accepted by isDialerKey with a string value are recorded. They name proxies
    // or groups, so ruleSet is false.
    if (doc.IsString(k) && isDialerKey(doc.Str(k)) && doc.IsString(v)) {
      out.push_back({std::string(doc.Str(v)), false, where});
    }
  }
}

// Each string of a value that is a string or a list.
template <class Fn>
void eachEntry(const Document& doc, NodeId v, Fn&& fn) {
  if (doc.IsString(v)) {
    fn(doc.Str(v));
  } else if (doc.IsSeq(v)) {
    NodeId s = doc.Deref(v);
    for (size_t i = 0; i < doc.Size(s); i++) {
      if (doc.IsString(doc.Item(s, i))) fn(doc.Str(doc.Item(s, i)));
    }
  }
}

// Proxies are visited in list order, then providers sorted by name, then DNS. Because of this
// order, the first `where` kept by collectNeeds for each name is deterministic.
std::vector<planRef> profileRefs(const Document& doc, NodeId root) {
  std::vector<planRef> refs;
  NodeId proxies = doc.Get(root, "proxies");
  if (doc.IsSeq(proxies)) {
    proxies = doc.Deref(proxies);
    for (size_t i = 0; i < doc.Size(proxies); i++) {
      NodeId p = doc.Item(proxies, i);
      dialerRefs(doc, p, "节点「" + cutName(doc.Str(doc.Get(p, "name"))) + "」的 dialer-proxy", refs);
    }
  }
  NodeId providers = doc.Get(root, "proxy-providers");
  if (doc.IsMap(providers)) {
    providers = doc.Deref(providers);
    std::vector<std::pair<std::string, NodeId>> sorted;
    for (size_t i = 0; i < doc.Size(providers) / 2; i++) {
      sorted.emplace_back(doc.Str(doc.Key(providers, i)), doc.Value(providers, i));
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, def] : sorted) {
      std::string label = "节点集合「" + cutName(name) + "」的";
      dialerRefs(doc, def, label + " dialer-proxy", refs);
      if (auto p = doc.IsMap(def) ? doc.GetString(def, "proxy") : std::nullopt) {
        refs.push_back({std::string(*p), false, label + "下载代理 proxy"});
      }
      dialerRefs(doc, doc.IsMap(def) ? doc.Get(def, "override") : kNone, label + " override.dialer-proxy", refs);
    }
  }
  NodeId dns = doc.Get(root, "dns");
  // When dns, or later nameserver-policy, is not a map, the references gathered so far are still
  // returned.
  if (!doc.IsMap(dns)) return refs;
  eachEntry(doc, doc.Get(dns, "proxy-server-nameserver"), [&](std::string_view e) {
    if (auto p = entryProxy(e)) refs.push_back({*p, false, "DNS 的 proxy-server-nameserver"});
  });
  NodeId policy = doc.Get(dns, "nameserver-policy");
  if (!doc.IsMap(policy)) return refs;
  policy = doc.Deref(policy);
  const std::string where = "DNS 的 nameserver-policy";
  for (size_t i = 0; i < doc.Size(policy) / 2; i++) {
    eachEntry(doc, doc.Value(policy, i), [&](std::string_view e) {
      if (auto p = entryProxy(e)) refs.push_back({*p, false, where});
    });
    std::string key(doc.Str(doc.Key(policy, i)));
    std::string lower = ToLower(key);
    // Only keys that mention "rule-set:" and not "geosite:" name rule sets. The test runs on a
    // lower-cased copy, so "RULE-SET:" counts too.
    if (lower.find("rule-set:") == std::string::npos || lower.find("geosite:") != std::string::npos) continue;
    if (key.find(',') != std::string::npos) {
      // In the comma form, everything after the first colon is split at commas. For example,
      // "rule-set:cn,private" yields "cn" and "private".
      for (auto part : Split(std::string_view(key).substr(key.find(':') + 1), ',')) {
        refs.push_back({std::string(part), true, where});
      }
    } else if (key.size() > 9) {
      refs.push_back({key.substr(9), true, where});
    }
  }
  return refs;
}

// Keeps only references to a group that exists in the plan (and is neither a node name nor a
// built-in) or to an existing rule provider. These are what the override must keep.
std::vector<ovNeed> collectNeeds(const Document& doc, NodeId root, const std::unordered_set<std::string>& nodes) {
  std::unordered_set<std::string> groups, ruleSets;
  NodeId list = doc.Get(root, "proxy-groups");
  if (doc.IsSeq(list)) {
    list = doc.Deref(list);
    for (size_t i = 0; i < doc.Size(list); i++) {
      if (auto n = doc.IsMap(doc.Item(list, i)) ? doc.GetString(doc.Item(list, i), "name") : std::nullopt) {
        groups.emplace(*n);
      }
    }
  }
  for (auto& name : providerNames(doc, doc.Get(root, "rule-providers"))) ruleSets.insert(std::move(name));

  std::vector<ovNeed> needs;
  for (auto& ref : profileRefs(doc, root)) {
    // A name that is both a node and a group counts as a node, so it is not a need.
    bool need = ref.ruleSet ? ruleSets.count(ref.name) > 0
                            : groups.count(ref.name) > 0 && !nodes.count(ref.name) &&
                                  std::find(kNotGroups.begin(), kNotGroups.end(), ref.name) == kNotGroups.end();
    if (!need) continue;
    // Repeats of the same name and kind only raise count and keep the first `where`. For example,
    // two proxies that dial through group "relay" give one need with count 2, labelled by the
    // first proxy.
    auto same = std::find_if(needs.begin(), needs.end(),
                             [&](const ovNeed& n) { return n.ruleSet == ref.ruleSet && n.name == ref.name; });
    if (same != needs.end()) {
      same->count++;
      continue;
    }
    needs.push_back(ovNeed{std::move(ref.name), ref.ruleSet, std::move(ref.where), 1});
  }
  return needs;
}

}  // namespace

// The context stores a pointer to `doc`, so `doc` must outlive it unless ownership is handed over,
// as NewOverrideContext does.
OverrideContext contextOfPlan(const Document& doc, NodeId root) {
  OverrideContext ctx;
  auto& st = *ctx.state_;
  st.doc = &doc;
  st.root = root;
  NodeId proxies = doc.Get(root, "proxies");
  if (doc.IsSeq(proxies)) {
    proxies = doc.Deref(proxies);
    for (size_t i = 0; i < doc.Size(proxies); i++) {
      NodeId p = doc.Item(proxies, i);
      auto name = doc.IsMap(p) ? doc.GetString(p, "name") : std::nullopt;
      // emplace().second is true only on first sight, so duplicate node names appear once in
      // Nodes, in first-seen order.
      if (name && st.nodes.emplace(*name).second) ctx.Nodes.emplace_back(*name);
    }
  }
  ctx.ProxyProviders = providerNames(doc, doc.Get(root, "proxy-providers"));
  st.providers.insert(ctx.ProxyProviders.begin(), ctx.ProxyProviders.end());
  // Needs are collected after nodes are filled, because node names are excluded from them.
  st.needs = collectNeeds(doc, root, st.nodes);
  return ctx;
}

Result<OverrideContext> NewOverrideContext(std::string_view plan, bool imported) {
  auto owned = std::make_unique<Document>();
  auto root = imported ? decodeProfile(*owned, plan) : readPlan(*owned, plan);
  if (!root) return Fail(root.error());
  // Reserved keys are removed before the context is built, so they add no nodes or references.
  removeReservedKeys(*owned, *root);
  OverrideContext ctx = contextOfPlan(*owned, *root);
  // The Document lives on the heap, so the pointer stored in state_->doc by contextOfPlan stays
  // valid after the unique_ptr is moved in.
  ctx.state_->owned = std::move(owned);
  // The raw bytes are kept for DefaultText, which parses the plan again. Contexts made by
  // contextOfPlan alone have an empty raw.
  ctx.state_->raw.assign(plan);
  return ctx;
}

}  // namespace quorlan::mihomo
