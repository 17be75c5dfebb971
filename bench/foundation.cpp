// Costs paid on every log line, every sealed-file access and every request's
// time limit.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/context.h"
#include "logx/log.h"
#include "store/store.h"

namespace {

void BM_RedactPlainLine(benchmark::State& state) {
  quorlan::logx::Redactor redactor;
  std::vector<std::string> secrets;
  for (int i = 0; i < state.range(0); ++i) secrets.push_back("node" + std::to_string(i) + ".example.net");
  redactor.AddSecrets(secrets);
  const std::string line = "connect: dial tcp 203.0.113.7:443: i/o timeout after 5s while refreshing the plan";
  for (auto _ : state) benchmark::DoNotOptimize(redactor.Redact(line));
}
BENCHMARK(BM_RedactPlainLine)->Arg(0)->Arg(100)->Arg(4096);

void BM_SealOpen(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "quorlan-bench-store";
  auto st = quorlan::store::Store::New(dir.string());
  std::string plain(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto blob = st->Seal(plain);
    benchmark::DoNotOptimize(st->Open(*blob));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SealOpen)->Arg(1024)->Arg(8 << 20);

// A request's context with an 8 s limit that nothing waits on, as a status
// reply makes it: a timer-registered deadline (Arg 0) against a lazy one (Arg 1).
void BM_RequestDeadline(benchmark::State& state) {
  const bool lazy = state.range(0) == 1;
  for (auto _ : state) {
    auto request = quorlan::Context::WithCancel(quorlan::Context::Background());
    auto limited = lazy ? quorlan::Context::WithLazyTimeout(request, std::chrono::seconds(8))
                        : quorlan::Context::WithTimeout(request, std::chrono::seconds(8));
    benchmark::DoNotOptimize(limited->Done());
  }
}
BENCHMARK(BM_RequestDeadline)->Arg(0)->Arg(1)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
