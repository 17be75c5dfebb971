// Cost of rendering a large plan, measured against a bare libyaml scan of the
// same bytes.
//
// Builds a realistic plan of about 8 MiB (25,000 proxies of several protocols
// in flow and block style with Chinese names, a few large groups, 60,000
// rules) and measures in one run:
//   (a) a bare libyaml event scan of the bytes,
//   (b) CheckSubscription,
//   (c) Generate with the router's TUN options,
//   (d) the peak heap during (c), above what was allocated before it.
// Goals: (c) at most 2 x (a); peak heap at most 3 x the input size;
// (b) close to (a). No figure is reported when the rendered configuration
// differs from the recorded reference (bench/render_digests.txt) or was not
// written by the direct YAML writer.
//
// Usage: bench_generate [repetitions]
#include <yaml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logx/log.h"
#include "mihomo/mihomo.h"
#include "yamldoc/writer_paths.h"

#include "bench_plan.h"
#include "render_check.h"
#include "yaml_scan.h"
#include "heap_count.h"

namespace {

using Clock = std::chrono::steady_clock;

using quorlan::bench::BareScan;
using quorlan::bench::MakePlan;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double Best(int reps, F&& f) {
  double best = 1e30;
  for (int i = 0; i < reps; i++) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, Seconds(Clock::now() - t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  quorlan::logx::SetStderr(false);
  quorlan::logx::SetFile("/dev/null");

  std::string plan = MakePlan(25000, 60000);
  fmt::print("plan: {} bytes ({:.2f} MiB), 25000 proxies, 60000 rules\n", plan.size(), plan.size() / 1048576.0);
  if (const char* dump = std::getenv("QUORLAN_BENCH_PLAN_OUT"); dump && *dump) {
    if (FILE* f = std::fopen(dump, "wb")) {
      std::fwrite(plan.data(), 1, plan.size(), f);
      std::fclose(f);
    }
  }
  if (plan.size() > quorlan::mihomo::kMaxPlanBytes) {
    fmt::print(stderr, "plan larger than the reader's limit\n");
    return 1;
  }

  quorlan::mihomo::Options opt;
  quorlan::bench::RouterTUNOptions(opt);
  // Figures count only for the output the renderer has always given.
  if (auto r = quorlan::mihomo::Generate(plan, opt); !r) {
    fmt::print(stderr, "generate failed: {}\n", r.error().what());
    return 1;
  } else if (quorlan::bench::Digest(*r) != quorlan::bench::ReferenceDigest("bench-plan/router-tun")) {
    fmt::print(stderr, "the rendered configuration differs from the reference (bench/render_digests.txt): "
                       "no figures reported\n");
    return 1;
  } else if (quorlan::yamldoc::emit::LibyamlFallbacks() != 0) {
    fmt::print(stderr, "the configuration was written by libyaml's emitter, not the direct writer: "
                       "no figures reported\n");
    return 1;
  }

  size_t events = 0;
  double scan = Best(reps, [&] { events = BareScan(plan); });
  double check = Best(reps, [&] {
    if (auto r = quorlan::mihomo::CheckSubscription(plan); !r) {
      fmt::print(stderr, "check failed: {}\n", r.error().what());
      std::exit(1);
    }
  });
  size_t outSize = 0;
  double gen = Best(reps, [&] {
    auto r = quorlan::mihomo::Generate(plan, opt);
    if (!r) {
      fmt::print(stderr, "generate failed: {}\n", r.error().what());
      std::exit(1);
    }
    outSize = r->size();
  });

  fmt::print("(a) bare libyaml event scan:  {:8.1f} ms  ({} events)\n", scan * 1e3, events);
  fmt::print("(b) CheckSubscription:        {:8.1f} ms  ratio to scan {:.2f}\n", check * 1e3, check / scan);
  fmt::print("(c) Generate (router TUN):    {:8.1f} ms  output {} bytes\n", gen * 1e3, outSize);
  fmt::print("    ratio (c)/(a):            {:8.2f}     goal <= 2.00  {}\n", gen / scan, gen / scan <= 2.0 ? "met" : "MISSED");
#if QUORLAN_HEAP_COUNT
  int64_t base = gHeap.load();
  gPeak.store(base);
  {
    auto r = quorlan::mihomo::Generate(plan, opt);
    if (!r) return 1;
  }
  int64_t peak = gPeak.load() - base;
  double ratio = static_cast<double>(peak) / static_cast<double>(plan.size());
  fmt::print("(d) peak heap during (c):     {:8.1f} MiB  peak/input {:.2f}  goal <= 3.00  {}\n", peak / 1048576.0, ratio,
             ratio <= 3.0 ? "met" : "MISSED");
#else
  fmt::print("(d) peak heap: not measured in a sanitizer build\n");
#endif
  return 0;
}
