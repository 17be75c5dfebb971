// Import of an 8 MiB profile end to end, as an upload's last step runs it:
// the manager's ImportProfileData with activation, over a real state
// directory: the structural check, rendering, the seal (gzip level 9 and
// AES-GCM), the content and index writes, and the configuration swap (no
// core installed, so the core's test passes at once).
//
// Prints the best time of each step alone and of the whole import, and the
// peak heap during one whole import above what was allocated before it
// (the input itself excluded), for the router and the server edition (which
// also registers the rendered configuration's hosts with the log's
// redaction). Goals: under 2 s, peak heap under 6 x the input.
//
// Usage: bench_import [repetitions]
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "logx/log.h"
#include "manager/manager.h"
#include "mihomo/mihomo.h"
#include "store/store.h"

#include "bench_plan.h"
#include "heap_count.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorlan;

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

// CPU time of every thread of the process: on a machine shared with other
// work the wall time above also counts the waits for a core.
double processCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const std::string& what, const Error& err) {
  fmt::print(stderr, "{}: {}\n", what, err.what());
  std::exit(1);
}

// A plan of at most the profile limit.
std::string profileOfLimit() {
  size_t proxies = 25000, rules = 60000;
  for (;;) {
    std::string plan = bench::MakePlan(proxies, rules);
    if (static_cast<int64_t>(plan.size()) <= manager::kProfileBytes) return plan;
    proxies = proxies * 95 / 100;
    rules = rules * 95 / 100;
  }
}

// One edition's figures; false when a goal was missed.
bool measure(const std::string& profile, platform::Edition edition, int reps) {
  std::string dir = (std::filesystem::temp_directory_path() / "quorlan-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) die("mkdtemp", Error(ErrnoText(errno)));
  bool met = true;
  {
    auto st = store::Store::New(dir + "/state");
    if (!st) die("store", st.error());
    if (auto saved = st->SaveCreds("bench@example.com", "token", ""); !saved) die("creds", saved.error());
    manager::Seams seams;
    seams.edition = edition;
    seams.miniInstall = false;
    seams.fwTools.onPath = [](const std::string&) { return false; };
    auto m = manager::Manager::New(*st, dir + "/no-core/mihomo", "", seams);

    double check = Best(reps, [&] {
      if (auto r = mihomo::CheckProfile(profile); !r) die("check", r.error());
    });
    mihomo::Options opt;
    opt.Foreign = true;
    opt.Mode = "tun";
    opt.ControllerPort = 9090;
    opt.ControllerSecret = "0123456789abcdef0123456789abcdef";
    double render = Best(reps, [&] {
      if (auto r = mihomo::Generate(profile, opt); !r) die("generate", r.error());
    });
    size_t sealedSize = 0;
    double seal = Best(reps, [&] {
      auto r = st->SealProfileData(profile);
      if (!r) die("seal", r.error());
      sealedSize = r->size();
    });
    int n = 0;
    double cpu = 1e30;
    double whole = Best(reps, [&] {
      const double cpu0 = processCPU();
      auto r = m->ImportProfileData(fmt::format("bench {}", n++), profile, "", true);
      if (!r) die("import", r.error());
      cpu = std::min(cpu, processCPU() - cpu0);
    });

    fmt::print("structural check:           {:8.1f} ms\n", check * 1e3);
    fmt::print("render (Generate, foreign): {:8.1f} ms\n", render * 1e3);
    fmt::print("seal (gzip -9 + AES-GCM):   {:8.1f} ms  sealed {} bytes ({:.1f}% of the input)\n", seal * 1e3,
               sealedSize, 100.0 * sealedSize / profile.size());
    fmt::print("whole import, activated:    {:8.1f} ms  goal < 2000 ms  {}  (CPU time of all threads {:.1f} ms)\n",
               whole * 1e3, whole < 2.0 ? "met" : "MISSED", cpu * 1e3);
    met = whole < 2.0;
#if QUORLAN_HEAP_COUNT
    std::string input = profile;
    int64_t base = gHeap.load();
    gPeak.store(base);
    if (auto r = m->ImportProfileData("bench peak", std::move(input), "", true); !r) die("import", r.error());
    int64_t peak = gPeak.load() - base;
    double ratio = static_cast<double>(peak) / static_cast<double>(profile.size());
    fmt::print("peak heap during an import: {:8.1f} MiB  peak/input {:.2f}  goal < 6.00  {}\n", peak / 1048576.0, ratio,
               ratio < 6.0 ? "met" : "MISSED");
    met = met && ratio < 6.0;
#else
    fmt::print("peak heap: not measured in a sanitizer build\n");
#endif
    m->Shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  logx::SetStderr(false);
  logx::SetFile("/dev/null");

  const std::string profile = profileOfLimit();
  fmt::print("profile: {} bytes ({:.2f} MiB)\n", profile.size(), profile.size() / 1048576.0);

  int rc = 0;
  for (auto edition : {platform::Edition::OpenWrt, platform::Edition::Server}) {
    fmt::print("-- {} edition\n", platform::Name(edition));
    if (!measure(profile, edition, reps)) rc = 1;
  }
  return rc;
}
