// Override documents: a profile's own "proxy-groups", "rule-providers" and
// "rules", written by the user, checked against the plan they replace parts
// of, and merged into every rendering of that plan.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mihomo/mihomo.h"
#include "yamldoc/yamldoc.h"

namespace quorlan::mihomo {

// Largest override text (4 MiB).
inline constexpr size_t kMaxOverrideBytes = 4u << 20;
// Name of the one group of the starter text of a plan without groups.
inline constexpr std::string_view kStarterGroup = "节点选择";

inline constexpr std::string_view kIssueError = "error";
inline constexpr std::string_view kIssueWarning = "warning";

// Check: every problem is an error (the editor's check and every save).
// Apply: references that left the plan since the override was saved are
// dropped with a warning, and a group left empty gets DIRECT (renderings).
enum class OverrideMode { Apply, Check };

// The sections an override replaces, normalised, in a tree of their own.
struct OverrideSections {
  yamldoc::Document doc;
  yamldoc::NodeId groups = yamldoc::kNone;     // sequence of mappings; kNone: none
  yamldoc::NodeId providers = yamldoc::kNone;  // mapping; kNone: none
  yamldoc::NodeId rules = yamldoc::kNone;      // sequence of strings; kNone: the override had none
};

struct OverrideValidation {
  std::optional<OverrideSections> sections;  // none when any error was found
  std::vector<OverrideIssue> issues;         // sorted by line, at most 500
  OverrideStats stats;  // of the accepted sections, or of the input when rejected
  bool ok() const { return sections.has_value(); }
};

// Something the plan itself relies on that an override must keep: a group
// (dialer proxies, download proxies, DNS proxies) or a rule set (DNS policies).
struct ovNeed {
  std::string name;
  bool ruleSet = false;
  std::string where;  // the first place that needs it
  int count = 0;      // how many places need it
};

struct OverrideDefault {
  std::string text;
  int hidden = 0;  // items left out because they reveal nodes or DNS servers
};

// What an override can refer to in one plan.
class OverrideContext {
 public:
  OverrideContext();
  OverrideContext(OverrideContext&&) noexcept;
  OverrideContext& operator=(OverrideContext&&) noexcept;
  ~OverrideContext();

  std::vector<std::string> Nodes;           // proxies' names, in order, no repeats
  std::vector<std::string> ProxyProviders;  // names of the plan's proxy providers

  OverrideValidation Validate(std::string_view text, OverrideMode mode) const;
  // The editor's starter text: the plan's groups, rule providers and rules
  // without anything that shows nodes or DNS servers.
  Result<OverrideDefault> DefaultText() const;

  bool HasNode(std::string_view name) const;
  bool HasProxyProvider(std::string_view name) const;
  const std::vector<ovNeed>& Needs() const;

  struct State;  // the plan tree and the name sets

 private:
  friend OverrideContext contextOfPlan(const yamldoc::Document& doc, yamldoc::NodeId root);
  friend Result<OverrideContext> NewOverrideContext(std::string_view plan, bool imported);
  std::unique_ptr<State> state_;
};

// The context of a plan: imported profiles are read by the profile decoder,
// the service's plan as Generate reads it (same errors).
Result<OverrideContext> NewOverrideContext(std::string_view plan, bool imported);

// The group names an override defines; none for a text that is too large or
// does not parse.
std::vector<std::string> OverrideGroupNames(std::string_view text);

}  // namespace quorlan::mihomo
