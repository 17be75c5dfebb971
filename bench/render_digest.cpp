// Digests of rendered configurations: the benchmark plan and the fuzz seeds
// under several option sets, one "name sha256" line each. An optimisation of
// the reader or the renderer must leave every digest as it was:
//
//   bench_render_digest > now.txt && diff bench/render_digests.txt now.txt
//   bench_render_digest --check bench/render_digests.txt
//
// A rendering that fails is digested as its error text, so error texts are
// kept as well. --check also fails when a rendering was left to libyaml's
// emitter instead of the direct YAML writer.
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_plan.h"
#include "logx/log.h"
#include "mihomo/mihomo.h"
#include "render_check.h"
#include "yamldoc/writer_paths.h"

namespace {

using quorlan::mihomo::Options;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The option sets: the router's two planes, the server edition, and a
// foreign profile with every custom list and an override.
std::map<std::string, std::function<void(Options&)>> optionSets(const std::string& overrideText) {
  return {
      {"router-tun", quorlan::bench::RouterTUNOptions},
      {"router-redirect",
       [](Options& o) {
         o.Mode = "redirect";
         o.IPv6 = true;
         o.DNSMode = "redir-host";
         o.Sniffer = "match";
         o.ControllerPort = 9090;
         o.ProxyMode = "global";
         o.IncludeInterfaces = {"br-lan", "wlan0"};
       }},
      {"server",
       [](Options& o) {
         o.Mode = "tun";
         o.ControllerPort = 9090;
         o.ControllerSecret = "s3cret";
         o.ServerInbound = quorlan::mihomo::ServerPlane{7891, true, "", "pw", true, {"10.0.0.0/8"}};
       }},
      {"foreign-custom",
       [overrideText](Options& o) {
         o.Mode = "tun";
         o.Foreign = true;
         o.PortOnly = true;
         o.LogLevel = "info";
         o.FakeIPFilter = {"+.lan", "time.example"};
         o.CustomRules = {"DOMAIN-SUFFIX,example.com,DIRECT", "GEOIP,CN,DIRECT"};
         o.CustomProviders = {{"rule", "ads", "https://rules.example/ads.yaml", 3600, "domain", "yaml"},
                              {"proxy", "extra", "https://nodes.example/extra.yaml", 7200, "", ""}};
         o.CustomGroups = {{"香港组", "url-test", {}, "香港|HK", {"extra"}, "https://check.example/", 300, 50}};
         o.Override = overrideText;
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  quorlan::logx::SetStderr(false);
  quorlan::logx::SetFile("");
  const std::string src = QUORLAN_SOURCE_DIR;
  std::map<std::string, std::string> plans = {
      {"bench-plan", quorlan::bench::MakePlan(25000, 60000)},
      {"small-plan", quorlan::bench::MakePlan(300, 800)},
  };
  for (const char* seed : {"alias", "bad", "merge", "plan"}) {
    plans[std::string("seed-") + seed] = readFile(fmt::format("{}/tests/fuzz/seeds/{}.yaml", src, seed));
  }
  const std::string overrideText = readFile(src + "/tests/fuzz/override_seeds/groups.yaml");

  std::vector<std::string> lines;
  for (const auto& [planName, plan] : plans) {
    for (const auto& [setName, fill] : optionSets(overrideText)) {
      Options opt;
      fill(opt);
      auto rendered = quorlan::mihomo::Generate(plan, opt);
      const std::string& bytes = rendered ? *rendered : rendered.error().what();
      lines.push_back(fmt::format("{}/{} {}", planName, setName, quorlan::bench::Digest(bytes)));
    }
  }
  if (argc == 3 && std::string(argv[1]) == "--check") {
    std::string want = readFile(argv[2]);
    std::string got;
    for (const auto& l : lines) got += l + "\n";
    if (got != want) {
      fmt::print(stderr, "rendered configurations differ from {}:\n{}", argv[2], got);
      return 1;
    }
    if (uint64_t n = quorlan::yamldoc::emit::LibyamlFallbacks(); n != 0) {
      fmt::print(stderr, "{} renderings were written by libyaml's emitter, not the direct writer\n", n);
      return 1;
    }
    fmt::print("{} renderings identical to {}\n", lines.size(), argv[2]);
    return 0;
  }
  for (const auto& l : lines) fmt::print("{}\n", l);
  return 0;
}
