// Cost of checking an override against a large plan, measured against a bare
// libyaml scan of the same texts.
//
// The plan is the benchmarks' 8 MiB plan; the override has 200 groups (node
// members, groups of groups, filters), 20 rule providers and 3,000 rules of
// every common kind, logic rules included. Measured in one run:
//   (a) a bare libyaml event scan of the plan and the override,
//   (b) the editor's check: the plan's context built from its bytes, then the
//       override validated in check mode,
//   (c) the validation alone, with the context built already.
// Goals: (b) under 150 ms, and at most 3 x (a).
//
// Usage: bench_override [repetitions]
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>

#include "bench_plan.h"
#include "yaml_scan.h"
#include "logx/log.h"
#include "mihomo/override.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorlan::bench::BareScan;

double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best wall time and best CPU time of the thread over the repetitions: on a
// busy machine the CPU time is the steadier of the two.
struct Times {
  double wall = 1e30, cpu = 1e30;
};

template <class F>
Times Best(int reps, F&& f) {
  Times best;
  for (int i = 0; i < reps; i++) {
    auto t0 = Clock::now();
    double c0 = ThreadCPU();
    f();
    best.cpu = std::min(best.cpu, ThreadCPU() - c0);
    best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

std::string MakeOverride(const std::vector<std::string>& nodes) {
  quorlan::bench::Rng r;
  std::string out = "proxy-groups:\n";
  for (int g = 0; g < 200; g++) {
    const char* type = g % 4 == 0 ? "url-test" : g % 4 == 1 ? "fallback" : g % 4 == 2 ? "load-balance" : "select";
    out += fmt::format("  - name: 组{:03}\n    type: {}\n", g, type);
    if (g % 4 == 2) out += "    strategy: round-robin\n";
    if (g % 4 < 2) out += "    url: https://check.example/generate_204\n    interval: 300\n";
    if (g % 10 == 9) out += "    filter: \"(?i)港|hk`日本\"\n";
    out += "    proxies:\n";
    if (g > 0) out += fmt::format("      - 组{:03}\n", g - 1 - r.below(std::min(g, 5)));
    for (int m = 0; m < 20; m++) out += fmt::format("      - \"{}\"\n", nodes[r.below(nodes.size())]);
  }
  out += "rule-providers:\n";
  for (int p = 0; p < 20; p++) {
    if (p % 2) {
      out += fmt::format("  集{:02}: {{type: inline, behavior: domain, payload: [a{}.example, b{}.example]}}\n", p, p, p);
    } else {
      out += fmt::format("  集{:02}: {{type: http, behavior: classical, url: 'https://rules.example/{}.yaml', "
                         "interval: 86400}}\n",
                         p, p);
    }
  }
  out += "rules:\n";
  for (int i = 0; i < 2999; i++) {
    std::string target = fmt::format("组{:03}", r.below(200));
    switch (r.below(6)) {
      case 0: out += fmt::format("  - DOMAIN-SUFFIX,s{}.com,{}\n", i, target); break;
      case 1: out += fmt::format("  - IP-CIDR,10.{}.{}.0/24,{},no-resolve\n", r.below(256), r.below(256), target); break;
      case 2: out += fmt::format("  - RULE-SET,集{:02},{}\n", r.below(20), target); break;
      case 3: out += fmt::format("  - DST-PORT,80/443/{}-{},{}\n", 8000 + i, 9000 + i, target); break;
      case 4: out += fmt::format("  - AND,((DOMAIN-KEYWORD,k{}),(NETWORK,udp)),{}\n", i, target); break;
      default: out += fmt::format("  - DOMAIN,h{}.example.org,{}\n", i, target);
    }
  }
  out += "  - MATCH,组000\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorlan::mihomo;
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  quorlan::logx::SetStderr(false);
  quorlan::logx::SetFile("/dev/null");

  std::string plan = quorlan::bench::MakePlan(25000, 60000);
  auto ctx = NewOverrideContext(plan, false);
  if (!ctx) {
    fmt::print(stderr, "context failed: {}\n", ctx.error().what());
    return 1;
  }
  std::string text = MakeOverride(ctx->Nodes);
  auto first = ctx->Validate(text, OverrideMode::Check);
  if (!first.ok()) {
    for (const auto& i : first.issues) fmt::print(stderr, "{} {}: {}\n", i.Level, i.Line, i.Msg);
    return 1;
  }
  fmt::print("plan: {:.2f} MiB; override: {} bytes, {} groups, {} rule providers, {} rules\n", plan.size() / 1048576.0,
             text.size(), first.stats.Groups, first.stats.Providers, first.stats.Rules);

  size_t events = 0;
  Times scan = Best(reps, [&] { events = BareScan(plan) + BareScan(text); });
  Times check = Best(reps, [&] {
    auto c = NewOverrideContext(plan, false);
    if (!c || !c->Validate(text, OverrideMode::Check).ok()) std::exit(1);
  });
  Times validate = Best(reps, [&] {
    if (!ctx->Validate(text, OverrideMode::Check).ok()) std::exit(1);
  });
  fmt::print("                                   wall        CPU\n");
  fmt::print("(a) bare libyaml scan of both:  {:8.1f} ms {:8.1f} ms  ({} events)\n", scan.wall * 1e3, scan.cpu * 1e3,
             events);
  fmt::print("(b) context + check:            {:8.1f} ms {:8.1f} ms  goal < 150 ms: {}\n", check.wall * 1e3,
             check.cpu * 1e3, check.cpu < 0.150 ? "met" : "MISSED");
  fmt::print("    ratio (b)/(a):              {:8.2f}    {:8.2f}     goal <= 3.00: {}\n", check.wall / scan.wall,
             check.cpu / scan.cpu, check.cpu / scan.cpu <= 3.0 ? "met" : "MISSED");
  fmt::print("(c) validation alone:           {:8.1f} ms {:8.1f} ms\n", validate.wall * 1e3, validate.cpu * 1e3);
  return 0;
}
