// The override step of Generate: the plan's groups, rule providers and rules
// replaced by the override's, when it passes validation against this plan.
#include "mihomo/override_internal.h"

namespace quorlan::mihomo {

namespace {

// A copy of a subtree of another document (aliases followed).
NodeId copyTree(const Document& from, NodeId n, Document& to) {
  // Aliases are resolved first, so the copy in `to` holds only plain nodes. An alias that points
  // at a list comes out as a fresh sequence, not as an alias.
  n = from.Deref(n);
  switch (from.kind(n)) {
    case yamldoc::Kind::Sequence: {
      std::vector<NodeId> kids;
      for (size_t i = 0; i < from.Size(n); i++) kids.push_back(copyTree(from, from.Item(n, i), to));
      NodeId seq = to.NewSeq();
      to.SetChildren(seq, kids);
      return seq;
    }
    case yamldoc::Kind::Mapping: {
      std::vector<NodeId> kids;
      // Mapping kids are stored as key, value, key, value, so Size/2 is the number of pairs. For
      // example, a map with 3 pairs has Size 6 and the loop runs for i = 0..2.
      for (size_t i = 0; i < from.Size(n) / 2; i++) {
        kids.push_back(copyTree(from, from.Key(n, i), to));
        kids.push_back(copyTree(from, from.Value(n, i), to));
      }
      NodeId map = to.NewMap();
      to.SetChildren(map, kids);
      return map;
    }
    // Scalars keep both their text and their type, so a quoted "true" stays a string in the copy.
    default: return to.NewScalar(from.Text(n), from.type(n));
  }
}

void replaceSection(Document& doc, NodeId root, std::string_view key, const OverrideSections& s, NodeId section) {
  // A section the override leaves out (kNone) deletes the plan's own section rather than keeping
  // it.
  if (section == kNone) {
    doc.Remove(root, key);
  } else {
    doc.Set(root, key, copyTree(s.doc, section, doc));
  }
}

}  // namespace

void applyOverride(Document& doc, NodeId root, std::string_view text, OverrideReport& report) {
  // The report is reset first, so a reused report carries nothing over from an earlier call.
  report = OverrideReport{};
  OverrideValidation v = contextOfPlan(doc, root).Validate(text, OverrideMode::Apply);
  report.Stats = v.stats;
  for (const auto& issue : v.issues) {
    // Only the first error becomes Reason and later errors are not reported. Warnings are capped
    // at kMaxReportWarnings.
    if (issue.Level == kIssueError && report.Reason.empty()) {
      report.Reason = issue.Line > 0 ? fmt::format("{} (第 {} 行)", issue.Msg, issue.Line) : issue.Msg;
    } else if (issue.Level == kIssueWarning && report.Warnings.size() < kMaxReportWarnings) {
      report.Warnings.push_back(issue);
    }
  }
  // No sections means validation failed; the plan is left untouched and Applied stays false.
  if (!v.sections) return;
  // sub-rules is dropped whenever the override is applied, before the three sections are replaced.
  doc.Remove(root, "sub-rules");
  replaceSection(doc, root, "proxy-groups", *v.sections, v.sections->groups);
  replaceSection(doc, root, "rule-providers", *v.sections, v.sections->providers);
  replaceSection(doc, root, "rules", *v.sections, v.sections->rules);
  report.Applied = true;
}

}  // namespace quorlan::mihomo
