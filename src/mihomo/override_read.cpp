// Reading an override text: size, emptiness, syntax, one document, a mapping
// at the top, and the alias limits, all before anything is expanded.
#include <limits>

#include "mihomo/override_internal.h"

namespace quorlan::mihomo {

namespace {

// The cap keeps running sums from wrapping; any capped total is still far above both limits.
constexpr uint64_t kSaturate = uint64_t{1} << 40;

uint64_t satAdd(uint64_t a, uint64_t b) { return a + b > kSaturate ? kSaturate : a + b; }

// The alias that takes the totals past a limit: expansions (1 + those inside
// the anchor) and nodes reached, each anchor costed once, in text order.
void reportAliasOverflow(const Document& doc, issueSink& sink) {
  // Called only after the parser's totals pass a limit. It finds the alias in text order at which
  // the running totals first cross one.
  const size_t n = doc.NodeCount();
  std::vector<uint64_t> expansions(n), nodes(n);
  // An iterative post-order walk. The first visit marks a node open and pushes its new
  // dependencies; the second visit costs it from the dependencies already costed.
  std::vector<uint8_t> state(n);  // 0 new, 1 open, 2 costed
  std::vector<NodeId> stack;
  // An alias kid is costed through its target.
  auto dep = [&](NodeId kid) { return doc.kind(kid) == yamldoc::Kind::Alias ? doc.AliasTarget(kid) : kid; };
  auto cost = [&](NodeId start) {
    stack.push_back(start);
    while (!stack.empty()) {
      NodeId t = stack.back();
      if (state[t] == 2) {
        stack.pop_back();
        continue;
      }
      const bool container = doc.kind(t) == yamldoc::Kind::Sequence || doc.kind(t) == yamldoc::Kind::Mapping;
      if (state[t] == 0) {
        state[t] = 1;
        if (container) {
          for (size_t i = 0; i < doc.Size(t); i++) {
            NodeId d = dep(doc.Item(t, i));
            // Only new dependencies are pushed. An open one, as in a cycle, is not costed yet, so
            // it adds nothing at costing time.
            if (d != kNone && state[d] == 0) stack.push_back(d);
          }
        }
        continue;
      }
      stack.pop_back();
      state[t] = 2;
      nodes[t] = 1;
      if (!container) continue;
      for (size_t i = 0; i < doc.Size(t); i++) {
        NodeId kid = doc.Item(t, i);
        NodeId d = dep(kid);
        if (d == kNone || state[d] != 2) continue;
        bool alias = d != kid;
        // For example, a list holding two aliases to an anchor with no aliases inside gets
        // expansions (0+1) + (0+1) = 2.
        expansions[t] = satAdd(expansions[t], expansions[d] + (alias ? 1 : 0));
        nodes[t] = satAdd(nodes[t], nodes[d]);
      }
    }
  };
  uint64_t totalExpansions = 0, totalNodes = 0;
  for (NodeId a = 0; a < n; a++) {
    if (doc.kind(a) != yamldoc::Kind::Alias) continue;
    NodeId target = doc.AliasTarget(a);
    cost(target);
    // Each target is costed once, but every alias adds its target's full cost plus 1 for itself.
    totalExpansions = satAdd(totalExpansions, expansions[target] + 1);
    totalNodes = satAdd(totalNodes, nodes[target]);
    // Only the first limit crossed is reported, at that alias's line.
    if (totalExpansions > kMaxAliasExpansions) {
      sink.Error(fmt::format("别名（*引用）展开后超过 {} 次", kMaxAliasExpansions), static_cast<int>(doc.Line(a)));
      return;
    }
    if (totalNodes > kMaxAliasNodes) {
      sink.Error("锚点/别名展开后内容过大", static_cast<int>(doc.Line(a)));
      return;
    }
  }
}

}  // namespace

std::optional<Document> readOverride(std::string_view text, issueSink& sink) {
  // The size is checked before the BOM is stripped, so the BOM counts toward the limit.
  if (text.size() > kMaxOverrideBytes) {
    sink.Error("覆写内容超过 4 MB");
    return std::nullopt;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (TrimSpace(text).empty()) {
    sink.Error("覆写内容为空");
    return std::nullopt;
  }
  // Raw reading: aliases stay aliases (only counted), merge keys stay pairs.
  yamldoc::ParseOptions opt;
  // The parser's alias limits are lifted, so an overflow can be reported at its alias line by
  // reportAliasOverflow instead of failing the parse.
  opt.maxAliasNodes = std::numeric_limits<uint64_t>::max();
  opt.maxAliasBytes = std::numeric_limits<uint64_t>::max();
  opt.generic = false;
  auto parsed = yamldoc::Parse(text, opt);
  if (!parsed) {
    auto e = yamlSyntaxError(parsed.error().what());
    sink.Error(std::move(e.msg), e.line);
    return std::nullopt;
  }
  Document& doc = *parsed;
  NodeId root = doc.Root();
  // A missing root, a null document and an empty top mapping all count as empty.
  if (root == kNone || doc.IsNull(root) || (doc.IsMap(root) && doc.Size(doc.Deref(root)) == 0)) {
    sink.Error("覆写内容为空");
    return std::nullopt;
  }
  // A nonzero line marks where a second document starts.
  if (doc.SecondDocumentLine() != 0) {
    sink.Error("只能包含一个 YAML 文档（不要使用 ---）", static_cast<int>(doc.SecondDocumentLine()));
    return std::nullopt;
  }
  if (!doc.IsMap(root)) {
    sink.Error("顶层必须是映射（proxy-groups / rule-providers / rules）", static_cast<int>(doc.Line(root)));
    return std::nullopt;
  }
  // A self-referencing anchor is rejected before any costing.
  if (doc.SelfAliasLine() != 0) {
    sink.Error(fmt::format("锚点「{}」引用了它自身", cutName(doc.SelfAliasAnchor())),
               static_cast<int>(doc.SelfAliasLine()));
    return std::nullopt;
  }
  // The parser's totals decide whether to search for the alias that crossed a limit.
  if (doc.AliasExpansions() > kMaxAliasExpansions || doc.AliasNodes() > kMaxAliasNodes) {
    reportAliasOverflow(doc, sink);
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace quorlan::mihomo
