// The override step of Generate.
//
// applyOverride is the place where the override merge (validation against the
// plan, replacement of groups, rule providers and rules) plugs in. Until it
// does, an override is reported as not applied.
#include "logx/log.h"
#include "mihomo/internal.h"

namespace quorlan::mihomo {

void applyOverride(Document&, NodeId, std::string_view, OverrideReport& report) {
  report = OverrideReport{};
  report.Applied = false;
  report.Reason = "override documents are not supported by this build";
  logx::Warnf("override not applied: {}", report.Reason);
}

}  // namespace quorlan::mihomo
