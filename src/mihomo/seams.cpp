// The steps of Generate for imported profiles.
//
// decodeProfile is the place where the imported-profile decoder (web pages,
// node lists, file providers) plugs in. Until it does, an imported profile is
// read as plain YAML.
#include "mihomo/internal.h"

namespace quorlan::mihomo {

Result<NodeId> decodeProfile(Document& doc, std::string_view plan) {
  if (plan.starts_with("\xEF\xBB\xBF")) plan.remove_prefix(3);
  auto parsed = yamldoc::Parse(plan, yamldoc::ParseOptions{.maxBytes = kMaxPlanBytes});
  if (!parsed) return Fail(subscriptionYAMLError(parsed.error()));
  doc = std::move(*parsed);
  return planRoot(doc);
}

void sanitizeForeignProviders(Document& doc, NodeId root) {
  for (const char* section : {"proxy-providers", "rule-providers"}) {
    NodeId providers = doc.Get(root, section);
    if (!doc.IsMap(providers)) continue;
    providers = doc.Deref(providers);
    for (size_t i = 0; i < doc.Size(providers) / 2; i++) {
      NodeId def = doc.Value(providers, i);
      if (!doc.IsMap(def)) continue;
      def = doc.Deref(def);
      std::vector<NodeId> kept;
      for (size_t j = 0; j < doc.Size(def) / 2; j++) {
        NodeId k = doc.Key(def, j);
        if (doc.IsString(k) && ToLower(doc.Str(k)) == "path") continue;
        kept.push_back(k);
        kept.push_back(doc.Value(def, j));
      }
      doc.SetChildren(def, kept);
    }
  }
}

}  // namespace quorlan::mihomo
