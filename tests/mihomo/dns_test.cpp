/*
 * Unit tests for the DNS and tun config builders. Each test parses or builds a yamldoc Document,
 * runs one builder (defaultDNS, mergeAirportDNS, withECS, applyProxyDNSECS, tunBlock, SecretHosts
 * or NormalizeCIDR), then compares the emitted YAML or single nodes with expected text. Logging is
 * redirected before any test runs, so warnings land only in the recent-lines buffer that Logged
 * searches. Yaml and Read turn emit and parse errors into visible test output.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "logx/log.h"
#include "mihomo/internal.h"

namespace quorlan::mihomo {
namespace {

// The log goes to the ring only: no shared file, no noise.
const bool kQuietLog = [] {
  // The lambda runs once during static initialization, so these settings hold before the first
  // TEST body executes.
  logx::SetFile("/dev/null");
  logx::SetStderr(false);
  return true;
}();

// On emit failure it returns the error message, so EXPECT_EQ prints the reason as the mismatching
// value.
std::string Yaml(const Document& doc, NodeId n) {
  auto out = yamldoc::Emit(doc, n);
  return out ? *out : out.error().what();
}

// Matches substrings of any recent line, so a check passes if an earlier test logged the same
// text.
bool Logged(std::string_view text) {
  auto lines = logx::Recent();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A parse error is recorded as a non-fatal failure carrying the parser's message.
Document Read(std::string_view text) {
  auto d = yamldoc::Parse(text);
  EXPECT_TRUE(d) << d.error().what();
  return std::move(*d);
}

TEST(DNS, DefaultSectionByMode) {
  Document doc;
  Options opt;
  // The trimmed " +.lan " merges with the built-in +.lan. The empty entry is dropped, and the
  // duplicate example.com appears once, after the built-in filters.
  opt.FakeIPFilter = {" +.lan ", "example.com", "", "example.com"};
  // An empty DNSMode yields fake-ip, and the expected keys appear in alphabetical order.
  EXPECT_EQ(Yaml(doc, defaultDNS(doc, opt)),
            "default-nameserver:\n- 223.5.5.5\n- 119.29.29.29\nenable: true\nenhanced-mode: fake-ip\n"
            "fake-ip-filter:\n- +.lan\n- +.local\n- +.localdomain\n- +.home.arpa\n- time.*.com\n- '*.ntp.org.cn'\n"
            "- +.pool.ntp.org\n- example.com\nfake-ip-range: 198.18.0.1/16\n"
            "fallback:\n- 223.5.5.5\n- 119.29.29.29\n- https://223.5.5.5/dns-query\n- https://120.53.53.53/dns-query\n"
            "- https://dns.alidns.com/dns-query\n- https://doh.pub/dns-query\n- https://1.1.1.1/dns-query\n"
            "- https://8.8.8.8/dns-query\nipv6: false\nlisten: :1053\n"
            "nameserver:\n- 223.5.5.5\n- 119.29.29.29\n- https://223.5.5.5/dns-query\n- https://120.53.53.53/dns-query\n"
            "- https://dns.alidns.com/dns-query\n- https://doh.pub/dns-query\n");
  // Switching to redir-host removes both fake-ip keys, and IPv6 flips the ipv6 scalar to "true".
  opt.DNSMode = "redir-host";
  opt.IPv6 = true;
  NodeId dns = defaultDNS(doc, opt);
  EXPECT_EQ(doc.Find(dns, "fake-ip-range"), -1);
  EXPECT_EQ(doc.Find(dns, "fake-ip-filter"), -1);
  EXPECT_EQ(doc.Str(doc.Get(dns, "enhanced-mode")), "redir-host");
  EXPECT_EQ(doc.Str(doc.Get(dns, "ipv6")), "true");
}

TEST(DNS, TakingOverThePlansDNS) {
  struct Case {
    const char* name;
    const char* plan;
    const char* mode;
    // Each want line is one of the four checked keys. A sequence is followed by its items joined
    // with commas; a map or scalar shows as the bare key.
    const char* want;  // the keys that differ from the default section
  } cases[] = {
      {"servers only", "nameserver: [1.2.3.4]\nfallback: [5.6.7.8]\nenhanced-mode: redir-host\n", "", ""},
      {"adopted",
       "proxy-server-nameserver: [tls://9.9.9.9]\nnameserver-policy: {'+.cn': 1.2.4.8}\nuse-hosts: true\n"
       "fake-ip-filter: [+.lan, plan.example, 3]\n",
       "",
       "fake-ip-filter: +.lan,+.local,+.localdomain,+.home.arpa,time.*.com,*.ntp.org.cn,+.pool.ntp.org,user.example,"
       "plan.example\nnameserver-policy\nproxy-server-nameserver: tls://9.9.9.9\nuse-hosts\n"},
      {"redir-host ignores the filter", "fake-ip-filter: [plan.example]\nuse-hosts: 'yes'\nnameserver-policy: {}\n",
       "redir-host", ""},
  };
  // The "servers only" case expects none of the four keys to change. "adopted" expects the plan's
  // filter items appended after user.example, with the numeric 3 dropped and +.lan not repeated.
  // "redir-host" expects no plan.example in the filter, and no use-hosts or nameserver-policy.
  for (const auto& c : cases) {
    Document doc = Read(c.plan);
    Options opt;
    opt.DNSMode = c.mode;
    opt.FakeIPFilter = {"user.example"};
    NodeId dns = defaultDNS(doc, opt);
    std::string before = Yaml(doc, dns);
    mergeAirportDNS(doc, dns, doc.Root());
    std::string got;
    for (const char* key : {"fake-ip-filter", "nameserver-policy", "proxy-server-nameserver", "use-hosts"}) {
      NodeId v = doc.Get(dns, key);
      if (v == kNone) continue;
      // The default filter never holds plan.example, so the filter is reported only when the merge
      // added it; otherwise it would appear in every case.
      if (std::string(key) == "fake-ip-filter" && before.find("plan.example") == std::string::npos &&
          Yaml(doc, v).find("plan.example") == std::string::npos) {
        continue;
      }
      got += key;
      if (doc.IsSeq(v)) {
        got += ": ";
        for (size_t i = 0; i < doc.Size(doc.Deref(v)); i++) got += (i ? "," : "") + std::string(doc.Str(doc.Item(doc.Deref(v), i)));
      }
      got += "\n";
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(DNS, CarrierLineSubnet) {
  // Old ecs and ecs-override params and the empty param from "&&" are removed. Other params keep
  // their order, then the subnet and ecs-override=true are appended.
  EXPECT_EQ(withECS("tls://1.1.1.1#ecs=1.0.0.0/8&proxy&ecs-override=false&&h3=true", "202.96.128.0/24"),
            "tls://1.1.1.1#proxy&h3=true&ecs=202.96.128.0/24&ecs-override=true");
  // Surrounding spaces are trimmed, and a "#" is added when the entry has no fragment.
  EXPECT_EQ(withECS(" 8.8.8.8 ", "1.2.3.0/24"), "8.8.8.8#ecs=1.2.3.0/24&ecs-override=true");
  // System, dhcp and rcode entries and the empty string come back unchanged.
  for (const char* same : {"system", "system://", "dhcp://eth0", "rcode://refused", ""}) {
    EXPECT_EQ(withECS(same, "1.2.3.0/24"), same);
  }

  const char* plan = "dns:\n  proxy-server-nameserver: ['https://dns.example/dns-query#ecs=1.1.1.0/24&ecs-override=true&x', system, 3]\n";
  Document doc = Read(plan);
  // Only the https entry is rewritten, yet the log below reports 3 entries, the list's length.
  applyProxyDNSECS(doc, doc.Root(), "202.96.128.0/24");
  NodeId list = doc.Get(doc.Get(doc.Root(), "dns"), "proxy-server-nameserver");
  EXPECT_EQ(doc.Str(doc.Item(list, 0)), "https://dns.example/dns-query#x&ecs=202.96.128.0/24&ecs-override=true");
  EXPECT_EQ(doc.Str(doc.Item(list, 1)), "system");
  EXPECT_EQ(doc.Str(doc.Item(list, 2)), "3");
  EXPECT_TRUE(Logged("dns: line ECS 202.96.128.0/24 set on 3 proxy-server-nameserver entries"));

  // A subnet with host bits set, a bare address or a non-address leaves the document untouched and
  // logs a warning quoting the input.
  for (const char* bad : {"202.96.128.5/24", "202.96.128.0", "x"}) {
    Document d2 = Read(plan);
    std::string before = Yaml(d2, d2.Root());
    applyProxyDNSECS(d2, d2.Root(), bad);
    EXPECT_EQ(Yaml(d2, d2.Root()), before);
    EXPECT_TRUE(Logged(fmt::format("WARN] dns: line ECS \"{}\" is not a subnet; ignored", bad))) << bad;
  }
}

TEST(DNS, TunSection) {
  Document doc;
  Options opt;
  // By default dns-hijack is empty, and include-interface and iproute2-rule-index are absent.
  EXPECT_EQ(Yaml(doc, tunBlock(doc, opt)),
            "auto-detect-interface: true\nauto-redirect: false\nauto-route: true\ndevice: utun\ndns-hijack: []\n"
            "enable: true\niproute2-table-index: 493\nmtu: 9000\nstack: gvisor\nstrict-route: false\n");
  opt.DNSHijack = true;
  opt.IncludeInterfaces = {"br-lan"};
  opt.TunRuleIndex = 9500;
  NodeId tun = tunBlock(doc, opt);
  EXPECT_EQ(Yaml(doc, doc.Get(tun, "dns-hijack")), "- any:53\n");
  EXPECT_EQ(Yaml(doc, doc.Get(tun, "include-interface")), "- br-lan\n");
  EXPECT_EQ(doc.Str(doc.Get(tun, "iproute2-rule-index")), "9500");
  // An emitted empty map has no tun key, the non-string 7 is skipped, and unparsable text gives an
  // empty list.
  EXPECT_EQ(TunIncludeInterface(*yamldoc::Emit(doc, doc.NewMap())), std::vector<std::string>{});
  EXPECT_EQ(TunIncludeInterface("tun:\n  include-interface: [eth0, 7, br0]\n"), (std::vector<std::string>{"eth0", "br0"}));
  EXPECT_EQ(TunIncludeInterface("tun: [\n"), std::vector<std::string>{});
}

TEST(DNS, SecretHosts) {
  const char* config =
      "proxies:\n"
      "  - {name: a, server: '[2001:db8::1]', sni: cdn.example.net}\n"
      "  - {name: b, server: abc, servername: cdn.example.net}\n"
      "  - name: c\n    server: 10.0.0.1\n"
      "dns:\n"
      "  nameserver: ['dhcp://eth0', 'tls://dns.example.org:853#proxy', '  [2001:db8::53]:53 ', system]\n"
      "  nameserver-policy: {'+.cn': ['https://u:p@doh.example.cn/dns-query', {x: 'quic://q.example'}]}\n"
      "  direct-nameserver: 'udp://1.2.3.4:53'\n"
      "  fallback: 'x.y:53'\n";
  // Hosts come out in first-seen order, with duplicates such as cdn.example.net kept once.
  // Brackets, schemes, ports, userinfo and fragments are stripped. The entries abc, x.y:53, dhcp
  // and system are not listed, and a host nested in a policy map is.
  EXPECT_EQ(SecretHosts(config),
            (std::vector<std::string>{"2001:db8::1", "cdn.example.net", "10.0.0.1", "dns.example.org", "2001:db8::53",
                                      "doh.example.cn", "q.example", "1.2.3.4"}));
  EXPECT_TRUE(SecretHosts("proxies: [\n").empty());
}

TEST(DNS, NormalizeCIDR) {
  struct Case {
    const char* in;
    const char* want;  // "" = invalid
  } cases[] = {
      {" 192.168.1.1 ", "192.168.1.1/32"}, {"fe80::1", "fe80::1/128"},     {"300.1.1.1", ""},
      {"10.1.2.3/8", "10.0.0.0/8"},        {"::ffff:1.2.3.4", "1.2.3.4/32"}, {"2001:DB8::1/32", "2001:db8::/32"},
      {"1.2.3.4/33", ""},                  {"1.2.3.4/", ""},                 {"", ""},
      {"01.2.3.4", ""},                    {"1.2.3.4/08", ""},               {"0.0.0.0/0", "0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeCIDR(c.in);
    EXPECT_EQ(got.value_or(""), c.want) << c.in;
  }
  EXPECT_EQ(cleanCIDRs({"10.0.0.1/8", "bad", "10.9.9.9/8", "::1"}), (std::vector<std::string>{"10.0.0.0/8", "::1/128"}));
}

}  // namespace
}  // namespace quorlan::mihomo
