// The firewall loop's check on an intact rule set (one Ensure), for both
// backends and both capture planes, in a network namespace of its own: wall
// time per check and the tool processes it starts. A router pays this every
// 30 s. Needs root; each namespace is deleted at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>

#include "fw/fw.h"
#include "netns.h"

namespace {

using namespace quorlan;

void Check(benchmark::State& state, bool nft, bool redirect) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  fwtest::NetNs ns("bench");
  if (!ns.ok()) {
    state.SkipWithError(ns.error().c_str());
    return;
  }
  auto built = nft ? fwtest::BuildFw4(ns) : fwtest::BuildIptablesFirewall(ns);
  if (built && nft) built = fwtest::AddFw4WANZone(ns, "wan0");
  if (!built) {
    state.SkipWithError(built.error().what().c_str());
    return;
  }
  fwtest::NsRunner runner(ns.name());
  fw::Tools tools;
  tools.runner = &runner;
  fw::Manager m(fw::kDevice, fw::kDNSPort, fw::kTunTable, tools);
  fw::Flags f;
  f.DataPlane = redirect ? "redirect" : "tun";
  f.DNSRedirect = true;
  f.SideRouter = "auto";
  m.SetFlags(f);
  m.Enable();
  if (auto r = m.Ensure(); !r) {
    state.SkipWithError(r.error().what().c_str());
    return;
  }
  runner.Clear();
  for (auto _ : state) {
    if (!m.Ensure()) state.SkipWithError("ensure failed");
  }
  state.counters["processes"] =
      benchmark::Counter(static_cast<double>(runner.Commands().size()) / static_cast<double>(state.iterations()));
  m.Remove();
}

BENCHMARK_CAPTURE(Check, nft_tun, true, false)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(Check, nft_redirect, true, true)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(Check, iptables_tun, false, false)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(Check, iptables_redirect, false, true)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
