/*
 * Tests Generate, which turns a plan (subscription YAML) and an Options value into the core's
 * configuration text. Most tests render through Gen, parse the output back with yamldoc, and read
 * keys through Out's helpers. Expected rule lists are written without the loopback guard, and
 * Guarded puts kGuard in front of them. Dropped rules, groups and providers are checked in the
 * in-memory log through Logged, which is why logging is redirected before any test runs.
 * SetCheckURLs changes process-wide state, so the test that calls it restores the default right
 * after use. The last test writes each plane's output to temporary files and has an external
 * Python script read them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "logx/log.h"
#include "mihomo/internal.h"

namespace quorlan::mihomo {
namespace {

// The log goes to the ring only: no shared file, no noise.
const bool kQuietLog = [] {
  // Runs during static initialization, before any test, through the immediately invoked lambda.
  // The bool only forces that call.
  logx::SetFile("/dev/null");
  logx::SetStderr(false);
  return true;
}();

const char* kPlan = R"(mixed-port: 1234
secret: planned
external-controller: 0.0.0.0:9090
tun: {enable: false}
clash-for-android: {x: 1}
port: 1
dns:
  enable: true
  nameserver: [1.1.1.1]
  proxy-server-nameserver: ['https://doh.example/dns-query']
proxies:
  - {name: HK-01, type: ss, server: hk.example.com, port: 443, cipher: aes-128-gcm, password: "123"}
  - {name: 剩余流量：10GB, type: ss, server: 1.1.1.1, port: 1, cipher: aes-128-gcm, password: x}
  - {name: 套餐到期：2027-01-01, type: ss, server: 1.1.1.1, port: 1, cipher: aes-128-gcm, password: x}
proxy-groups:
  - {name: 节点选择, type: select, proxies: [自动选择, HK-01]}
  - {name: 自动选择, type: url-test, proxies: [HK-01, 剩余流量：10GB], interval: 1200, tolerance: 0}
  - {name: 故障转移, type: fallback, proxies: [剩余流量：10GB, 套餐到期：2027-01-01], interval: 0}
  - {name: S, type: url-test, proxies: [HK-01], interval: "x", tolerance: 20, exclude-filter: own, url: ""}
  - {name: F, type: fallback, proxies: [HK-01], interval: 600.9, url: http://own.example/x}
  - {name: unused, type: select, proxies: [DIRECT]}
rules:
  - DOMAIN-SUFFIX,google.com,节点选择
  - MATCH,节点选择
)";

// Baseline options: tun plane with DNS hijack, no BT direct rules, controller on 9090 with a
// secret, and the sniffer on. Tests copy this value and change single fields.
Options TunOptions() {
  Options o;
  o.Mode = "tun";
  o.DNSHijack = true;
  o.BTDirect = false;
  o.ControllerPort = 9090;
  o.ControllerSecret = "s3cret";
  o.Sniffer = "on";
  return o;
}

// The rules in front of every router and NAS configuration: proxied
// connections to the agent's API (9091) and the core's controller (9090) on
// the loopback are refused.
const std::vector<std::string> kGuard = {
    "AND,((DST-PORT,9091),(IP-CIDR,127.0.0.0/8,no-resolve)),REJECT",
    "AND,((DST-PORT,9091),(IP-CIDR,0.0.0.0/8,no-resolve)),REJECT",
    "AND,((DST-PORT,9091),(IP-CIDR6,::1/128,no-resolve)),REJECT",
    "AND,((DST-PORT,9091),(IP-CIDR6,::/128,no-resolve)),REJECT",
    "AND,((DST-PORT,9091),(IP-CIDR6,::ffff:127.0.0.0/104,no-resolve)),REJECT",
    "AND,((DST-PORT,9091),(DOMAIN,localhost)),REJECT",
    "AND,((DST-PORT,9090),(IP-CIDR,127.0.0.0/8,no-resolve)),REJECT",
    "AND,((DST-PORT,9090),(IP-CIDR,0.0.0.0/8,no-resolve)),REJECT",
    "AND,((DST-PORT,9090),(IP-CIDR6,::1/128,no-resolve)),REJECT",
    "AND,((DST-PORT,9090),(IP-CIDR6,::/128,no-resolve)),REJECT",
    "AND,((DST-PORT,9090),(IP-CIDR6,::ffff:127.0.0.0/104,no-resolve)),REJECT",
    "AND,((DST-PORT,9090),(DOMAIN,localhost)),REJECT",
};

// Takes the list by value and inserts the guard rules at its front. Expectations therefore list
// only the plan and user rules that follow the guard.
std::vector<std::string> Guarded(std::vector<std::string> rules) {
  rules.insert(rules.begin(), kGuard.begin(), kGuard.end());
  return rules;
}

// Holds the rendered text, the document parsed back from it, and its root. root stays kNone when
// Gen failed.
struct Out {
  std::string text;
  Document doc;
  NodeId root = kNone;
  NodeId Get(std::string_view k) const { return doc.Get(root, k); }
  // Tests treat an absent key as reading "", as in the "" = absent columns below.
  std::string Str(std::string_view k) const { return std::string(doc.Str(Get(k))); }
  // Returns an empty list when the node is not a sequence. Otherwise each item is read as scalar
  // text, through Deref so that an aliased list yields its target's items.
  std::vector<std::string> List(NodeId seq) const {
    std::vector<std::string> v;
    if (!doc.IsSeq(seq)) return v;
    for (size_t i = 0; i < doc.Size(doc.Deref(seq)); i++) v.emplace_back(doc.Str(doc.Item(doc.Deref(seq), i)));
    return v;
  }
  std::vector<std::string> Rules() const { return List(Get("rules")); }
  // Empty text for kNone; otherwise the emitted YAML, so failure messages can show a subtree.
  std::string Yaml(NodeId n) const { return n == kNone ? "" : *yamldoc::Emit(doc, n); }
  // Linear search of proxy-groups returning the first group with that name. Returns kNone when
  // there is none or proxy-groups is not a sequence.
  NodeId Group(std::string_view name) const {
    NodeId gs = Get("proxy-groups");
    for (size_t i = 0; doc.IsSeq(gs) && i < doc.Size(doc.Deref(gs)); i++) {
      NodeId g = doc.Item(doc.Deref(gs), i);
      if (doc.GetString(g, "name") == name) return g;
    }
    return kNone;
  }
};

// A failure of Generate or of reading the output back is recorded as a non-fatal expectation and
// yields an empty Out. The calling test keeps running and its own checks then fail.
Out Gen(std::string_view plan, Options opt) {
  Out o;
  auto r = Generate(plan, opt);
  // The streamed r.error() is evaluated only when the expectation fails, that is, only when r
  // holds an error.
  EXPECT_TRUE(r) << r.error().what();
  if (!r) return o;
  o.text = *r;
  auto d = yamldoc::Parse(o.text);
  EXPECT_TRUE(d) << d.error().what() << "\n" << o.text;
  if (!d) return o;
  o.doc = std::move(*d);
  o.root = o.doc.Root();
  return o;
}

// Substring search over the lines logx::Recent returns, so callers can give only the distinctive
// part of a message.
bool Logged(std::string_view text) {
  auto lines = logx::Recent();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Every reserved key is set to "planned" in one plan. None may keep that value, in both the router
// and the server edition. The unknown key keep-me must pass through untouched.
TEST(Generate, ReservedKeysAreTheAgents) {
  const char* reserved[] = {
      "port", "socks-port", "mixed-port", "redir-port", "tproxy-port", "allow-lan", "bind-address",
      "authentication", "external-controller", "external-controller-tls", "external-ui", "external-ui-name",
      "external-ui-url", "secret", "log-level", "mode", "tun", "interface-name", "routing-mark", "profile",
      "geox-url", "geo-auto-update", "geo-update-interval", "geodata-loader", "listeners", "tunnels",
      "tuic-server", "ss-config", "vmess-config", "iptables", "ebpf", "auto-redir", "ntp", "tls",
      "external-controller-unix", "external-controller-pipe", "external-controller-cors",
      "external-controller-routing-mark", "external-doh-server", "lan-allowed-ips", "lan-disallowed-ips",
      "skip-auth-prefixes", "clash-for-android"};
  std::string plan = "proxies: []\nkeep-me: planned\n";
  for (const char* k : reserved) plan += fmt::format("{}: planned\n", k);
  for (bool server : {false, true}) {
    Options opt = TunOptions();
    if (server) opt.ServerInbound = ServerPlane{};
    Out o = Gen(plan, opt);
    // Not equal to "planned" passes whether the key was removed or given the agent's own value.
    for (const char* k : reserved) EXPECT_NE(o.Str(k), "planned") << k;
    EXPECT_EQ(o.Str("keep-me"), "planned");
  }
  // With kPlan the reserved values come from the agent: mixed-port 7890, the secret from the
  // options, the controller on the loopback with the options' port, and tun enabled.
  // clash-for-android and port are removed rather than replaced.
  Out o = Gen(kPlan, TunOptions());
  EXPECT_EQ(o.Str("mixed-port"), "7890");
  EXPECT_EQ(o.Str("secret"), "s3cret");
  EXPECT_EQ(o.Str("external-controller"), "127.0.0.1:9090");
  EXPECT_EQ(o.doc.Str(o.doc.Get(o.Get("tun"), "enable")), "true");
  EXPECT_EQ(o.Get("clash-for-android"), kNone);
  EXPECT_EQ(o.Get("port"), kNone);
  // An empty ControllerSecret means no secret key at all, not an empty one.
  Options noSecret = TunOptions();
  noSecret.ControllerSecret = "";
  EXPECT_EQ(Gen(kPlan, noSecret).Get("secret"), kNone);
}

// The cases fix how url-test and fallback groups are completed. 自动选择: interval 1200 becomes 300,
// tolerance 0 becomes 50, and the default exclude pattern and url are added. 故障转移: interval 0
// becomes 180, with no tolerance or exclude. S: "x" becomes 180, while tolerance 20 and its own
// exclude-filter are kept and the empty url is replaced. F keeps 600.9 and its own url and gains
// the exclude pattern. A select group gets none of these fields.
TEST(Generate, AutomaticGroups) {
  Out o = Gen(kPlan, TunOptions());
  struct Case {
    const char* group;
    const char* interval;
    const char* tolerance;  // "" = absent
    const char* exclude;    // "" = absent
    const char* url;
  } cases[] = {
      {"自动选择", "300", "50", "剩余|到期|重置|过期|官网|网址|套餐|Expire|Traffic", "http://www.gstatic.com/generate_204"},
      {"故障转移", "180", "", "", "http://www.gstatic.com/generate_204"},
      {"S", "180", "20", "own", "http://www.gstatic.com/generate_204"},
      {"F", "600.9", "", "剩余|到期|重置|过期|官网|网址|套餐|Expire|Traffic", "http://own.example/x"},
      {"节点选择", "", "", "", ""},
  };
  for (const auto& c : cases) {
    NodeId g = o.Group(c.group);
    ASSERT_NE(g, kNone) << c.group;
    EXPECT_EQ(o.doc.Str(o.doc.Get(g, "interval")), c.interval) << c.group;
    EXPECT_EQ(o.doc.Str(o.doc.Get(g, "tolerance")), c.tolerance) << c.group;
    EXPECT_EQ(o.doc.Str(o.doc.Get(g, "exclude-filter")), c.exclude) << c.group;
    EXPECT_EQ(o.doc.Str(o.doc.Get(g, "url")), c.url) << c.group;
  }
  SetCheckURLs("http://127.0.0.1:1/generate_204", "");
  Out replaced = Gen(kPlan, TunOptions());
  SetCheckURLs("http://www.gstatic.com/generate_204", "");
  EXPECT_EQ(replaced.doc.Str(replaced.doc.Get(replaced.Group("故障转移"), "url")), "http://127.0.0.1:1/generate_204");
}

// Custom non-MATCH rules go first, then the plan's non-MATCH rules. The first custom MATCH then
// becomes the only fallback, replacing the plan's MATCH rules. A later MATCH, an unknown target
// and an unknown rule-set are dropped with a warning.
TEST(Generate, UserRules) {
  Options opt = TunOptions();
  opt.CustomRules = {"DOMAIN-SUFFIX,example.com,节点选择", "MATCH,DIRECT", "MATCH,节点选择", "DOMAIN,x.com,nowhere",
                     "RULE-SET,missing,DIRECT", "IP-CIDR,1.2.3.0/24,DIRECT,no-resolve"};
  Out o = Gen(std::string(kPlan) + "  - MATCH,DIRECT\n", opt);
  EXPECT_EQ(o.Rules(),
            Guarded({"DOMAIN-SUFFIX,example.com,节点选择", "DOMAIN-SUFFIX,google.com,节点选择", "MATCH,DIRECT"}));
  EXPECT_TRUE(Logged("[WARN] custom rule dropped (only the first MATCH fallback applies): MATCH,节点选择"));
  EXPECT_TRUE(Logged("[WARN] custom rule dropped (target not in this plan): DOMAIN,x.com,nowhere"));
  EXPECT_TRUE(Logged("[WARN] custom rule dropped (rule-set not in this plan): RULE-SET,missing,DIRECT"));
  EXPECT_TRUE(Logged("[WARN] custom rule dropped (target not in this plan): IP-CIDR,1.2.3.0/24,DIRECT,no-resolve"));
  // The same, by position, for the caller that refuses such rules.
  ASSERT_TRUE(Generate(std::string(kPlan) + "  - MATCH,DIRECT\n", opt));
  std::vector<std::pair<size_t, RuleDrop>> dropped;
  // index is the position in CustomRules: 2 is the second MATCH, 3 and 5 unknown targets, 4 an
  // unknown rule-set.
  for (const auto& d : opt.DroppedRules) dropped.emplace_back(d.index, d.why);
  EXPECT_EQ(dropped, (std::vector<std::pair<size_t, RuleDrop>>{
                         {2, RuleDrop::SecondMatch}, {3, RuleDrop::Target}, {4, RuleDrop::RuleSet}, {5, RuleDrop::Target}}));

  // Imported profiles ignore the user's lists.
  opt.Foreign = true;
  opt.RuleSource = "custom";
  Out foreign = Gen(kPlan, opt);
  EXPECT_EQ(foreign.Rules(), Guarded({"DOMAIN-SUFFIX,google.com,节点选择", "MATCH,节点选择"}));
}

// With RuleSource "custom" the plan's rules are replaced by the custom list. An empty list falls
// back to MATCH on the first plan group's name. A name containing a comma, like "a,b", cannot be a
// rule target, so the fallback becomes MATCH,DIRECT. Afterwards, groups nothing refers to are
// hidden.
TEST(Generate, CustomRuleSource) {
  struct Case {
    const char* first;
    std::vector<std::string> rules;
    std::vector<std::string> want;
  } cases[] = {
      {"节点选择", {}, {"MATCH,节点选择"}},
      {"a,b", {}, {"MATCH,DIRECT"}},
      {"节点选择", {"DOMAIN,x.com,DIRECT", "MATCH,REJECT"}, {"DOMAIN,x.com,DIRECT", "MATCH,REJECT"}},
  };
  for (const auto& c : cases) {
    // Doubled braces are fmt's escape for literal braces in the YAML flow mappings.
    std::string plan = fmt::format(
        "proxies: [{{name: n1, type: ss, server: s, port: 1, cipher: c, password: p}}]\n"
        "proxy-groups:\n  - {{name: '{}', type: select, proxies: [n1, kept]}}\n  - {{name: kept, type: select, proxies: [n1]}}\n"
        "  - {{name: dialer, type: select, proxies: [DIRECT]}}\n  - {{name: orphan, type: select, proxies: [n1]}}\n"
        "rules: [DOMAIN,plan.example,orphan]\n"
        "proxy-providers: {{pp: {{type: http, url: 'http://x.example/p', dialer_Proxy: dialer}}}}\n",
        c.first);
    Options opt = TunOptions();
    opt.RuleSource = "custom";
    opt.CustomRules = c.rules;
    Out o = Gen(plan, opt);
    EXPECT_EQ(o.Rules(), Guarded(c.want)) << c.first;
    // Groups nothing refers to are hidden; the MATCH target, its members and
    // a provider's dialer stay.
    EXPECT_EQ(o.Group("orphan"), kNone);
    EXPECT_NE(o.Group("dialer"), kNone);
    bool firstKept = o.Group(c.first) != kNone;
    // The first group survives only when it is the MATCH target (first case). With MATCH,REJECT
    // nothing refers to it and it is hidden.
    EXPECT_EQ(firstKept, c.want.back() == std::string("MATCH,") + c.first) << c.first;
  }
  EXPECT_TRUE(Logged("custom rule source: primary group name \"a,b\" not usable as MATCH target; falling back to DIRECT"));
  EXPECT_TRUE(Logged("[INFO] custom rule source: 3 unreferenced plan group(s) hidden, 1 kept"));
}

// With BTDirect, DIRECT rules for three BT daemons go after the custom rules and before the
// plan's. In port-only mode they are left out and find-process-mode is off instead of strict, so
// no process matching happens.
TEST(Generate, BTDirect) {
  for (bool portOnly : {false, true}) {
    Options opt = TunOptions();
    opt.BTDirect = true;
    opt.PortOnly = portOnly;
    opt.CustomRules = {"DOMAIN,a.com,DIRECT"};
    Out o = Gen(kPlan, opt);
    std::vector<std::string> want = {"DOMAIN,a.com,DIRECT"};
    if (!portOnly) {
      want.insert(want.end(), {"PROCESS-NAME,aria2c,DIRECT", "PROCESS-NAME,qbittorrent-nox,DIRECT",
                               "PROCESS-NAME,transmission-daemon,DIRECT"});
    }
    want.insert(want.end(), {"DOMAIN-SUFFIX,google.com,节点选择", "MATCH,节点选择"});
    EXPECT_EQ(o.Rules(), Guarded(want)) << portOnly;
    EXPECT_EQ(o.Str("find-process-mode"), portOnly ? "off" : "strict");
  }
}

// The core's mixed port listens on every address: a LAN client must not
// reach the router's own API or controller through it as a loopback caller,
// whatever the plan's rules send DIRECT. The refusal comes first, for every
// plane and plan kind of the router and NAS; the server edition has no API
// port on the network and keeps its rules as they are.
TEST(Generate, LoopbackControlPortsAreRefusedFirst) {
  const std::string plan = std::string(kPlan) + "  - IP-CIDR,127.0.0.0/8,DIRECT\n";
  struct Case {
    std::string name;
    std::function<void(Options&)> set;
    std::vector<std::string> front;  // the first rules
  } cases[] = {
      {"tun", [](Options&) {}, kGuard},
      {"redirect", [](Options& o) { o.Mode = "redirect"; }, kGuard},
      {"port only", [](Options& o) { o.PortOnly = true; }, kGuard},
      {"imported profile", [](Options& o) { o.Foreign = true; }, kGuard},
      {"override replaces the rules",
       [](Options& o) { o.Override = "rules:\n  - MATCH,DIRECT\n"; }, kGuard},
      {"other ports",
       [](Options& o) {
         o.APIPort = 19091;
         o.ControllerPort = 19090;
       },
       {"AND,((DST-PORT,19091),(IP-CIDR,127.0.0.0/8,no-resolve)),REJECT",
        "AND,((DST-PORT,19091),(IP-CIDR,0.0.0.0/8,no-resolve)),REJECT",
        "AND,((DST-PORT,19091),(IP-CIDR6,::1/128,no-resolve)),REJECT",
        "AND,((DST-PORT,19091),(IP-CIDR6,::/128,no-resolve)),REJECT",
        "AND,((DST-PORT,19091),(IP-CIDR6,::ffff:127.0.0.0/104,no-resolve)),REJECT",
        "AND,((DST-PORT,19091),(DOMAIN,localhost)),REJECT",
        "AND,((DST-PORT,19090),(IP-CIDR,127.0.0.0/8,no-resolve)),REJECT"}},
      {"custom rules and BT direct",
       [](Options& o) {
         o.BTDirect = true;
         o.CustomRules = {"IP-CIDR,127.0.0.1/32,DIRECT"};
       },
       kGuard},
  };
  for (const auto& c : cases) {
    Options opt = TunOptions();
    c.set(opt);
    Out o = Gen(plan, opt);
    std::vector<std::string> rules = o.Rules();
    // Checked first so that begin() plus the front size stays inside the vector when slicing
    // below.
    ASSERT_GE(rules.size(), c.front.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(rules.begin(), rules.begin() + static_cast<long>(c.front.size())), c.front)
        << c.name;
    auto guards =
        std::count_if(rules.begin(), rules.end(), [](const std::string& r) { return r.starts_with("AND,((DST-PORT,"); });
    EXPECT_EQ(guards, static_cast<long>(kGuard.size())) << c.name << ": once each";
  }
  Options server = TunOptions();
  server.ServerInbound = ServerPlane{};
  // The server edition emits no guard rules at all.
  for (const auto& rule : Gen(plan, server).Rules()) EXPECT_FALSE(rule.starts_with("AND,((DST-PORT,")) << rule;
}

// "off" emits only enable: false. "match" enables sniffing without overriding destinations and
// lists skipped domains and sniffed ports. The baseline "on" differs from "match" by overriding
// destinations.
TEST(Generate, Sniffer) {
  struct Case {
    const char* mode;
    const char* want;
  } cases[] = {
      {"off", "enable: false\n"},
      {"match",
       "enable: true\noverride-destination: false\nskip-domain:\n- Mijia Cloud\n- dlg.io.mi.com\n- +.oray.com\n"
       "- +.todesk.com\n- +.push.apple.com\nsniff:\n  HTTP:\n    ports: [80, 8080-8880]\n  QUIC:\n    ports: [443, 8443]\n"
       "  TLS:\n    ports: [443, 8443]\n"},
  };
  for (const auto& c : cases) {
    Options opt = TunOptions();
    opt.Sniffer = c.mode;
    Out o = Gen(kPlan, opt);
    EXPECT_EQ(*yamldoc::Emit(o.doc, o.Get("sniffer")), c.want);
  }
  Out full = Gen(kPlan, TunOptions());
  EXPECT_EQ(full.doc.Str(full.doc.Get(full.Get("sniffer"), "override-destination")), "true");
  NodeId http = full.doc.Get(full.doc.Get(full.doc.Get(full.Get("sniffer"), "sniff"), "HTTP"), "ports");
  // In the HTTP ports list, 80 stays an integer and the range "8080-8880" stays a string: each
  // item keeps its own type.
  EXPECT_EQ(full.doc.type(full.doc.Item(http, 1)), yamldoc::Type::Str);
  EXPECT_EQ(full.doc.type(full.doc.Item(http, 0)), yamldoc::Type::Int);
}

// The redirect plane gets redir-port 7892 and tproxy-port 7895, while tproxy and redir each use
// 7895 under their own key. Port-only and non-tun planes have no tun section. Every router plane
// carries routing-mark 494. DNS listens on all addresses except in port-only mode, where it
// listens on the loopback.
TEST(Generate, Planes) {
  struct Case {
    const char* name;
    std::string mode;
    bool portOnly;
    std::vector<std::pair<std::string, std::string>> want;  // key -> scalar ("" = absent)
  } cases[] = {
      // The core's own traffic carries its routing mark in every plane.
      {"tun", "tun", false, {{"redir-port", ""}, {"routing-mark", "494"}}},
      {"redirect", "redirect", false, {{"redir-port", "7892"}, {"tproxy-port", "7895"}, {"routing-mark", "494"}, {"tun", ""}}},
      {"tproxy", "tproxy", false, {{"tproxy-port", "7895"}, {"redir-port", ""}, {"tun", ""}, {"routing-mark", "494"}}},
      {"redir", "redir", false, {{"redir-port", "7895"}, {"tproxy-port", ""}, {"tun", ""}, {"routing-mark", "494"}}},
      {"port-only", "tun", true, {{"tun", ""}, {"redir-port", ""}, {"routing-mark", "494"}}},
  };
  for (const auto& c : cases) {
    Options opt = TunOptions();
    opt.Mode = c.mode;
    opt.PortOnly = c.portOnly;
    Out o = Gen(kPlan, opt);
    for (const auto& [k, v] : c.want) {
      if (v.empty()) {
        EXPECT_EQ(o.Get(k), kNone) << c.name << " " << k;
      } else {
        EXPECT_EQ(o.Str(k), v) << c.name << " " << k;
      }
    }
    NodeId dns = o.Get("dns");
    EXPECT_EQ(o.doc.Str(o.doc.Get(dns, "listen")), c.portOnly ? "127.0.0.1:1053" : ":1053") << c.name;
    // The plan's DNS servers are gone; its proxy-server list is taken over.
    EXPECT_EQ(o.List(o.doc.Get(dns, "nameserver")).front(), "223.5.5.5");
    EXPECT_EQ(o.List(o.doc.Get(dns, "proxy-server-nameserver")), std::vector<std::string>{"https://doh.example/dns-query"});
    EXPECT_EQ(o.Str("allow-lan"), "true");
    EXPECT_EQ(o.Str("bind-address"), "*");
    EXPECT_EQ(o.Str("mode"), "rule");
    EXPECT_EQ(o.Str("log-level"), "warning");
    EXPECT_EQ(o.doc.Str(o.doc.Get(o.Get("geox-url"), "asn")),
              "https://testingcf.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/GeoLite2-ASN.mmdb");
    EXPECT_EQ(o.doc.Str(o.doc.Get(o.Get("profile"), "store-fake-ip")), "true");
  }
}

// Server edition. A MixedPort of 0 gives 7890. An empty AuthUser with a password gives the user
// "quorlan". Loopback callers skip authentication, there is no tun and no routing mark, and the
// plan's DNS servers stay without a listener.
TEST(Generate, ServerEdition) {
  Options opt = TunOptions();
  opt.ServerInbound = ServerPlane{.MixedPort = 0, .AllowLAN = true, .AuthUser = "", .AuthPass = "pw", .TUN = false, .TUNExclude = {}};
  Out o = Gen(kPlan, opt);
  EXPECT_EQ(o.Str("mixed-port"), "7890");
  EXPECT_EQ(o.List(o.Get("authentication")), std::vector<std::string>{"quorlan:pw"});
  EXPECT_EQ(o.Str("bind-address"), "*");
  EXPECT_EQ(o.List(o.Get("skip-auth-prefixes")), (std::vector<std::string>{"127.0.0.0/8", "::1/128"}));
  EXPECT_EQ(o.List(o.Get("lan-allowed-ips")).size(), 9u);
  EXPECT_EQ(o.Get("tun"), kNone);
  EXPECT_EQ(o.Get("routing-mark"), kNone) << "no firewall of the agent's reads it here";
  // The plan's own DNS stays in the server edition, without a listener.
  NodeId dns = o.Get("dns");
  EXPECT_EQ(o.List(o.doc.Get(dns, "nameserver")), std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(o.doc.Get(dns, "listen"), kNone);

  opt.ServerInbound = ServerPlane{.MixedPort = 7000, .AllowLAN = false, .AuthUser = "me", .AuthPass = "",
                                  .TUN = true, .TUNExclude = {"10.1.2.3/8", "bad", "10.0.0.0/8", " 1.2.3.4 "}};
  opt.BTDirect = true;
  Out t = Gen("proxies: []\n", opt);
  EXPECT_EQ(t.Str("mixed-port"), "7000");
  EXPECT_EQ(t.Str("bind-address"), "127.0.0.1");
  EXPECT_EQ(t.Get("authentication"), kNone);
  NodeId tun = t.Get("tun");
  EXPECT_EQ(t.doc.Str(t.doc.Get(tun, "iproute2-rule-index")), "9600");
  EXPECT_EQ(t.List(t.doc.Get(tun, "dns-hijack")), std::vector<std::string>{"any:53"});
  EXPECT_EQ(t.List(t.doc.Get(tun, "route-exclude-address")), (std::vector<std::string>{"10.0.0.0/8", "1.2.3.4/32"}));
  EXPECT_EQ(t.doc.Get(t.Get("dns"), "listen"), kNone);
  EXPECT_EQ(t.Str("find-process-mode"), "strict");
  EXPECT_EQ(t.Get("routing-mark"), kNone);

  opt.ServerInbound = ServerPlane{.MixedPort = 0, .AllowLAN = true, .AuthUser = "", .AuthPass = "", .TUN = false, .TUNExclude = {}};
  // Sharing on the LAN with no password is refused outright rather than rendered.
  EXPECT_EQ(Generate(kPlan, opt).error().what(), "server edition: LAN sharing requires a proxy password");
}

// Generate and CheckSubscription must refuse the same plans with the same text and tag. A proxies
// key with any value, even null or a mapping, is accepted. A missing key gets the not-a-config
// message, which is not of the YAML kind.
TEST(Generate, PlanErrors) {
  struct Case {
    const char* plan;
    const char* want;  // "" = accepted
    bool yaml;
  } cases[] = {
      {"", "subscription has no proxies (not a clash config?)", false},
      {"rules: []\n", "subscription has no proxies (not a clash config?)", false},
      {"proxies: ~\n", "", false},
      {"proxies: {a: 1}\n", "", false},
      {"proxies: [\n", "parse subscription yaml: yaml: line 1: did not find expected node content", true},
      {"- a\n", "parse subscription yaml: yaml: line 1: cannot unmarshal !!seq into a mapping", true},
      {"proxies: []\nproxies: []\n", "parse subscription yaml: yaml: line 2: mapping key \"proxies\" already defined at line 1", true},
      {"proxies: []\n\t- x\n", "parse subscription yaml: yaml: line 2: found character that cannot start any token", true},
      {"proxies: *x\n", "parse subscription yaml: yaml: line 1: unknown anchor 'x' referenced", true},
      {"proxies: [\"\xc3\x28\"]\n", "parse subscription yaml: yaml: line 1: invalid trailing UTF-8 octet", true},
  };
  for (const auto& c : cases) {
    Options opt = TunOptions();
    auto r = Generate(c.plan, opt);
    auto check = CheckSubscription(c.plan);
    // want is a C string, so a first byte of 0 means "".
    if (c.want[0] == 0) {
      EXPECT_TRUE(r) << c.plan << r.error().what();
      EXPECT_TRUE(check) << c.plan;
      continue;
    }
    ASSERT_FALSE(r) << c.plan;
    EXPECT_EQ(r.error().what(), c.want);
    EXPECT_EQ(Is(r.error(), ErrSubscriptionYAML), c.yaml) << c.plan;
    ASSERT_FALSE(check) << c.plan;
    EXPECT_EQ(check.error().what(), c.want);
    EXPECT_EQ(Is(check.error(), ErrSubscriptionYAML), c.yaml);
  }

  // Hostile texts: each a reader error, never a crash or unbounded work.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; c++) {
    bomb += fmt::format("{}: &{} [{}]\n", c, c, fmt::join(std::vector<std::string>(10, fmt::format("*{}", char(c - 1))), ", "));
  }
  struct Hostile {
    std::string plan;
    const char* want;
  } hostile[] = {
      {"proxies: " + std::string(100000, '['), "parse subscription yaml: yaml: line 1: exceeded max depth of 1000"},
      {bomb + "proxies: *j\n", "parse subscription yaml: yaml: line 7: document contains excessive aliasing"},
      {"proxies: &p [*p]\n", "parse subscription yaml: yaml: line 1: anchor 'p' value contains itself"},
      {"proxies: []\n? [a]\n: b\n", "parse subscription yaml: yaml: line 2: mapping key is not a scalar"},
      {"proxies: []\nx: " + std::string(200u << 20, 'a') + "\n",
       "parse subscription yaml: yaml: document larger than 8388608 bytes"},
  };
  for (const auto& h : hostile) {
    Options opt = TunOptions();
    auto r = Generate(h.plan, opt);
    ASSERT_FALSE(r) << h.want;
    EXPECT_EQ(r.error().what(), h.want);
    EXPECT_TRUE(Is(r.error(), ErrSubscriptionYAML));
  }
  // The key and newline around kMaxPlanBytes 'a's make the text longer than kMaxPlanBytes, so
  // CheckSubscription alone must refuse it by size.
  std::string huge = "proxies: []\nx: " + std::string(kMaxPlanBytes, 'a') + "\n";
  EXPECT_EQ(CheckSubscription(huge).error().what(), "parse subscription yaml: yaml: document larger than 8388608 bytes");
  EXPECT_EQ(CheckSubscription("proxies: " + std::string(100000, '[')).error().what(),
            "parse subscription yaml: yaml: line 1: exceeded max depth of 1000");
}

// The check and the rendering read a plan's top level the same way: what one
// accepts the other accepts, and they refuse with the same text.
TEST(CheckSubscription, AgreesWithGenerateOnTheTopLevel) {
  struct Case {
    std::string plan;
    std::string want;  // "" = accepted
  } cases[] = {
      {"base: &b {proxies: []}\n<<: *b\n", ""},
      {"<<: [{rules: []}, {proxies: ~}]\n", ""},
      {"base: &b {proxies: []}\nproxies: [{name: own}]\n<<: *b\n", ""},
      {"a: 1\nproxies: ~\n", ""},
      {"'proxies': 1\n", ""},
      {"base: &b {rules: []}\n<<: *b\n", "subscription has no proxies (not a clash config?)"},
      {"a: {proxies: 1}\nb: [proxies]\nproxies2: 1\n\"x\": proxies\n", "subscription has no proxies (not a clash config?)"},
      {"", "subscription has no proxies (not a clash config?)"},
      {"~", "subscription has no proxies (not a clash config?)"},
      {"proxies: []\nproxies: [{name: b}]\n",
       "parse subscription yaml: yaml: line 2: mapping key \"proxies\" already defined at line 1"},
      {"proxies: [{name: a, name: b}]\n",
       "parse subscription yaml: yaml: line 1: mapping key \"name\" already defined at line 1"},
      {"<<: 1\nproxies: []\n", "parse subscription yaml: yaml: line 1: map merge requires map or sequence of maps as the value"},
      {"? [a]\n: proxies\n'proxies': 1\n", "parse subscription yaml: yaml: line 1: mapping key is not a scalar"},
      {"- a\n", "parse subscription yaml: yaml: line 1: cannot unmarshal !!seq into a mapping"},
      {"\n12\n", "parse subscription yaml: yaml: line 2: cannot unmarshal !!int into a mapping"},
      {"proxies: []\nx: *y\n", "parse subscription yaml: yaml: line 2: unknown anchor 'y' referenced"},
      {"proxies: []\nx: [\n", "parse subscription yaml: yaml: line 2: did not find expected node content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    Options opt = TunOptions();
    auto rendered = Generate(c.plan, opt);
    auto check = CheckSubscription(c.plan);
    if (c.want.empty()) {
      EXPECT_TRUE(check) << check.error().what();
      EXPECT_TRUE(rendered) << rendered.error().what();
      continue;
    }
    ASSERT_FALSE(check);
    ASSERT_FALSE(rendered);
    EXPECT_EQ(check.error().what(), c.want);
    EXPECT_EQ(rendered.error().what(), c.want);
  }
}

// An anchored list or group used in several places is edited in one place
// only: the rules edits stay out of the sub-rules they were copied from, and
// a group reached through an alias gains the automatic-group fields once.
TEST(Generate, AliasedNodesAreEditedOnlyWhereTheyAreUsed) {
  const std::string plan = R"(proxies:
  - {name: P, type: ss, server: p.example, port: 1, cipher: aes-128-gcm, password: x}
group-templates:
  auto: &auto {name: A, type: url-test, proxies: [P]}
proxy-groups:
  - {name: G, type: select, proxies: [A, P]}
  - *auto
sub-rules:
  S: &r ["DOMAIN,x.com,P", "MATCH,G"]
rules: *r
)";
  Options opt = TunOptions();
  opt.BTDirect = true;
  opt.CustomRules = {"DOMAIN-SUFFIX,u.example,G", "MATCH,DIRECT"};
  Out o = Gen(plan, opt);
  EXPECT_EQ(o.Rules(), Guarded({"DOMAIN-SUFFIX,u.example,G", "PROCESS-NAME,aria2c,DIRECT",
                                 "PROCESS-NAME,qbittorrent-nox,DIRECT", "PROCESS-NAME,transmission-daemon,DIRECT",
                                 "DOMAIN,x.com,P", "MATCH,DIRECT"}));
  EXPECT_EQ(o.List(o.doc.Get(o.Get("sub-rules"), "S")), (std::vector<std::string>{"DOMAIN,x.com,P", "MATCH,G"}));

  NodeId a = o.Group("A");
  ASSERT_NE(a, kNone);
  EXPECT_EQ(o.doc.Str(o.doc.Get(a, "interval")), "180");
  EXPECT_EQ(o.doc.Str(o.doc.Get(a, "tolerance")), "50");
  NodeId tmpl = o.doc.Get(o.Get("group-templates"), "auto");
  EXPECT_EQ(o.doc.Size(o.doc.Deref(tmpl)), 6u) << "the template keeps its own three fields: " << o.Yaml(tmpl);

  // A list reached through a merge key is copied the same way.
  opt.CustomRules = {"DOMAIN,y.example,DIRECT", "MATCH,DIRECT"};
  // The top-level rules come from base through the merge key. The rendered rules are built from a
  // copy, so base.rules still holds only MATCH,REJECT.
  Out merged = Gen("base: &b {rules: [\"MATCH,REJECT\"]}\n<<: *b\nproxies: []\n", opt);
  EXPECT_EQ(merged.List(merged.doc.Get(merged.Get("base"), "rules")), std::vector<std::string>{"MATCH,REJECT"});
  EXPECT_EQ(merged.Rules(), Guarded({"DOMAIN,y.example,DIRECT", "PROCESS-NAME,aria2c,DIRECT",
                                      "PROCESS-NAME,qbittorrent-nox,DIRECT", "PROCESS-NAME,transmission-daemon,DIRECT",
                                      "MATCH,DIRECT"}));
}

// With Foreign set, the user's fake-ip filter and custom groups do not appear, so with no plan
// groups there is no proxy-groups key. The plan's proxy-server-nameserver stays, geodata-mode is
// removed, and the provider loses its PATH. A leading byte-order mark is tolerated.
TEST(Generate, ForeignPlanIgnoresTheUsersLists) {
  Options opt = TunOptions();
  opt.Foreign = true;
  opt.FakeIPFilter = {"user.example"};
  opt.ECS = "202.96.128.0/24";
  opt.CustomGroups = {CustomGroup{"mine", "select", {"DIRECT"}, "", {}, "", 0, 0}};
  Out o = Gen("\xEF\xBB\xBFproxies: []\ngeodata-mode: true\nproxy-providers: {p: {type: http, url: 'http://x.example', PATH: ./p.yaml}}\n"
              "dns: {proxy-server-nameserver: [1.2.3.4]}\n",
              opt);
  NodeId dns = o.Get("dns");
  EXPECT_EQ(o.Yaml(o.doc.Get(dns, "fake-ip-filter")).find("user.example"), std::string::npos);
  EXPECT_EQ(o.List(o.doc.Get(dns, "proxy-server-nameserver")), std::vector<std::string>{"1.2.3.4"});
  EXPECT_EQ(o.Get("geodata-mode"), kNone);
  EXPECT_EQ(o.Get("proxy-groups"), kNone);
  EXPECT_EQ(o.Yaml(o.Get("proxy-providers")), "{p: {type: http, url: 'http://x.example'}}\n");
}

// Every value of the plan keeps its type and text through Generate.
TEST(Generate, ScalarsKeepTypeAndText) {
  // Quoted values that would read as numbers, booleans or null unquoted, plus plain numbers,
  // booleans and null, and strings beginning with YAML indicator characters. Each must come out
  // with the same type and text.
  const char* values[] = {"\"123\"", "\"0777\"", "\"true\"", "\"null\"", "\"1e3\"", "\"~\"", "\"yes\"", "\"off\"",
                          "123", "0777", "1.5", "-2", "true", "false", "~", "\"a: b\"", "\"a # b\"", "\"*star\"",
                          "\"&amp\"", "\"!bang\"", "\"%pct\"", "\"@at\"", "\"two\\nlines\"", "\"中文 节点\"", "\"\""};
  std::string plan = "proxies:\n";
  for (size_t i = 0; i < std::size(values); i++) {
    plan += fmt::format("  - {{name: n{}, type: ss, password: {}}}\n", i, values[i]);
  }
  auto in = yamldoc::Parse(plan);
  ASSERT_TRUE(in);
  Out o = Gen(plan, TunOptions());
  NodeId a = in->Get(in->Root(), "proxies"), b = o.Get("proxies");
  ASSERT_EQ(o.doc.Size(b), std::size(values));
  for (size_t i = 0; i < std::size(values); i++) {
    NodeId x = in->Get(in->Item(a, i), "password"), y = o.doc.Get(o.doc.Item(b, i), "password");
    EXPECT_EQ(in->type(x), o.doc.type(y)) << values[i];
    // Text is not compared for null, where the written form may differ, for example ~ against
    // null.
    if (in->type(x) != yamldoc::Type::Null) {
      EXPECT_EQ(in->Text(x), o.doc.Text(y)) << values[i];
    }
  }
}

// Rule providers with interval 0 get 3600, and the yaml format is not written. The proxy provider
// "HK-01" clashes with a plan proxy and is skipped, while "more" gains a health check. Group hk
// resolves its filter ^HK to the plan proxy HK-01. mixed drops the duplicate hk, the unknown gone
// and the missing provider nope. empty has only gone and the unbalanced filter "(", so it is not
// emitted. chain1 and chain2 then lose their only members in turn, and the rule aimed at chain2 is
// dropped.
TEST(Generate, CustomProvidersAndGroups) {
  Options opt = TunOptions();
  opt.CustomProviders = {
      {.Kind = "rule", .Name = "ads", .URL = "https://r.example/ads.mrs", .Interval = 0, .Behavior = "domain", .Format = "mrs"},
      {.Kind = "rule", .Name = "cn", .URL = "https://r.example/cn.yaml", .Interval = 60, .Behavior = "ipcidr", .Format = "yaml"},
      {.Kind = "proxy", .Name = "more", .URL = "https://p.example/list", .Interval = 0, .Behavior = "", .Format = ""},
      {.Kind = "proxy", .Name = "HK-01", .URL = "https://p.example/x", .Interval = 0, .Behavior = "", .Format = ""},
  };
  auto group = [](std::string name, std::string type, std::vector<std::string> proxies, std::string filter = "",
                  std::vector<std::string> use = {}, std::string url = "", int interval = 0, int tolerance = 0) {
    return CustomGroup{std::move(name), std::move(type), std::move(proxies), std::move(filter), std::move(use),
                       std::move(url), interval, tolerance};
  };
  opt.CustomGroups = {
      group("HK-01", "select", {"DIRECT"}),
      group("more", "select", {"DIRECT"}),
      group("hk", "select", {}, "^HK"),
      group("mixed", "url-test", {"hk", "gone", "hk"}, "(a+)+$", {"more", "nope"}, "", 0, 30),
      group("chain2", "select", {"chain1"}),
      group("chain1", "fallback", {"empty"}, "", {}, "https://own.example/t", 99),
      group("empty", "select", {"gone"}, "("),
  };
  opt.CustomRules = {"RULE-SET,ads,REJECT", "DOMAIN,x.com,mixed", "DOMAIN,y.com,chain2"};
  Out o = Gen(kPlan, opt);
  // The emitted YAML lists keys alphabetically, so these strings fix the key order as well as the
  // values.
  EXPECT_EQ(*yamldoc::Emit(o.doc, o.Get("rule-providers")),
            "ads:\n  behavior: domain\n  format: mrs\n  interval: 3600\n  type: http\n  url: https://r.example/ads.mrs\n"
            "cn:\n  behavior: ipcidr\n  interval: 60\n  type: http\n  url: https://r.example/cn.yaml\n");
  EXPECT_EQ(*yamldoc::Emit(o.doc, o.Get("proxy-providers")),
            "more:\n  health-check:\n    enable: true\n    interval: 300\n    url: https://www.gstatic.com/generate_204\n"
            "  interval: 3600\n  type: http\n  url: https://p.example/list\n");
  EXPECT_EQ(*yamldoc::Emit(o.doc, o.Group("hk")), "name: hk\nproxies:\n- HK-01\ntype: select\n");
  EXPECT_EQ(*yamldoc::Emit(o.doc, o.Group("mixed")),
            "filter: (a+)+$\ninterval: 300\nname: mixed\nproxies:\n- hk\ntolerance: 30\ntype: url-test\n"
            "url: https://www.gstatic.com/generate_204\nuse:\n- more\n");
  EXPECT_EQ(o.Group("empty"), kNone);
  EXPECT_EQ(o.Group("chain1"), kNone);
  EXPECT_EQ(o.Group("chain2"), kNone);
  EXPECT_EQ(o.Rules(), Guarded({"RULE-SET,ads,REJECT", "DOMAIN,x.com,mixed", "DOMAIN-SUFFIX,google.com,节点选择",
                                "MATCH,节点选择"}));
  for (const char* line : {
           "custom proxy-provider \"HK-01\" skipped: name already used by a plan group/proxy",
           "custom group \"HK-01\" skipped: name already exists in the plan",
           "custom group \"more\" skipped: a proxy-provider has that name",
           "custom group \"empty\" has no resolvable members; not emitted",
           "custom group \"chain1\" has no resolvable members; not emitted",
           "custom group \"chain2\" has no resolvable members; not emitted",
           "custom group \"mixed\": member \"gone\" not in this plan, dropped",
           "custom group \"mixed\": provider \"nope\" missing, dropped",
           "custom rule dropped (target not in this plan): DOMAIN,y.com,chain2",
       }) {
    EXPECT_TRUE(Logged(line)) << line;
  }
}

// An independent reader (PyYAML, YAML 1.1) reads each plane's configuration
// back with the agent's ports, marks, table, controller and secret, and sees
// every scalar with its type.
TEST(Generate, IndependentReaderReadsEveryPlane) {
  if (system("/usr/bin/python3 -c 'import yaml' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 with PyYAML missing";
  std::string plan = std::string(kPlan) +
                     "x-values: [\"123\", \"0777\", \"true\", \"null\", \"1e3\", \"~\", \"yes\", \"y\", \"on\", "
                     "\"1:20\", 123, 1.5, true, \"a: b\", \"#c\", \"*d\", \"&e\", \"!f\", \"%g\", \"@h\", \"l1\\nl2\", "
                     "\"2001-12-14\", \"0b101\", \"1_000\", \"中文\"]\n";
  struct Plane {
    const char* name;
    std::string mode;
    bool portOnly;
    std::optional<ServerPlane> server;
  } planes[] = {
      {"tun", "tun", false, std::nullopt},
      {"redirect", "redirect", false, std::nullopt},
      {"port-only", "tun", true, std::nullopt},
      {"server", "", false, ServerPlane{.MixedPort = 7890, .AllowLAN = true, .AuthUser = "u", .AuthPass = "p", .TUN = false, .TUNExclude = {}}},
      {"server-tun", "", false, ServerPlane{.MixedPort = 0, .AllowLAN = false, .AuthUser = "", .AuthPass = "", .TUN = true, .TUNExclude = {"192.168.0.0/16"}}},
  };
  auto dir = std::filesystem::temp_directory_path() / fmt::format("mihomo-planes-{}", getpid());
  std::filesystem::create_directories(dir);
  for (const auto& p : planes) {
    Options opt = TunOptions();
    opt.Mode = p.mode;
    opt.PortOnly = p.portOnly;
    opt.ServerInbound = p.server;
    auto r = Generate(plan, opt);
    ASSERT_TRUE(r) << r.error().what();
    auto file = dir / (std::string(p.name) + ".yaml");
    std::ofstream(file) << *r;
    std::string cmd = fmt::format("/usr/bin/python3 {}/readback.py {} {} 2>&1", QUORLAN_TEST_DIR, p.name, file.string());
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    int rc = pclose(f);
    EXPECT_EQ(rc, 0) << p.name << ": " << out;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorlan::mihomo
