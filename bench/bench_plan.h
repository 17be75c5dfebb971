// A realistic plan of about 8 MiB for the benchmarks: proxies of several
// protocols in flow and block style with Chinese names, a few large groups
// and many rules, from a fixed pseudo-random sequence.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quorlan::bench {

// Deterministic pseudo-random numbers.
struct Rng {
  // Xorshift state; it must never become zero, because a zero state stays zero at every step, and
  // a fixed seed makes each run draw the same sequence.
  uint64_t s = 0x9e3779b97f4a7c15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Draws one value and reduces it modulo n, so n must be above zero.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

struct Region {
  const char* flag;
  const char* name;
  const char* code;
};
// Order matters: the 香港节点 group picks proxies whose index modulo the table size is 0 and 日本节点
// those at 1, so reordering changes which proxies those groups hold.
inline const Region kRegions[] = {
    {"🇭🇰", "香港", "hk"}, {"🇯🇵", "日本", "jp"}, {"🇺🇸", "美国", "us"}, {"🇸🇬", "新加坡", "sg"},
    {"🇹🇼", "台湾", "tw"}, {"🇰🇷", "韩国", "kr"}, {"🇬🇧", "英国", "uk"}, {"🇩🇪", "德国", "de"},
};
// Indexed by r.below(5) in MakePlan, so the table must keep at least five entries.
inline const char* kLines[] = {"IPLC", "IEPL", "BGP", "直连", "中转"};

// Costs one Rng draw per character, so changing a length shifts every later draw and changes the
// rest of the plan.
inline std::string hex(Rng& r, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back(d[r.below(16)]);
  return s;
}

// Five groups of 8, 4, 4, 4 and 12 random hex digits joined by dashes, 32 draws in all.
inline std::string uuid(Rng& r) {
  return hex(r, 8) + "-" + hex(r, 4) + "-" + hex(r, 4) + "-" + hex(r, 4) + "-" + hex(r, 12);
}

// Output depends only on the two counts, since each call starts a fresh Rng at the same seed and
// draws in a fixed order.
inline std::string MakePlan(size_t proxies, size_t rules) {
  Rng r;
  std::string out;
  // 9 << 20 is 9 MiB, room for the plan of about 8 MiB that 25,000 proxies and 60,000 rules give,
  // so the string need not regrow while it is built.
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
    // Only every third proxy gets a flag; otherwise the empty first field leaves a leading space,
    // which the next line drops, so i = 1 gives "日本 <line> 00001". The zero-padded index keeps
    // every name unique.
    std::string name = fmt::format("{} {} {} {:05}", i % 3 == 0 ? g.flag : "", g.name, kLines[r.below(5)], i);
    if (name[0] == ' ') name.erase(0, 1);
    std::string server = fmt::format("{}{}.{}.net", g.code, i, hex(r, 3));
    // Ports fall in 10000..59999; trojan draws one too but writes 443.
    int port = 10000 + static_cast<int>(r.below(50000));
    // Protocols cycle by index: ss, trojan and hysteria2 are written in flow style, vmess and
    // vless in block style.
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
  // Writes one group header, inserting extra before the proxies key, so extra must be whole lines
  // indented four spaces; then lists the names that pick accepts, as one flow sequence or as block
  // items.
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
      // Cleared after each written member, so the flow form puts a comma before every member but
      // the first.
      first = false;
    }
    if (flow) out += "]\n";
  };
  // The top select group refers to the four groups written next.
  out += "  - {name: 节点选择, type: select, proxies: [自动选择, 故障转移, 香港节点, 日本节点, DIRECT]}\n";
  // Lists every proxy in one flow sequence, the largest single line of the plan.
  group("自动选择", "url-test", [](size_t) { return true; }, "    url: http://www.gstatic.com/generate_204\n    interval: 300\n", true);
  group("故障转移", "fallback", [](size_t i) { return i % 4 == 0; }, "    interval: 1200\n", true);
  group("香港节点", "select", [](size_t i) { return i % std::size(kRegions) == 0; }, "", false);
  group("日本节点", "url-test", [](size_t i) { return i % std::size(kRegions) == 1; }, "    interval: 0\n", false);
  // Rules.
  out += "rules:\n";
  const char* targets[] = {"节点选择", "DIRECT", "REJECT", "自动选择", "香港节点"};
  // Writes rules - 1 entries, so with the final MATCH the plan has exactly `rules` rules; rules =
  // 0 skips the loop and still writes MATCH.
  for (size_t i = 0; i + 1 < rules; i++) {
    const char* t = targets[r.below(std::size(targets))];
    switch (r.below(4)) {
      case 0: out += fmt::format("  - DOMAIN-SUFFIX,s{}.com,{}\n", i, t); break;
      case 1: out += fmt::format("  - DOMAIN-KEYWORD,k{}{},{}\n", hex(r, 2), i, t); break;
      // The first octet is 1..223.
      case 2: out += fmt::format("  - IP-CIDR,{}.{}.{}.0/24,{},no-resolve\n", 1 + r.below(223), r.below(256), r.below(256), t); break;
      default: out += fmt::format("  - DOMAIN,h{}.e{}.org,{}\n", i, r.below(100), t);
    }
  }
  // The catch-all goes last, after every other rule.
  out += "  - MATCH,节点选择\n";
  return out;
}

}  // namespace quorlan::bench
