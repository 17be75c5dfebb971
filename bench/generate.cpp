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
// Goals: (c) at most 3 x (a); peak heap at most 5 x the input size;
// (b) close to (a).
//
// Usage: bench_generate [repetitions]
#include <malloc.h>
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

// ---- heap accounting: every malloc family call of the process is counted
// (libstdc++'s operator new and libyaml both allocate through malloc).
#if defined(__SANITIZE_ADDRESS__)
#define QUORLAN_HEAP_COUNT 0
#else
#define QUORLAN_HEAP_COUNT 1
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}
namespace {
std::atomic<int64_t> gHeap{0};
std::atomic<int64_t> gPeak{0};
void grew(int64_t n) {
  int64_t now = gHeap.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace
extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  if (p) grew(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* calloc(size_t a, size_t b) {
  void* p = __libc_calloc(a, b);
  if (p) grew(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* realloc(void* old, size_t n) {
  int64_t before = old ? static_cast<int64_t>(malloc_usable_size(old)) : 0;
  void* p = __libc_realloc(old, n);
  if (p) {
    gHeap.fetch_sub(before, std::memory_order_relaxed);
    grew(static_cast<int64_t>(malloc_usable_size(p)));
  }
  return p;
}
void free(void* p) {
  if (p) gHeap.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  __libc_free(p);
}
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Deterministic pseudo-random numbers.
struct Rng {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

struct Region {
  const char* flag;
  const char* name;
  const char* code;
};
const Region kRegions[] = {
    {"🇭🇰", "香港", "hk"}, {"🇯🇵", "日本", "jp"}, {"🇺🇸", "美国", "us"}, {"🇸🇬", "新加坡", "sg"},
    {"🇹🇼", "台湾", "tw"}, {"🇰🇷", "韩国", "kr"}, {"🇬🇧", "英国", "uk"}, {"🇩🇪", "德国", "de"},
};
const char* kLines[] = {"IPLC", "IEPL", "BGP", "直连", "中转"};

std::string hex(Rng& r, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back(d[r.below(16)]);
  return s;
}

std::string uuid(Rng& r) {
  return hex(r, 8) + "-" + hex(r, 4) + "-" + hex(r, 4) + "-" + hex(r, 4) + "-" + hex(r, 12);
}

std::string MakePlan(size_t proxies, size_t rules) {
  Rng r;
  std::string out;
  out.reserve(9u << 20);
  out += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nexternal-controller: 127.0.0.1:9090\n";
  out += "dns:\n  enable: true\n  ipv6: false\n  enhanced-mode: fake-ip\n  nameserver:\n    - 223.5.5.5\n"
         "    - https://doh.pub/dns-query\n  proxy-server-nameserver:\n    - https://223.5.5.5/dns-query\n"
         "  fake-ip-filter:\n    - '*.lan'\n    - '+.msftconnecttest.com'\n";
  std::vector<std::string> names;
  names.reserve(proxies);
  out += "proxies:\n";
  for (size_t i = 0; i < proxies; i++) {
    const Region& g = kRegions[i % std::size(kRegions)];
    std::string name = fmt::format("{} {} {} {:05}", i % 3 == 0 ? g.flag : "", g.name, kLines[r.below(5)], i);
    if (name[0] == ' ') name.erase(0, 1);
    std::string server = fmt::format("{}{}.{}.net", g.code, i, hex(r, 3));
    int port = 10000 + static_cast<int>(r.below(50000));
    switch (i % 5) {
      case 0:
        out += fmt::format("  - {{name: \"{}\", type: ss, server: {}, port: {}, cipher: aes-256-gcm, password: \"{}\", "
                           "udp: true}}\n",
                           name, server, port, hex(r, 16));
        break;
      case 1:
        out += fmt::format("  - name: \"{}\"\n    type: vmess\n    server: {}\n    port: {}\n    uuid: {}\n"
                           "    alterId: 0\n    cipher: auto\n    network: ws\n    tls: true\n    ws-opts:\n"
                           "      path: /r{}\n      headers:\n        Host: c{}.example.com\n",
                           name, server, port, uuid(r), i % 100, i % 7);
        break;
      case 2:
        out += fmt::format("  - {{name: \"{}\", type: trojan, server: {}, port: 443, password: {}, sni: {}, "
                           "udp: true}}\n",
                           name, server, hex(r, 16), server);
        break;
      case 3:
        out += fmt::format("  - name: \"{}\"\n    type: vless\n    server: {}\n    port: {}\n    uuid: {}\n"
                           "    network: tcp\n    tls: true\n    flow: xtls-rprx-vision\n    servername: {}\n"
                           "    client-fingerprint: chrome\n",
                           name, server, port, uuid(r), server);
        break;
      default:
        out += fmt::format("  - {{name: \"{}\", type: hysteria2, server: {}, port: {}, password: \"{}\", "
                           "up: \"50 Mbps\", down: \"200 Mbps\"}}\n",
                           name, server, port, hex(r, 12));
    }
    names.push_back(std::move(name));
  }
  // A few large groups.
  out += "proxy-groups:\n";
  auto group = [&](const std::string& name, const char* type, auto&& pick, const char* extra, bool flow) {
    out += fmt::format("  - name: {}\n    type: {}\n{}    proxies:{}", name, type, extra, flow ? " [" : "\n");
    bool first = true;
    for (size_t i = 0; i < names.size(); i++) {
      if (!pick(i)) continue;
      if (flow) {
        out += fmt::format("{}\"{}\"", first ? "" : ", ", names[i]);
      } else {
        out += fmt::format("      - \"{}\"\n", names[i]);
      }
      first = false;
    }
    if (flow) out += "]\n";
  };
  out += "  - {name: 节点选择, type: select, proxies: [自动选择, 故障转移, 香港节点, 日本节点, DIRECT]}\n";
  group("自动选择", "url-test", [](size_t) { return true; }, "    url: http://www.gstatic.com/generate_204\n    interval: 300\n", true);
  group("故障转移", "fallback", [](size_t i) { return i % 4 == 0; }, "    interval: 1200\n", true);
  group("香港节点", "select", [](size_t i) { return i % std::size(kRegions) == 0; }, "", false);
  group("日本节点", "url-test", [](size_t i) { return i % std::size(kRegions) == 1; }, "    interval: 0\n", false);
  // Rules.
  out += "rules:\n";
  const char* targets[] = {"节点选择", "DIRECT", "REJECT", "自动选择", "香港节点"};
  for (size_t i = 0; i + 1 < rules; i++) {
    const char* t = targets[r.below(std::size(targets))];
    switch (r.below(4)) {
      case 0: out += fmt::format("  - DOMAIN-SUFFIX,s{}.com,{}\n", i, t); break;
      case 1: out += fmt::format("  - DOMAIN-KEYWORD,k{}{},{}\n", hex(r, 2), i, t); break;
      case 2: out += fmt::format("  - IP-CIDR,{}.{}.{}.0/24,{},no-resolve\n", 1 + r.below(223), r.below(256), r.below(256), t); break;
      default: out += fmt::format("  - DOMAIN,h{}.e{}.org,{}\n", i, r.below(100), t);
    }
  }
  out += "  - MATCH,节点选择\n";
  return out;
}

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

size_t BareScan(const std::string& text) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  size_t events = 0;
  for (;;) {
    yaml_event_t e;
    if (!yaml_parser_parse(&p, &e)) {
      fmt::print(stderr, "scan failed: {}\n", p.problem ? p.problem : "?");
      std::exit(1);
    }
    bool end = e.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&e);
    events++;
    if (end) break;
  }
  yaml_parser_delete(&p);
  return events;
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
  opt.Mode = "tun";
  opt.DNSHijack = true;
  opt.BTDirect = true;
  opt.ControllerPort = 9090;
  opt.ControllerSecret = "0123456789abcdef0123456789abcdef";
  opt.Sniffer = "on";
  opt.DNSMode = "fake-ip";
  opt.ECS = "202.96.128.0/24";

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
  fmt::print("    ratio (c)/(a):            {:8.2f}     goal <= 3.00  {}\n", gen / scan, gen / scan <= 3.0 ? "met" : "MISSED");
#if QUORLAN_HEAP_COUNT
  int64_t base = gHeap.load();
  gPeak.store(base);
  {
    auto r = quorlan::mihomo::Generate(plan, opt);
    if (!r) return 1;
  }
  int64_t peak = gPeak.load() - base;
  double ratio = static_cast<double>(peak) / static_cast<double>(plan.size());
  fmt::print("(d) peak heap during (c):     {:8.1f} MiB  peak/input {:.2f}  goal <= 5.00  {}\n", peak / 1048576.0, ratio,
             ratio <= 5.0 ? "met" : "MISSED");
#else
  fmt::print("(d) peak heap: not measured in a sanitizer build\n");
#endif
  return 0;
}
