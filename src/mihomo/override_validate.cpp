// The override validator.
#include "mihomo/override_internal.h"

namespace quorlan::mihomo {

OverrideValidation OverrideContext::Validate(std::string_view, OverrideMode) const {
  OverrideValidation v;
  v.issues.push_back(OverrideIssue{std::string(kIssueError), "覆写检测尚未实现", 0});
  return v;
}

std::vector<std::string> OverrideGroupNames(std::string_view) { return {}; }

std::expected<ParsedRule, std::string> parseRule(std::string_view) { return std::unexpected("未实现"); }

}  // namespace quorlan::mihomo
