// Fuzz target for the override validator, its merge into Generate and the
// starter text.
//
// Properties checked beyond "no crash, no hang, bounded memory": at most 500
// issues; sections are accepted exactly when no issue is an error; whatever
// the editor's check accepts, a rendering accepts too, and Generate reports
// what the validator decided; a starter text reads back as an override.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logx/log.h"
#include "mihomo/override_internal.h"

using namespace quorlan;
using namespace quorlan::mihomo;

namespace {

constexpr std::string_view kPlan = R"(proxies:
  - {name: HK-01, type: ss, server: hk.example.com, port: 443, cipher: aes-128-gcm, password: pw, dialer-proxy: 中转}
  - {name: JP-01, type: ss, server: jp.example.com, port: 443, cipher: aes-128-gcm, password: pw}
proxy-providers:
  机场B: {type: http, url: "https://sub.example.net/b", path: ./b.yaml}
proxy-groups:
  - {name: 中转, type: select, proxies: [JP-01]}
rule-providers:
  cn: {type: http, behavior: domain, url: "https://rules.example.net/cn.yaml"}
dns:
  nameserver-policy: {"rule-set:cn": [223.5.5.5]}
rules: [MATCH,中转]
)";

bool hasError(const OverrideValidation& v) {
  for (const auto& i : v.issues) {
    if (i.Level == kIssueError) return true;
  }
  return false;
}

void checkValidation(const OverrideValidation& v) {
  if (v.issues.size() > 500) std::abort();
  if (v.ok() == hasError(v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logx::SetFile("/dev/null");
  logx::SetStderr(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const OverrideContext ctx = std::move(*NewOverrideContext(kPlan, false));
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto checked = ctx.Validate(text, OverrideMode::Check);
  auto applied = ctx.Validate(text, OverrideMode::Apply);
  checkValidation(checked);
  checkValidation(applied);
  if (checked.ok() && !applied.ok()) std::abort();
  (void)OverrideGroupNames(text);
  for (size_t start = 0; start < text.size() && start < 4096;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    (void)parseRule(text.substr(start, end - start));
    start = end + 1;
  }

  Options o;
  o.Mode = "tun";
  o.ControllerPort = 9090;
  o.Override = std::string(text);
  if (auto r = Generate(kPlan, o)) {
    if (o.Report.Applied != applied.ok()) std::abort();
    if (!yamldoc::Parse(*r)) std::abort();
  }

  // The text as a plan: its starter text reads back as an override.
  if (auto plan = NewOverrideContext(text, size % 2 == 1)) {
    if (auto starter = plan->DefaultText()) {
      issueSink sink;
      if (!readOverride(starter->text, sink)) std::abort();
    }
  }
  return 0;
}
