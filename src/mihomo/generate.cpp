// Generate: a plan and the agent's options in, the core's configuration out.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "logx/log.h"
#include "mihomo/internal.h"

namespace quorlan::mihomo {

namespace {

// Keys that decide how the core listens, logs, captures or is controlled:
// neither the service nor an imported profile may set them.
constexpr std::array<std::string_view, 43> kReservedKeys = {
    "port", "socks-port", "mixed-port", "redir-port", "tproxy-port", "allow-lan", "bind-address",
    "authentication", "external-controller", "external-controller-tls", "external-ui", "external-ui-name",
    "external-ui-url", "secret", "log-level", "mode", "tun", "interface-name", "routing-mark", "profile",
    "geox-url", "geo-auto-update", "geo-update-interval", "geodata-loader", "listeners", "tunnels",
    "tuic-server", "ss-config", "vmess-config", "iptables", "ebpf", "auto-redir", "ntp", "tls",
    "external-controller-unix", "external-controller-pipe", "external-controller-cors",
    "external-controller-routing-mark", "external-doh-server", "lan-allowed-ips", "lan-disallowed-ips",
    "skip-auth-prefixes", "clash-for-android",
};

// The service's pseudo-nodes that carry remaining traffic, expiry, reset
// date, website or plan name. Written as a regular expression into
// "exclude-filter"; matched here as the plain alternation it is.
constexpr std::string_view kInfoNodePattern = "剩余|到期|重置|过期|官网|网址|套餐|Expire|Traffic";

// Process names of the download clients; each becomes a "PROCESS-NAME,<name>,DIRECT" rule placed
// ahead of the plan's rules when BTDirect is on and traffic is captured.
constexpr std::array<std::string_view, 3> kDownloadClients = {"aria2c", "qbittorrent-nox", "transmission-daemon"};

// Mixed port outside the server edition, and the server edition's port when ServerPlane::MixedPort
// is outside 1-65535.
constexpr int kMixedPort = 7890;
constexpr int kDNSPort = 1053;
constexpr int kRedirPort = 7892;
constexpr int kTProxyPort = 7895;
// Written as the top-level "routing-mark" in every plane outside the server edition.
constexpr int kRoutingMark = 494;

// Plain substring test against each alternative of the pattern, case-sensitive: "Traffic 10GB"
// matches, "traffic 10GB" does not.
bool isInfoNode(std::string_view name) {
  for (auto word : Split(kInfoNodePattern, '|')) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The rules list as a sequence node of the root, created when missing.
NodeId rulesList(Document& doc, NodeId root) {
  // A "rules" value that is missing or is not a sequence is replaced by a fresh empty sequence, so
  // callers can always push to the result.
  NodeId rules = doc.Get(root, "rules");
  if (doc.IsSeq(rules)) return doc.Deref(rules);
  NodeId fresh = doc.NewSeq();
  doc.Set(root, "rules", fresh);
  return fresh;
}

// Rebuilds the children with the new lines first, both groups in their own order: lines [a, b]
// over rules [x, y] give [a, b, x, y]. Later calls land ahead of earlier ones, which is why
// Generate prepends the loopback guard last.
void prependRules(Document& doc, NodeId root, const std::vector<std::string>& lines) {
  // With no lines, returns before rulesList, so an absent "rules" is not created.
  if (lines.empty()) return;
  NodeId rules = rulesList(doc, root);
  std::vector<NodeId> kids;
  kids.reserve(lines.size() + doc.Size(rules));
  for (const auto& l : lines) kids.push_back(doc.NewString(l));
  for (size_t i = 0; i < doc.Size(rules); i++) kids.push_back(doc.Item(rules, i));
  doc.SetChildren(rules, kids);
}

// Target of the fallback rule with the custom rule source: the first group's
// name when it can stand in a rule line.
std::string fallbackTarget(const Document& doc, NodeId root) {
  NodeId groups = doc.Get(root, "proxy-groups");
  // No groups, or an empty group list, gives DIRECT.
  if (!doc.IsSeq(groups) || doc.Size(doc.Deref(groups)) == 0) return "DIRECT";
  NodeId first = doc.Item(doc.Deref(groups), 0);
  if (!doc.IsMap(first)) return "DIRECT";
  auto name = doc.GetString(first, "name");
  if (!name || name->empty()) return "DIRECT";
  // A comma would split the rule line into extra fields, and a line break would end it, so
  // "MATCH,A,B" could not name a group called "A,B".
  if (name->find_first_of(",\n\r\t") != std::string_view::npos) {
    logx::Warnf("custom rule source: primary group name {} not usable as MATCH target; falling back to DIRECT",
                Quote(*name));
    return "DIRECT";
  }
  return std::string(*name);
}

// "off" writes only enable: false; "match" sniffs without overriding the destination; any other
// value, including empty, sniffs with override-destination true.
NodeId snifferBlock(Document& doc, const Options& opt) {
  NodeId s = doc.NewMap();
  if (opt.Sniffer == "off") {
    doc.Set(s, "enable", doc.NewBool(false));
    return s;
  }
  doc.Set(s, "enable", doc.NewBool(true));
  doc.Set(s, "override-destination", doc.NewBool(opt.Sniffer != "match"));
  // Builds {ports: [...]} in flow style from already created nodes; HTTP mixes an integer with a
  // "8080-8880" range string.
  auto ports = [&](std::initializer_list<NodeId> items) {
    NodeId m = doc.NewMap();
    NodeId list = doc.NewSeq(yamldoc::Style::Flow);
    for (NodeId i : items) doc.Push(list, i);
    doc.Set(m, "ports", list);
    return m;
  };
  NodeId sniff = doc.NewMap();
  doc.Set(sniff, "TLS", ports({doc.NewInt(443), doc.NewInt(8443)}));
  doc.Set(sniff, "HTTP", ports({doc.NewInt(80), doc.NewString("8080-8880")}));
  doc.Set(sniff, "QUIC", ports({doc.NewInt(443), doc.NewInt(8443)}));
  doc.Set(s, "sniff", sniff);
  doc.Set(s, "skip-domain", doc.NewStringSeq(SnifferSkipDomains()));
  return s;
}

// Joins the base and each file name without a separator, so GeodataBase must carry its own
// trailing separator.
NodeId geoxURL(Document& doc) {
  std::string base = GeodataBase();
  NodeId m = doc.NewMap();
  doc.Set(m, "geoip", doc.NewString(base + "geoip.dat"));
  doc.Set(m, "geosite", doc.NewString(base + "geosite.dat"));
  doc.Set(m, "mmdb", doc.NewString(base + "country.mmdb"));
  doc.Set(m, "asn", doc.NewString(base + "GeoLite2-ASN.mmdb"));
  return m;
}

}  // namespace

// Aliases are resolved through Deref first; any scalar that is not an int, float or bool, null
// included, is reported as "!!str".
const char* kindName(const Document& doc, NodeId n) {
  n = doc.Deref(n);
  switch (doc.kind(n)) {
    case yamldoc::Kind::Sequence: return "!!seq";
    case yamldoc::Kind::Mapping: return "!!map";
    default: break;
  }
  switch (doc.type(n)) {
    case yamldoc::Type::Int: return "!!int";
    case yamldoc::Type::Float: return "!!float";
    case yamldoc::Type::Bool: return "!!bool";
    default: return "!!str";
  }
}

// The mapping's children alternate key and value, so Size/2 is the pair count and kept is rebuilt
// in the same key, value order.
void removeReservedKeys(Document& doc, NodeId root) {
  std::vector<NodeId> kept;
  size_t pairs = doc.Size(root) / 2;
  kept.reserve(pairs * 2);
  for (size_t i = 0; i < pairs; i++) {
    NodeId k = doc.Key(root, i);
    // Only string keys are compared, exactly and case-sensitively; keys of other kinds and every
    // unlisted key keep their pair.
    if (doc.IsString(k) && std::find(kReservedKeys.begin(), kReservedKeys.end(), doc.Str(k)) != kReservedKeys.end()) {
      continue;
    }
    kept.push_back(k);
    kept.push_back(doc.Value(root, i));
  }
  doc.SetChildren(root, kept);
}

// An empty or null document becomes a new empty mapping set as the root; a sequence root fails as
// "yaml: line N: cannot unmarshal !!seq into a mapping".
Result<NodeId> planRoot(Document& doc) {
  NodeId root = doc.Root();
  if (root == kNone || doc.IsNull(root)) {
    root = doc.NewMap();
    doc.SetRoot(root);
    return root;
  }
  if (!doc.IsMap(root)) {
    return Fail(subscriptionYAMLError(Error(fmt::format("yaml: line {}: cannot unmarshal {} into a mapping",
                                                        doc.Line(root), kindName(doc, root)))));
  }
  return doc.Deref(root);
}

// Only mapping groups of type url-test or fallback are touched; select and load-balance groups
// pass through unchanged.
void normalizeAutoGroups(Document& doc, NodeId root) {
  NodeId groups = doc.Get(root, "proxy-groups");
  if (!doc.IsSeq(groups)) return;
  groups = doc.Deref(groups);
  for (size_t i = 0; i < doc.Size(groups); i++) {
    NodeId g = doc.Item(groups, i);
    if (!doc.IsMap(g)) continue;
    auto type = doc.GetString(g, "type");
    if (!type || (*type != "url-test" && *type != "fallback")) continue;
    bool urlTest = *type == "url-test";
    auto url = doc.GetString(g, "url");
    if (!url || url->empty()) doc.Set(g, "url", doc.NewString(CheckURL()));
    // numberOf yields 0 for a missing or non-numeric value, so those take 180 like zero or
    // negatives; 900 becomes 300, while 1 through 600 stay as given.
    int64_t interval = numberOf(doc, doc.Get(g, "interval"));
    if (interval < 1) {
      doc.Set(g, "interval", doc.NewInt(180));
    } else if (interval > 600) {
      doc.Set(g, "interval", doc.NewInt(300));
    }
    if (urlTest && numberOf(doc, doc.Get(g, "tolerance")) < 1) doc.Set(g, "tolerance", doc.NewInt(50));
    // An exclude-filter the plan already set is kept as written.
    if (doc.Find(g, "exclude-filter") >= 0) continue;
    NodeId members = doc.Get(g, "proxies");
    if (!doc.IsSeq(members)) continue;
    members = doc.Deref(members);
    bool anyString = false, anyReal = false;
    // Stops at the first string member that is not an info node; a group whose string members are
    // all info nodes gets no filter, so the filter never empties it.
    for (size_t j = 0; j < doc.Size(members) && !anyReal; j++) {
      NodeId m = doc.Item(members, j);
      if (!doc.IsString(m)) continue;
      anyString = true;
      anyReal = !isInfoNode(doc.Str(m));
    }
    if (anyString && anyReal) doc.Set(g, "exclude-filter", doc.NewString(kInfoNodePattern));
  }
}

void serverInbound(Document& doc, NodeId root, const ServerPlane& plane) {
  // Ports outside 1-65535, including the default 0, fall back to 7890.
  int port = plane.MixedPort >= 1 && plane.MixedPort <= 65535 ? plane.MixedPort : kMixedPort;
  doc.Set(root, "mixed-port", doc.NewInt(port));
  doc.Set(root, "allow-lan", doc.NewBool(plane.AllowLAN));
  doc.Set(root, "bind-address", doc.NewString(plane.AllowLAN ? "*" : "127.0.0.1"));
  static const std::vector<std::string> kLAN = {"127.0.0.0/8",    "::1/128",        "10.0.0.0/8",
                                                "172.16.0.0/12",  "192.168.0.0/16", "100.64.0.0/10",
                                                "169.254.0.0/16", "fc00::/7",       "fe80::/10"};
  static const std::vector<std::string> kSkipAuth = {"127.0.0.0/8", "::1/128"};
  doc.Set(root, "lan-allowed-ips", doc.NewStringSeq(kLAN));
  doc.Set(root, "skip-auth-prefixes", doc.NewStringSeq(kSkipAuth));
  // Authentication is written only with a password; an empty user becomes "quorlan", giving the
  // single entry "quorlan:<password>".
  if (!plane.AuthPass.empty()) {
    std::string user = plane.AuthUser.empty() ? "quorlan" : plane.AuthUser;
    std::vector<std::string> auth = {user + ":" + plane.AuthPass};
    doc.Set(root, "authentication", doc.NewStringSeq(auth));
  }
}

// Keeps a mapping "dns" as it stands, else builds the default, then drops "listen" in both cases
// so no DNS listener is opened.
void serverDNS(Document& doc, NodeId root, const Options& opt) {
  NodeId dns = doc.Get(root, "dns");
  if (!doc.IsMap(dns)) {
    dns = defaultDNS(doc, opt);
    doc.Set(root, "dns", dns);
  }
  doc.Remove(dns, "listen");
}

NodeId serverTunBlock(Document& doc, const ServerPlane& plane) {
  NodeId tun = tunSection(doc, {"any:53"});
  doc.Set(tun, "iproute2-rule-index", doc.NewInt(9600));
  auto exclude = cleanCIDRs(plane.TUNExclude);
  if (!exclude.empty()) doc.Set(tun, "route-exclude-address", doc.NewStringSeq(exclude));
  return tun;
}

Result<NodeId> readPlan(Document& doc, std::string_view plan, bool borrowText) {
  // Text over kMaxPlanBytes or that fails to parse is wrapped with ErrSubscriptionYAML.
  auto parsed = yamldoc::Parse(plan, yamldoc::ParseOptions{.maxBytes = kMaxPlanBytes, .borrowText = borrowText});
  if (!parsed) return Fail(subscriptionYAMLError(parsed.error()));
  doc = std::move(*parsed);
  auto root = planRoot(doc);
  if (!root) return root;
  // Only the presence of the "proxies" key is tested; its value is not examined.
  if (doc.Find(*root, "proxies") < 0) return Fail("subscription has no proxies (not a clash config?)");
  return root;
}

// The plan is read exactly as Generate reads it (merge keys resolved,
// duplicate keys refused), so a plan that passes here is one it accepts.
Result<void> CheckSubscription(std::string_view plan) {
  Document doc;
  // doc is destroyed before the function returns, so it may borrow the plan text.
  auto root = readPlan(doc, plan, true);
  if (!root) return Fail(root.error());
  return {};
}

Result<std::string> Generate(std::string_view plan, Options& opt) {
  // Points into opt.ServerInbound, or stays null outside the server edition; every later server
  // branch tests this pointer.
  const ServerPlane* server = opt.ServerInbound ? &*opt.ServerInbound : nullptr;
  // 1. LAN sharing without a password would open a proxy to the whole LAN.
  if (server && server->AllowLAN && server->AuthPass.empty()) {
    return Fail("server edition: LAN sharing requires a proxy password");
  }

  // Cleared before reading so an early failure leaves no entries from a previous rendering.
  opt.DroppedRules.clear();

  // 2. Read the plan.
  Document doc;
  NodeId root;
  if (opt.Foreign) {
    auto r = decodeProfile(doc, plan, DecodeMode::Whole, true);
    if (!r) return std::unexpected(r.error());
    root = *r;
  } else {
    auto r = readPlan(doc, plan, true);
    if (!r) return std::unexpected(r.error());
    root = *r;
  }
  // The user's lists apply to the service's plan only.
  const bool ownPlan = !opt.Foreign;
  const bool customRules = ownPlan && opt.RuleSource == "custom";
  // Only three fields are copied; FakeIPFilter stays empty for imported profiles.
  Options dnsOpt;  // what the DNS section reads of the options
  dnsOpt.IPv6 = opt.IPv6;
  dnsOpt.DNSMode = opt.DNSMode;
  if (ownPlan) dnsOpt.FakeIPFilter = opt.FakeIPFilter;

  // 3. Keys the agent owns.
  removeReservedKeys(doc, root);

  // 4. The profile's override replaces groups, rule providers and rules.
  if (opt.Override) applyOverride(doc, root, *opt.Override, opt.Report);

  // 5. Imported profiles: no local geodata mode, no provider paths.
  if (opt.Foreign) {
    doc.Remove(root, "geodata-mode");
    sanitizeForeignProviders(doc, root);
  }

  // 6. The plan's DNS is only a source of a few settings outside the server.
  NodeId planDNS = kNone;
  if (!server) {
    NodeId dns = doc.Get(root, "dns");
    if (doc.IsMap(dns)) planDNS = doc.Deref(dns);
    // Outside the server edition the plan's DNS is removed here and kept only as planDNS, read
    // later by mergeAirportDNS and pruneUnreferencedGroups.
    doc.Remove(root, "dns");
  }

  // 7-10.
  normalizeAutoGroups(doc, root);
  doc.Set(root, "mode", doc.NewString(opt.ProxyMode.empty() ? "rule" : opt.ProxyMode));
  doc.Set(root, "log-level", doc.NewString(opt.LogLevel.empty() ? "warning" : opt.LogLevel));
  doc.Set(root, "ipv6", doc.NewBool(opt.IPv6));
  if (server) {
    serverInbound(doc, root, *server);
  } else {
    doc.Set(root, "allow-lan", doc.NewBool(true));
    doc.Set(root, "bind-address", doc.NewString("*"));
    doc.Set(root, "mixed-port", doc.NewInt(kMixedPort));
  }
  doc.Set(root, "unified-delay", doc.NewBool(true));
  doc.Set(root, "tcp-concurrent", doc.NewBool(true));
  doc.Set(root, "global-client-fingerprint", doc.NewString("chrome"));
  doc.Set(root, "geodata-loader", doc.NewString("memconservative"));
  // Process lookup is off by default; the download-client step turns it to "strict" when it adds
  // PROCESS-NAME rules.
  doc.Set(root, "find-process-mode", doc.NewString("off"));

  // 11. The custom rule source starts from no rules at all.
  if (customRules) doc.Set(root, "rules", doc.NewSeq());

  // 12. Download clients go direct when traffic is captured.
  bool captured = server ? server->TUN : !opt.PortOnly;
  if (opt.BTDirect && captured) {
    doc.Set(root, "find-process-mode", doc.NewString("strict"));
    std::vector<std::string> bt;
    for (auto name : kDownloadClients) bt.push_back(fmt::format("PROCESS-NAME,{},DIRECT", name));
    prependRules(doc, root, bt);
  }

  // 13-16. The user's providers, groups and rules.
  std::optional<std::string> pendingMatch;
  if (ownPlan) {
    injectCustomProviders(doc, root, opt.CustomProviders);
    injectCustomGroups(doc, root, opt.CustomGroups);
    injectCustomRules(doc, root, opt.CustomRules, pendingMatch, opt.DroppedRules);
  }
  // Custom rules with no MATCH of their own get "MATCH,<first group>" appended, or MATCH,DIRECT
  // when no usable group exists.
  if (customRules && !pendingMatch) {
    NodeId rules = rulesList(doc, root);
    doc.Push(rules, doc.NewString("MATCH," + fallbackTarget(doc, root)));
  }
  if (pendingMatch) {
    NodeId rules = rulesList(doc, root);
    std::vector<NodeId> kids = doc.Children(rules);
    // Every trailing MATCH line is stripped so the pending one is the only fallback and the last
    // rule: [..., "MATCH,A"] with pending "MATCH,B" ends [..., "MATCH,B"].
    while (!kids.empty() && doc.IsString(kids.back()) && doc.Str(kids.back()).starts_with("MATCH,")) {
      kids.pop_back();
    }
    kids.push_back(doc.NewString(*pendingMatch));
    doc.SetChildren(rules, kids);
  }
  // Pruning must see what DNS still refers to: in the server edition the kept "dns" section,
  // elsewhere the plan's DNS saved in step 6.
  if (customRules) pruneUnreferencedGroups(doc, root, server ? doc.Get(root, "dns") : planDNS, opt.CustomGroups);
  // Prepended after every other rule step, so the guard rules come first, ahead of the
  // download-client and plan rules.
  if (!server) prependRules(doc, root, loopbackGuardRules(opt.APIPort, opt.ControllerPort));

  // 17-18.
  doc.Set(root, "geo-auto-update", doc.NewBool(false));
  doc.Set(root, "geox-url", geoxURL(doc));
  // The controller listens only on the loopback; the secret is written only when one is set.
  doc.Set(root, "external-controller", doc.NewString(fmt::format("127.0.0.1:{}", opt.ControllerPort)));
  if (!opt.ControllerSecret.empty()) doc.Set(root, "secret", doc.NewString(opt.ControllerSecret));

  // 19-20. DNS.
  if (doc.Find(root, "dns") < 0) {
    NodeId dns = defaultDNS(doc, dnsOpt);
    mergeAirportDNS(doc, dns, planDNS);
    doc.Set(root, "dns", dns);
  }
  if (!opt.Foreign) applyProxyDNSECS(doc, root, opt.ECS);

  // 21-22. Capture plane. On routers and the NAS every connection the core
  // makes carries its routing mark, whatever the plane: the redirect plane's
  // rules let it pass by the mark, and the firewall refuses marked traffic to
  // the router's own control ports on the loopback (a LAN client may ask the
  // mixed port for them in any plane, port-only included).
  if (!server) doc.Set(root, "routing-mark", doc.NewInt(kRoutingMark));
  // Planes are tried in order: server, port-only, redirect, tproxy, redir; any other Mode, empty
  // included, gets the TUN section.
  if (server) {
    serverDNS(doc, root, dnsOpt);
    if (server->TUN) doc.Set(root, "tun", serverTunBlock(doc, *server));
  } else if (opt.PortOnly) {
    NodeId dns = doc.Get(root, "dns");
    if (doc.IsMap(dns)) doc.Set(dns, "listen", doc.NewString(fmt::format("127.0.0.1:{}", kDNSPort)));
  } else if (opt.Mode == "redirect") {
    doc.Set(root, "redir-port", doc.NewInt(kRedirPort));
    doc.Set(root, "tproxy-port", doc.NewInt(kTProxyPort));
  } else if (opt.Mode == "tproxy") {
    doc.Set(root, "tproxy-port", doc.NewInt(kTProxyPort));
  } else if (opt.Mode == "redir") {
    doc.Set(root, "redir-port", doc.NewInt(kTProxyPort));
  } else {
    doc.Set(root, "tun", tunBlock(doc, opt));
  }

  // 23-25.
  NodeId profile = doc.NewMap();
  doc.Set(profile, "store-selected", doc.NewBool(true));
  doc.Set(profile, "store-fake-ip", doc.NewBool(true));
  doc.Set(root, "profile", profile);
  doc.Set(root, "sniffer", snifferBlock(doc, opt));

  yamldoc::EmitOptions eo;
  // Output buffer sized to the plan plus an eighth plus 16 KiB; output is capped at 64 times the
  // plan limit, 512 MiB.
  eo.reserve = plan.size() + plan.size() / 8 + 16384;
  eo.maxBytes = 64 * kMaxPlanBytes;
  auto out = yamldoc::Emit(doc, root, eo);
  if (!out) return Fail(Error::Wrap(out.error(), "write config"));
  return out;
}

}  // namespace quorlan::mihomo
