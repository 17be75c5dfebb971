// The override step of Generate: the plan's groups, rule providers and rules
// replaced by the override's, when it passes validation against this plan.
#include "mihomo/override_internal.h"

namespace quorlan::mihomo {

void applyOverride(Document&, NodeId, std::string_view, OverrideReport& report) {
  report = OverrideReport{};
  report.Reason = "override documents are not supported by this build";
}

}  // namespace quorlan::mihomo
