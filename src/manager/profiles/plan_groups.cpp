// The group names of the service's plan, for the rule editor while another
// profile is active: the built-in profile's enabled override decides them
// (its sections replace the plan's), else the plan's own "proxy-groups". Kept against the
// plan file and the override state, so a page that lists rules does not
// parse an 8 MiB plan each time.
#include <algorithm>

#include "manager/constants.h"
#include "manager/manager.h"
#include "mihomo/mihomo.h"
#include "mihomo/override.h"
#include "yamldoc/yamldoc.h"

namespace quorlan::manager {

namespace {

// The plan's group names in order, without empty names and repeats; none
// when the plan does not parse.
std::optional<std::vector<std::string>> planGroupsOf(std::string_view plan) {
  auto doc = yamldoc::Parse(plan, yamldoc::ParseOptions{.maxBytes = mihomo::kMaxPlanBytes});
  if (!doc) return std::nullopt;
  std::vector<std::string> names;
  yamldoc::NodeId list = doc->Get(doc->Root(), "proxy-groups");
  if (!doc->IsSeq(list)) return names;
  list = doc->Deref(list);
  for (size_t i = 0; i < doc->Size(list); i++) {
    yamldoc::NodeId group = doc->Item(list, i);
    auto name = doc->IsMap(group) ? doc->GetString(group, "name") : std::nullopt;
    if (name && !name->empty() && std::find(names.begin(), names.end(), *name) == names.end()) {
      names.emplace_back(*name);
    }
  }
  return names;
}

}  // namespace

std::vector<std::string> Manager::PlanGroupNames() {
  auto stat = st_.SubscriptionStat();
  // No stored plan, or one that vanished between the look and the read:
  // nothing to name, and nothing cached.
  if (!stat) return {};
  const OverrideMeta ov = readOverrideMeta(std::string(kServicePlan)).value_or(OverrideMeta{});
  const PlanGroupsKey key{stat->size, stat->modified, ov.saved, ov.enabled, ov.corrupt, ov.bytes, ov.updatedAt};
  {
    std::lock_guard lock(planMu_);
    if (planGroups_ && planGroups_->first == key) return planGroups_->second;
  }
  std::optional<std::vector<std::string>> names;
  if (ov.enabled) {
    auto loaded = st_.LoadOverride(kServicePlan);
    if (loaded && !loaded->yaml.empty()) names = mihomo::OverrideGroupNames(loaded->yaml);
  }
  if (!names) {
    auto plan = st_.LoadSubscription();
    if (!plan) return {};
    names = planGroupsOf(*plan);
    if (!names) return {};
  }
  std::lock_guard lock(planMu_);
  planGroups_.emplace(key, *names);
  return std::move(*names);
}

}  // namespace quorlan::manager
