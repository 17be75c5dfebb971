// The service plan's custom groups, providers, rules and fake-IP filter:
// saving a list (all or nothing, the previous list put back when the plan no
// longer renders with it) and the lists as rendering takes them.
#include <algorithm>
#include <set>

#include "base/text.h"
#include "logx/log.h"
#include "manager/constants.h"
#include "manager/overrides/custom_validate.h"
#include "manager/manager.h"

namespace quorlan::manager {

namespace {

// Works byte by byte; the unsigned char cast keeps bytes above 127 from reaching std::toupper as
// negative values.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool hasGroup(const std::vector<mihomo::CustomGroup>& groups, std::string_view name) {
  return std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return g.Name == name; });
}

// Providers are matched on kind and name together, so a "rule" provider may share a name with a
// proxy provider or a group.
bool hasProvider(const std::vector<mihomo::CustomProvider>& providers, std::string_view kind, std::string_view name) {
  return std::any_of(providers.begin(), providers.end(),
                     [&](const auto& p) { return p.Kind == kind && p.Name == name; });
}

}  // namespace

// Nothing is stored until every check passes. validateCustomGroup trims each group in place, so
// duplicates are found after trimming: " A" and "A" collide. A group may not take a proxy
// provider's name.
Result<void> Manager::SetCustomGroups(std::vector<mihomo::CustomGroup> groups) {
  std::lock_guard lock(opMu_);
  if (groups.size() > kMaxCustomGroups) return Fail("策略组过多 (最多 50)");
  const auto providers = st_.LoadCustomProviders();
  std::set<std::string> seen;
  for (size_t i = 0; i < groups.size(); i++) {
    if (auto ok = validateCustomGroup(groups[i], providers); !ok) return FailWrap(ok.error(), fmt::format("策略组 {}", i + 1));
    if (!seen.insert(groups[i].Name).second) return Fail("策略组名称重复: {}", groups[i].Name);
    if (hasProvider(providers, "proxy", groups[i].Name)) {
      return Fail("策略组名称 {} 与节点 provider 重名", groups[i].Name);
    }
  }
  // Cycles are checked on the whole new list, after every name is normalized; the message names
  // the loop, as "A -> B -> A".
  if (auto cycle = groupCycle(groups); !cycle.empty()) return Fail("策略组循环引用: {}", cycle);
  // Only groups that existed before and are gone now are checked against the rules, so a rule that
  // targets a built-in policy or a node passes.
  const auto previous = st_.LoadCustomGroups();
  for (const auto& r : st_.LoadCustomRules()) {
    if (hasGroup(previous, r.Target) && !hasGroup(groups, r.Target)) {
      return Fail("策略组 {} 仍被自定义规则引用，请先删除或修改该规则", r.Target);
    }
  }
  // The previous list was read before the save, so the restore closure can put it back if the plan
  // no longer renders.
  return applyCustomListLocked([&] { return st_.SaveCustomGroups(groups); },
                               [&] { return st_.SaveCustomGroups(previous); });
}

// Each stored group's Use entries must still name a proxy provider in the new list. A rule
// provider that a RULE-SET rule still names cannot be dropped. Names are trimmed in place before
// the duplicate check.
Result<void> Manager::SetCustomProviders(std::vector<mihomo::CustomProvider> providers) {
  std::lock_guard lock(opMu_);
  if (providers.size() > kMaxCustomProviders) return Fail("provider 过多 (最多 50)");
  std::set<std::pair<std::string, std::string>> seen;
  for (size_t i = 0; i < providers.size(); i++) {
    if (auto ok = validateCustomProvider(providers[i]); !ok) {
      return FailWrap(ok.error(), fmt::format("provider {}", i + 1));
    }
    if (!seen.emplace(providers[i].Kind, providers[i].Name).second) return Fail("provider 名称重复: {}", providers[i].Name);
  }
  for (const auto& g : st_.LoadCustomGroups()) {
    for (const auto& u : g.Use) {
      if (!hasProvider(providers, "proxy", u)) return Fail("节点 provider {} 仍被策略组 {} 使用，请先移除引用", u, g.Name);
    }
    if (hasProvider(providers, "proxy", g.Name)) return Fail("节点 provider 名称 {} 与策略组重名", g.Name);
  }
  const auto previous = st_.LoadCustomProviders();
  for (const auto& r : st_.LoadCustomRules()) {
    // The type is uppercased first, so "rule-set" and "RULE-SET" both count as a reference.
    if (upper(r.Type) == "RULE-SET" && hasProvider(previous, "rule", r.Value) && !hasProvider(providers, "rule", r.Value)) {
      return Fail("规则集 {} 仍被自定义规则引用，请先删除或修改该规则", r.Value);
    }
  }
  return applyCustomListLocked([&] { return st_.SaveCustomProviders(providers); },
                               [&] { return st_.SaveCustomProviders(previous); });
}

// validateCustomRule normalizes each rule in place, so the plan check and the save both see the
// trimmed, uppercased form.
Result<void> Manager::SetCustomRules(std::vector<mihomo::CustomRule> rules) {
  std::lock_guard lock(opMu_);
  if (rules.size() > kMaxCustomRules) return Fail("too many rules (max 500)");
  for (size_t i = 0; i < rules.size(); i++) {
    if (auto ok = validateCustomRule(rules[i]); !ok) return FailWrap(ok.error(), fmt::format("rule {}", i + 1));
  }
  if (auto fits = customRulesFitPlan(rules); !fits) return fits;
  const auto previous = st_.LoadCustomRules();
  return applyCustomListLocked([&] { return st_.SaveCustomRules(rules); },
                               [&] { return st_.SaveCustomRules(previous); });
}

// The plan is rendered with the new rules and the stored groups, providers
// and enabled override, as the re-render after the save will: a rule that
// rendering would leave out is refused here, by its position, rather than
// saved and then dropped with a line in the log. Without a stored plan only
// the built-in policies and the custom groups are there to name.
Result<void> Manager::customRulesFitPlan(const std::vector<mihomo::CustomRule>& rules) {
  // An empty list cannot lose a rule. Without a subscription the plan is only an empty proxies
  // list.
  if (rules.empty()) return {};
  std::string plan = "proxies: []\n";
  if (st_.HasSubscription()) {
    auto loaded = loadPlan();
    if (!loaded) return {};  // the re-render reports it
    plan = std::move(*loaded);
  }
  mihomo::Options o;
  // Rules go in the same order as `rules`, so a drop index maps straight back: with three rules
  // and the second dropped, index is 1 and the message says "rule 2".
  for (const auto& r : rules) o.CustomRules.push_back(formatCustomRule(r));
  o.CustomProviders = mihomoProviders();
  o.CustomGroups = mihomoGroups();
  o.Override = enabledOverride(std::string(kServicePlan));
  // A render failure is not reported here, and of several dropped rules only the first is named.
  if (!mihomo::Generate(plan, o) || o.DroppedRules.empty()) return {};
  const auto& dropped = o.DroppedRules.front();
  const mihomo::CustomRule& r = rules[dropped.index];
  switch (dropped.why) {
    case mihomo::RuleDrop::Target:
      return Fail("rule {}: target \"{}\" is not a policy, group or node of the plan", dropped.index + 1, r.Target);
    case mihomo::RuleDrop::RuleSet:
      return Fail("rule {}: rule set \"{}\" is not a rule provider of the plan", dropped.index + 1, r.Value);
    case mihomo::RuleDrop::SecondMatch:
      break;
  }
  return Fail("rule {}: only the first MATCH rule applies", dropped.index + 1);
}

// Blank entries are skipped, but error positions still count them. Duplicates are found
// case-insensitively and the first spelling is kept: "Example.com" then "example.COM" stores only
// "Example.com".
Result<void> Manager::SetFakeIPFilter(std::vector<std::string> domains) {
  std::lock_guard lock(opMu_);
  if (domains.size() > kMaxFakeIPEntries) return Fail("too many entries (max 200)");
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (size_t i = 0; i < domains.size(); i++) {
    std::string entry(TrimSpace(domains[i]));
    if (entry.empty()) continue;
    if (entry.size() > 253) return Fail("entry {}: too long", i + 1);
    if (!validFakeIPPattern(entry)) return Fail("entry {}: \"{}\" is not a valid domain pattern", i + 1, entry);
    std::string folded = entry;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (seen.insert(folded).second) kept.push_back(std::move(entry));
  }
  const auto previous = st_.LoadFakeIPFilter();
  return applyCustomListLocked([&] { return st_.SaveFakeIPFilter(kept); },
                               [&] { return st_.SaveFakeIPFilter(previous); });
}

// A failed save returns its own error. If rendering then fails, the previous list is restored (a
// failed restore is only logged) and the render error is returned. The core is reloaded only when
// applyQuorlanExtras yields true. Each caller here holds opMu_.
Result<void> Manager::applyCustomListLocked(const std::function<Result<void>()>& save,
                                            const std::function<Result<void>()>& restore) {
  if (auto saved = save(); !saved) return saved;
  auto applied = applyQuorlanExtras();
  if (!applied) {
    if (auto back = restore(); !back) logx::Warnf("custom list: restore the previous list: {}", back.error());
    return Fail(applied.error());
  }
  if (*applied) reloadCore();
  return {};
}

// The bool says whether the running core needs a reload. For another active plan the plan is only
// test-rendered and false is returned. For the service plan the config is regenerated, and a
// reload is asked for only if the supervisor reports the core running.
Result<bool> Manager::applyQuorlanExtras() {
  if (activeID() != kServicePlan) {
    if (auto ok = validateQuorlanRender(); !ok) return Fail(ok.error());
    return false;
  }
  if (!st_.HasSubscription()) return false;
  if (auto generated = GenerateConfig(); !generated) return Fail(generated.error());
  return sup_->Running();
}

Result<void> Manager::validateQuorlanRender() {
  if (!st_.HasSubscription()) return {};
  auto plan = loadPlan();
  if (!plan) return Fail(plan.error());
  return validateQuorlanPlan(*plan);
}

// Stored groups are checked again here; any that no longer pass, such as one whose provider is
// gone, are left out without an error, and kept copies are trimmed.
std::vector<mihomo::CustomGroup> Manager::mihomoGroups() const {
  const auto providers = st_.LoadCustomProviders();
  std::vector<mihomo::CustomGroup> out;
  for (auto g : st_.LoadCustomGroups()) {
    if (validateCustomGroup(g, providers)) out.push_back(std::move(g));
  }
  return out;
}

// Kept rule providers get "classical" and "yaml" filled in by the check when blank.
std::vector<mihomo::CustomProvider> Manager::mihomoProviders() const {
  std::vector<mihomo::CustomProvider> out;
  for (auto p : st_.LoadCustomProviders()) {
    if (validateCustomProvider(p)) out.push_back(std::move(p));
  }
  return out;
}

// Rules that fail validation are left out without an error; the rest are normalized, then
// formatted as "TYPE,VALUE,TARGET", or "MATCH,TARGET".
std::vector<std::string> Manager::formattedCustomRules() const {
  std::vector<std::string> out;
  for (auto r : st_.LoadCustomRules()) {
    if (validateCustomRule(r)) out.push_back(formatCustomRule(r));
  }
  return out;
}

}  // namespace quorlan::manager
