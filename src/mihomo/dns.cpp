// The "dns" and "tun" sections, and the address helpers that go with them.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "logx/log.h"
#include "mihomo/internal.h"

namespace quorlan::mihomo {

namespace {

// Local-network suffixes and public time servers: names that must resolve to
// real addresses even in fake-IP mode.
const std::array<std::string_view, 7> kBuiltinFakeIPFilter = {
    "+.lan", "+.local", "+.localdomain", "+.home.arpa", "time.*.com", "*.ntp.org.cn", "+.pool.ntp.org",
};

constexpr int kDNSPort = 1053;

// Parsed address in network byte order as written by inet_pton; v4 decides which family is used to
// print it and how many bytes count toward a prefix.
struct Addr {
  bool v4 = false;
  std::array<unsigned char, 16> b{};  // v4 in the first four bytes
};

std::optional<Addr> parseAddr(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Addr a;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.b.data()) != 1) return std::nullopt;
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.b.data()) != 1) return std::nullopt;
  return a;
}

// True only for an IPv6 address whose first ten bytes are zero and whose next two are 0xff,
// meaning an IPv4 address carried in the last four bytes.
bool isMapped(const Addr& a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return !a.v4 && std::memcmp(a.b.data(), prefix, 12) == 0;
}

std::string addrText(const Addr& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(a.v4 ? AF_INET : AF_INET6, a.b.data(), buf, sizeof buf);
  return buf;
}

struct Prefix {
  Addr addr;
  int bits = 0;
};

std::optional<Prefix> parsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseAddr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  if (!addr || bits.empty() || bits.size() > 3) return std::nullopt;
  if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > (addr->v4 ? 32 : 128)) return std::nullopt;
  return Prefix{*addr, n};
}

// Clears every host bit while keeping the prefix bits. For /20 on IPv4, the per-byte kept counts
// are 8, 8, 4 and 0, which gives the masks 0xff, 0xff, 0xf0 and 0x00.
Addr masked(const Prefix& p) {
  Addr a = p.addr;
  int total = a.v4 ? 4 : 16;
  for (int i = 0; i < total; i++) {
    int keep = std::clamp(p.bits - i * 8, 0, 8);
    a.b[i] &= static_cast<unsigned char>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
  }
  return a;
}

// Returns the string items of a sequence in order and skips items that are not strings. Anything
// that is not a sequence gives an empty list.
std::vector<std::string> stringItems(const Document& doc, NodeId seq) {
  std::vector<std::string> out;
  if (!doc.IsSeq(seq)) return out;
  seq = doc.Deref(seq);
  for (size_t i = 0; i < doc.Size(seq); i++) {
    NodeId it = doc.Item(seq, i);
    if (doc.IsString(it)) out.emplace_back(doc.Str(it));
  }
  return out;
}

}  // namespace

// Puts the built-in entries first and then the caller's entries, each one trimmed. Empty entries
// and repeats are dropped, so the first occurrence of an entry decides its position.
std::vector<std::string> fakeIPFilter(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto take = [&](std::string_view e) {
    e = TrimSpace(e);
    if (e.empty() || !seen.emplace(e).second) return;
    out.emplace_back(e);
  };
  for (auto e : kBuiltinFakeIPFilter) take(e);
  for (const auto& e : entries) take(e);
  return out;
}

// Any DNSMode other than exactly "redir-host" produces fake-ip mode. The fallback list is the
// nameserver list with two more resolvers added at the end.
NodeId defaultDNS(Document& doc, const Options& opt) {
  static const std::vector<std::string> kDefault = {"223.5.5.5", "119.29.29.29"};
  static const std::vector<std::string> kNameservers = {
      "223.5.5.5",
      "119.29.29.29",
      "https://223.5.5.5/dns-query",
      "https://120.53.53.53/dns-query",
      "https://dns.alidns.com/dns-query",
      "https://doh.pub/dns-query",
  };
  std::vector<std::string> fallback = kNameservers;
  fallback.push_back("https://1.1.1.1/dns-query");
  fallback.push_back("https://8.8.8.8/dns-query");
  bool redirHost = opt.DNSMode == "redir-host";

  NodeId dns = doc.NewMap();
  doc.Set(dns, "enable", doc.NewBool(true));
  // Only a port is given, so the listener takes the address part from whatever reads this value.
  doc.Set(dns, "listen", doc.NewString(fmt::format(":{}", kDNSPort)));
  doc.Set(dns, "ipv6", doc.NewBool(opt.IPv6));
  doc.Set(dns, "enhanced-mode", doc.NewString(redirHost ? "redir-host" : "fake-ip"));
  doc.Set(dns, "default-nameserver", doc.NewStringSeq(kDefault));
  doc.Set(dns, "nameserver", doc.NewStringSeq(kNameservers));
  doc.Set(dns, "fallback", doc.NewStringSeq(fallback));
  // The fake-IP range and filter are written only in fake-ip mode. mergeAirportDNS relies on the
  // filter being absent in redir-host mode.
  if (!redirHost) {
    doc.Set(dns, "fake-ip-range", doc.NewString("198.18.0.1/16"));
    doc.Set(dns, "fake-ip-filter", doc.NewStringSeq(fakeIPFilter(opt.FakeIPFilter)));
  }
  return dns;
}

// Copies selected DNS settings from the plan's node into our dns map. The plan's nodes are adopted
// by reference rather than rebuilt, and empty lists or maps in the plan leave our values
// untouched.
void mergeAirportDNS(Document& doc, NodeId dns, NodeId plan) {
  if (!doc.IsMap(plan) || doc.Size(doc.Deref(plan)) == 0) return;
  NodeId psn = doc.Get(plan, "proxy-server-nameserver");
  if (doc.IsSeq(psn) && doc.Size(doc.Deref(psn)) > 0) {
    doc.Set(dns, "proxy-server-nameserver", psn);
    logx::Infof("dns: adopted the plan's proxy-server-nameserver ({} entries)", doc.Size(doc.Deref(psn)));
  }
  NodeId policy = doc.Get(plan, "nameserver-policy");
  if (doc.IsMap(policy) && doc.Size(doc.Deref(policy)) > 0) doc.Set(dns, "nameserver-policy", policy);
  NodeId useHosts = doc.Get(plan, "use-hosts");
  // use-hosts is taken only when the plan gives a boolean scalar. Strings or other types are
  // ignored.
  if (useHosts != kNone && doc.IsScalar(useHosts) && doc.type(doc.Deref(useHosts)) == yamldoc::Type::Bool) {
    doc.Set(dns, "use-hosts", useHosts);
  }
  NodeId ours = doc.Get(dns, "fake-ip-filter");
  NodeId theirs = doc.Get(plan, "fake-ip-filter");
  // The merge runs only when our map already has a fake-ip-filter, which is the fake-ip case, so a
  // redir-host config never gains a filter from the plan.
  if (ours != kNone && doc.IsSeq(theirs)) {
    std::vector<std::string> user = stringItems(doc, ours);
    for (auto& s : stringItems(doc, theirs)) user.push_back(std::move(s));
    // The built-in entries are already first in the list; cleaning again
    // keeps that order and drops the repeats.
    doc.Set(dns, "fake-ip-filter", doc.NewStringSeq(fakeIPFilter(user)));
  }
}

bool isCanonicalPrefix(std::string_view text) {
  auto p = parsePrefix(text);
  if (!p) return false;
  return masked(*p).b == p->addr.b;
}

std::string withECS(std::string_view entry, std::string_view subnet) {
  std::string_view e = TrimSpace(entry);
  if (e.empty() || e == "system" || e.starts_with("system://") || e.starts_with("dhcp://") ||
      e.starts_with("rcode://")) {
    return std::string(e);
  }
  std::string_view addr = e, params;
  if (size_t hash = e.find('#'); hash != std::string_view::npos) {
    addr = e.substr(0, hash);
    params = e.substr(hash + 1);
  }
  std::vector<std::string> kept;
  if (!params.empty()) {
    for (auto p : Split(params, '&')) {
      if (p.empty()) continue;
      std::string_view name = p.substr(0, p.find('='));
      // Any ecs or ecs-override already present is removed, so the appended pair is the only one
      // in the result.
      if (name == "ecs" || name == "ecs-override") continue;
      kept.emplace_back(p);
    }
  }
  kept.push_back(fmt::format("ecs={}", subnet));
  kept.push_back("ecs-override=true");
  return fmt::format("{}#{}", addr, fmt::join(kept, "&"));
}

// Does nothing when the subnet is empty, when it is not a canonical prefix, or when there is no
// dns map or non-empty proxy-server-nameserver list. Otherwise it rebuilds the list in the same
// style, rewriting string items and keeping non-string items unchanged.
void applyProxyDNSECS(Document& doc, NodeId root, std::string_view subnet) {
  if (subnet.empty()) return;
  if (!isCanonicalPrefix(subnet)) {
    logx::Warnf("dns: line ECS {} is not a subnet; ignored", Quote(subnet));
    return;
  }
  NodeId dns = doc.Get(root, "dns");
  if (!doc.IsMap(dns)) return;
  NodeId list = doc.Get(dns, "proxy-server-nameserver");
  if (!doc.IsSeq(list)) return;
  list = doc.Deref(list);
  std::vector<NodeId> items = doc.Children(list);
  if (items.empty()) return;
  NodeId out = doc.NewSeq(doc.style(list));
  for (NodeId it : items) {
    doc.Push(out, doc.IsString(it) ? doc.NewString(withECS(doc.Str(it), subnet)) : it);
  }
  doc.Set(dns, "proxy-server-nameserver", out);
  logx::Infof("dns: line ECS {} set on {} proxy-server-nameserver entries", subnet, items.size());
}

NodeId tunSection(Document& doc, const std::vector<std::string>& dnsHijack) {
  NodeId tun = doc.NewMap();
  doc.Set(tun, "enable", doc.NewBool(true));
  doc.Set(tun, "stack", doc.NewString("gvisor"));
  doc.Set(tun, "device", doc.NewString("utun"));
  doc.Set(tun, "auto-route", doc.NewBool(true));
  doc.Set(tun, "auto-redirect", doc.NewBool(false));
  doc.Set(tun, "auto-detect-interface", doc.NewBool(true));
  doc.Set(tun, "iproute2-table-index", doc.NewInt(493));
  doc.Set(tun, "dns-hijack", doc.NewStringSeq(dnsHijack));
  doc.Set(tun, "strict-route", doc.NewBool(false));
  doc.Set(tun, "mtu", doc.NewInt(9000));
  return tun;
}

// DNS hijack is enabled only by opt.DNSHijack. The rule index is set only when it is positive, so
// zero or a negative value leaves it out.
NodeId tunBlock(Document& doc, const Options& opt) {
  std::vector<std::string> hijack;
  if (opt.DNSHijack) hijack.push_back("any:53");
  NodeId tun = tunSection(doc, hijack);
  if (!opt.IncludeInterfaces.empty()) doc.Set(tun, "include-interface", doc.NewStringSeq(opt.IncludeInterfaces));
  if (opt.TunRuleIndex > 0) doc.Set(tun, "iproute2-rule-index", doc.NewInt(opt.TunRuleIndex));
  return tun;
}

std::optional<std::string> dnsHost(std::string_view entry) {
  std::string_view e = TrimSpace(entry);
  e = e.substr(0, e.find('#'));
  if (e.empty() || e == "system" || e.starts_with("dhcp://") || e.starts_with("system://")) return std::nullopt;
  size_t scheme = e.find("://");
  if (scheme == std::string_view::npos) {
    // host:port, [v6]:port, or a bare host.
    if (e.front() == '[') {
      size_t close = e.find(']');
      // A bracketed host loses its brackets only when exactly one colon and a port follow "]". In
      // any other case the whole text is returned, brackets included.
      if (close != std::string_view::npos && close + 1 < e.size() && e[close + 1] == ':' &&
          e.find(':', close + 2) == std::string_view::npos) {
        return std::string(e.substr(1, close - 1));
      }
      return std::string(e);
    }
    size_t colon = e.find(':');
    // A single colon is taken as host:port. Text with more colons, such as a bare IPv6 address, is
    // returned whole.
    if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
      return std::string(e.substr(0, colon));
    }
    return std::string(e);
  }
  std::string_view rest = e.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Userinfo is cut at the last '@', so an '@' inside a password cannot end up in the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // Any control character, space or DEL anywhere in the authority rejects the entry.
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  // The port may be empty after its colon, but otherwise it must be all digits.
  if (!port.empty()) {
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

// Collects the server names of proxies and DNS entries in first-seen order without repeats. Text
// that does not parse, or a root that is not a map, gives an empty list.
std::vector<std::string> SecretHosts(std::string_view config) {
  std::vector<std::string> out;
  auto parsed = yamldoc::Parse(config, yamldoc::ParseOptions{.maxBytes = 4 * kMaxPlanBytes});
  if (!parsed) return out;
  const Document& doc = *parsed;
  NodeId root = doc.Root();
  if (!doc.IsMap(root)) return out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view candidate) {
    candidate = TrimSpace(candidate);
    while (!candidate.empty() && (candidate.front() == '[' || candidate.front() == ']')) candidate.remove_prefix(1);
    while (!candidate.empty() && (candidate.back() == '[' || candidate.back() == ']')) candidate.remove_suffix(1);
    // Candidates shorter than four characters are skipped after brackets are stripped from both
    // ends.
    if (candidate.size() < 4 || !seen.emplace(candidate).second) return;
    out.emplace_back(candidate);
  };
  NodeId proxies = doc.Get(root, "proxies");
  if (doc.IsSeq(proxies)) {
    proxies = doc.Deref(proxies);
    for (size_t i = 0; i < doc.Size(proxies); i++) {
      NodeId p = doc.Item(proxies, i);
      if (!doc.IsMap(p)) continue;
      for (const char* key : {"server", "servername", "sni"}) {
        if (auto v = doc.GetString(p, key)) add(*v);
      }
    }
  }
  NodeId dns = doc.Get(root, "dns");
  if (doc.IsMap(dns)) {
    // Iterative walk: lists by element, mappings by value.
    std::vector<std::pair<NodeId, int>> stack;
    for (const char* key : {"nameserver", "fallback", "default-nameserver", "proxy-server-nameserver",
                            "nameserver-policy", "direct-nameserver"}) {
      NodeId v = doc.Get(dns, key);
      if (v == kNone) continue;
      stack.emplace_back(v, 0);
      while (!stack.empty()) {
        auto [n, depth] = stack.back();
        stack.pop_back();
        n = doc.Deref(n);
        if (doc.IsString(n)) {
          if (auto h = dnsHost(doc.Str(n))) add(*h);
          continue;
        }
        // Strings at any depth are still read, but containers deeper than 64 levels are not
        // expanded. This bounds the walk on deeply nested input.
        if (depth > 64) continue;
        yamldoc::Kind k = doc.kind(n);
        std::vector<NodeId> kids;
        if (k == yamldoc::Kind::Sequence) {
          for (size_t i = 0; i < doc.Size(n); i++) kids.push_back(doc.Item(n, i));
        } else if (k == yamldoc::Kind::Mapping) {
          // Only mapping values are walked, never keys, so a nameserver-policy pattern used as a
          // key is not collected as a host.
          for (size_t i = 0; i < doc.Size(n) / 2; i++) kids.push_back(doc.Value(n, i));
        }
        // Pushed in reverse so that the walk keeps document order.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, depth + 1);
      }
    }
  }
  return out;
}

std::optional<std::string> NormalizeCIDR(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return std::nullopt;
  if (s.find('/') == std::string_view::npos) {
    auto a = parseAddr(s);
    if (!a) return std::nullopt;
    if (isMapped(*a)) {
      Addr v4;
      v4.v4 = true;
      std::memcpy(v4.b.data(), a->b.data() + 12, 4);
      return addrText(v4) + "/32";
    }
    return addrText(*a) + (a->v4 ? "/32" : "/128");
  }
  auto p = parsePrefix(s);
  if (!p) return std::nullopt;
  return fmt::format("{}/{}", addrText(masked(*p)), p->bits);
}

std::vector<std::string> cleanCIDRs(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& e : list) {
    auto n = NormalizeCIDR(e);
    if (n && seen.insert(*n).second) out.push_back(*n);
  }
  return out;
}

// Returns the string items of tun.include-interface, and an empty list when the text does not
// parse or the list is absent.
std::vector<std::string> TunIncludeInterface(std::string_view config) {
  auto parsed = yamldoc::Parse(config, yamldoc::ParseOptions{.maxBytes = 4 * kMaxPlanBytes});
  if (!parsed) return {};
  NodeId tun = parsed->Get(parsed->Root(), "tun");
  return stringItems(*parsed, parsed->Get(tun, "include-interface"));
}

}  // namespace quorlan::mihomo
