// Fuzz target for the YAML reader and writer and for Generate.
//
// Properties checked beyond "no crash, no hang, bounded memory": whatever the
// reader accepts, the writer writes, and the written text reads again with
// the same root kind.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logx/log.h"
#include "mihomo/mihomo.h"
#include "yamldoc/yamldoc.h"

using namespace quorlan;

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
    auto out = yamldoc::Emit(*doc, doc->Root());
    if (!out) std::abort();
    auto back = yamldoc::Parse(*out);
    if (!back) std::abort();
    if (doc->Root() != yamldoc::kNone && back->Root() != yamldoc::kNone &&
        doc->DerefKind(doc->Root()) != back->DerefKind(back->Root())) {
      std::abort();
    }
  }
  yamldoc::ParseOptions raw = opt;
  raw.generic = false;
  (void)yamldoc::Parse(text, raw);
  (void)yamldoc::RootHasKey(text, "proxies");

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
