// Fuzz target for the YAML reader and writer and for Generate.
//
// Properties checked beyond "no crash, no hang, bounded memory": whatever the
// reader accepts, the writer writes, and the written text reads again with
// the same root kind.
#include <algorithm>
#include <cstdint>
#include <vector>
#include <cstdlib>
#include <string_view>

#include "logx/log.h"
#include "mihomo/mihomo.h"
#include "yamldoc/yamldoc.h"

using namespace quorlan;

namespace {

std::vector<size_t> sortedPairs(const yamldoc::Document& d, yamldoc::NodeId m) {
  std::vector<size_t> order(d.Size(m) / 2);
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  auto text = [&](size_t i) {
    yamldoc::NodeId k = d.Deref(d.Key(m, i));
    return d.IsNull(k) && d.Str(k).empty() ? std::string_view("null") : d.Str(k);
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return text(a) < text(b); });
  return order;
}

// Same shape, same scalar types and texts (a null's text may change).
bool same(const yamldoc::Document& a, yamldoc::NodeId x, const yamldoc::Document& b, yamldoc::NodeId y, int depth) {
  if (depth > 1100) return false;
  x = a.Deref(x);
  y = b.Deref(y);
  if (a.kind(x) != b.kind(y)) return false;
  switch (a.kind(x)) {
    case yamldoc::Kind::Scalar:
      if (a.type(x) != b.type(y) || a.Tag(x) != b.Tag(y)) return false;
      return a.type(x) == yamldoc::Type::Null || a.Text(x) == b.Text(y);
    case yamldoc::Kind::Sequence:
      if (a.Size(x) != b.Size(y)) return false;
      for (size_t i = 0; i < a.Size(x); i++) {
        if (!same(a, a.Item(x, i), b, b.Item(y, i), depth + 1)) return false;
      }
      return true;
    case yamldoc::Kind::Mapping: {
      if (a.Size(x) != b.Size(y)) return false;
      auto oa = sortedPairs(a, x), ob = sortedPairs(b, y);
      for (size_t i = 0; i < oa.size(); i++) {
        if (!same(a, a.Key(x, oa[i]), b, b.Key(y, ob[i]), depth + 1)) return false;
        if (!same(a, a.Value(x, oa[i]), b, b.Value(y, ob[i]), depth + 1)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// A generic tree is a tree: no alias node is left and no container is
// reached twice, so an edit in one place never shows in another.
bool isTree(const yamldoc::Document& d, yamldoc::NodeId root) {
  std::vector<bool> seen(d.NodeCount());
  std::vector<yamldoc::NodeId> work = {root};
  while (!work.empty()) {
    yamldoc::NodeId n = work.back();
    work.pop_back();
    yamldoc::Kind k = d.kind(n);
    if (k == yamldoc::Kind::Alias) return false;
    if (k == yamldoc::Kind::Scalar) continue;
    if (seen[n]) return false;
    seen[n] = true;
    for (size_t i = 0; i < d.Size(n); i++) work.push_back(d.Item(n, i));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logx::SetFile("/dev/null");
  logx::SetStderr(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  yamldoc::ParseOptions opt;
  opt.maxAliasNodes = 1 << 16;
  opt.maxAliasBytes = 1 << 20;
  if (auto doc = yamldoc::Parse(text, opt)) {
    if (doc->Root() != yamldoc::kNone && !isTree(*doc, doc->Root())) std::abort();
    auto out = yamldoc::Emit(*doc, doc->Root());
    if (!out) std::abort();
    auto back = yamldoc::Parse(*out);
    if (!back) std::abort();
    if (doc->Root() != yamldoc::kNone && !same(*doc, doc->Root(), *back, back->Root(), 0)) std::abort();
  }
  yamldoc::ParseOptions raw = opt;
  raw.generic = false;
  (void)yamldoc::Parse(text, raw);

  (void)mihomo::CheckSubscription(text);
  mihomo::Options o;
  o.Mode = size % 2 ? "tun" : "redirect";
  o.DNSHijack = true;
  o.BTDirect = true;
  o.ControllerPort = 9090;
  o.ControllerSecret = "secret";
  o.RuleSource = size % 3 == 0 ? "custom" : "";
  o.ECS = "202.96.128.0/24";
  o.CustomRules = {"DOMAIN,a.com,DIRECT", "MATCH,节点选择"};
  o.CustomGroups = {mihomo::CustomGroup{"mine", "url-test", {"DIRECT", "节点选择"}, "(HK|香港)", {}, "", 0, 10}};
  if (size % 5 == 0) o.ServerInbound = mihomo::ServerPlane{0, false, "", "pw", true, {"10.0.0.0/8"}};
  if (auto r = mihomo::Generate(text, o)) {
    (void)mihomo::SecretHosts(*r);
    if (!yamldoc::Parse(*r)) std::abort();
  }
  return 0;
}
