// The server command line's node work on a subscription of 10,000 nodes:
// reading the node list, ordering groups, fuzzy matching and the delay list.
#include <benchmark/benchmark.h>

#include "cmd/agent/server/nodes.h"

namespace {

using namespace quorlan;
using namespace quorlan::agent::server;

// Ten thousand nodes, so each benchmark shows how the node work scales with a large subscription.
constexpr int kNodes = 10000;

// Builds a proxies reply: each node sits under its own name with one history entry whose delay is
// i % 500 (node 723 gets 223), then a "Proxy" selector listing every node in order and a "GLOBAL"
// selector pointing at "Proxy". Every name contains "HK" and "高速", so a query of plain "hk" fits
// all ten thousand nodes.
Json nodesDoc() {
  Json doc = Json::object();
  Json all = Json::array();
  for (int i = 0; i < kNodes; ++i) {
    std::string name = "香港 HK-" + std::to_string(i) + " | 高速";
    doc[name] = Json{{"name", name}, {"type", "Vmess"}, {"history", Json::array({Json{{"time", "t"}, {"delay", i % 500}}})}};
    all.push_back(name);
  }
  doc["Proxy"] = Json{{"name", "Proxy"}, {"type", "Selector"}, {"now", all[0]}, {"all", all}};
  doc["GLOBAL"] = Json{{"name", "GLOBAL"}, {"type", "Selector"}, {"now", "Proxy"}, {"all", Json::array({"Proxy"})}};
  return doc;
}

// The document is built once, outside the timed loop, so only parseProxies is measured.
void BM_ParseProxies(benchmark::State& state) {
  const Json doc = nodesDoc();
  for (auto _ : state) benchmark::DoNotOptimize(parseProxies(doc));
}
BENCHMARK(BM_ParseProxies)->Unit(benchmark::kMillisecond);

// Node "9999" is the last in the list, so a query naming it looks across all members before it can
// settle on one.
void BM_UseOneOfTenThousand(benchmark::State& state) {
  const Proxies proxies = parseProxies(nodesDoc());
  const auto& members = proxies.at("Proxy").all;
  for (auto _ : state) benchmark::DoNotOptimize(matchName("hk 9999 高速", members, false));
}
BENCHMARK(BM_UseOneOfTenThousand)->Unit(benchmark::kMillisecond);

void BM_AmbiguousAmongTenThousand(benchmark::State& state) {
  const Proxies proxies = parseProxies(nodesDoc());
  const auto& members = proxies.at("Proxy").all;
  for (auto _ : state) benchmark::DoNotOptimize(matchName("hk", members, false));
}
BENCHMARK(BM_AmbiguousAmongTenThousand)->Unit(benchmark::kMillisecond);

void BM_GroupListAndOneGroup(benchmark::State& state) {
  const Proxies proxies = parseProxies(nodesDoc());
  for (auto _ : state) {
    benchmark::DoNotOptimize(formatGroups(proxies, "rule"));
    benchmark::DoNotOptimize(formatGroup(proxies, proxies.at("Proxy")));
  }
}
BENCHMARK(BM_GroupListAndOneGroup)->Unit(benchmark::kMillisecond);

void BM_DelayList(benchmark::State& state) {
  const Proxies proxies = parseProxies(nodesDoc());
  const Node& group = proxies.at("Proxy");
  std::map<std::string, int> delays;
  // Each delay is (i * 7919) % 3000, which scatters the values instead of sorting them: member 1
  // gets 1919 and member 2 gets 838.
  for (size_t i = 0; i < group.all.size(); ++i) delays[group.all[i]] = static_cast<int>((i * 7919) % 3000);
  for (auto _ : state) benchmark::DoNotOptimize(formatDelays(group, delays));
}
BENCHMARK(BM_DelayList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
