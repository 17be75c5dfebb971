// The NAS's gateway base: LAN devices may use the NAS as their default
// gateway, whether or not the proxy is connected. IP forwarding and related
// kernel settings, forwarding between LAN hosts, masquerading, a DNS
// fallback for clients that send DNS to the NAS, and the core's ports closed
// to non-private sources. Also the LAN interface and address discovery that
// Ensure uses on the gateway.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "fw/fw.h"
#include "fw/ipt.h"
#include "fw/listing.h"
#include "logx/log.h"

namespace quorlan::fw {

namespace {

constexpr const char* kNoRoute = "no IPv4 default route yet (LAN interface unknown)";
// ginRules closes this port to non-private sources, next to the DNS port.
constexpr int kProxyPort = 7890;

// These are the sources ginRules lets through to the core's ports: loopback, the private ranges,
// shared address space and link-local.
constexpr std::string_view kPrivate4[] = {"127.0.0.0/8",   "10.0.0.0/8",    "172.16.0.0/12",
                                          "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16"};
constexpr std::string_view kPrivate6[] = {"::1/128", "fc00::/7", "fe80::/10"};

std::string dotted(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::optional<uint32_t> parseIPv4(const std::string& text) {
  in_addr a{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string readTrimmed(const std::string& path, bool* ok) {
  std::ifstream in(path);
  *ok = in.is_open();
  std::stringstream text;
  if (*ok) text << in.rdbuf();
  return std::string(Trim(text.str()));
}

}  // namespace

// Skips the header and keeps rows whose destination and mask are 00000000 and whose up flag is
// set. A later row replaces the pick only with a strictly lower metric, so metrics 100 then 0 pick
// the second, and equal metrics keep the first. An unreadable file gives both fields empty.
DefaultRoute readDefaultRoute(const std::string& procNet) {
  std::ifstream in(procNet + "/route");
  DefaultRoute best;
  long bestMetric = -1;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    auto f = Fields(line);
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    unsigned long flags = std::strtoul(f[3].c_str(), nullptr, 16);
    if (!(flags & 1)) continue;  // not up
    long metric = std::strtol(f[6].c_str(), nullptr, 10);
    if (bestMetric >= 0 && metric >= bestMetric) continue;
    bestMetric = metric;
    best.device = f[0];
    // The kernel writes the gateway in its own (little-endian) byte order.
    uint32_t raw = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16));
    // The field 0101A8C0 reads as 0x0101A8C0. On a little-endian host, ntohl turns it into
    // 0xC0A80101, which prints as 192.168.1.1. A zero field means a route with no gateway.
    best.gateway = raw == 0 ? "" : dotted(ntohl(raw));
  }
  return best;
}

LanAddr lanIPv4(const std::string& device, const std::string& gateway) {
  struct Candidate {
    uint32_t addr, mask;
  };
  std::vector<Candidate> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_name != device || i->ifa_addr->sa_family != AF_INET) continue;
    uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    uint32_t mask = i->ifa_netmask ? ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr) : ~0u;
    found.push_back({addr, mask});
  }
  ::freeifaddrs(list);
  if (found.empty()) return {};
  auto gw = parseIPv4(gateway);
  const Candidate* pick = nullptr;
  for (const auto& c : found) {
    if (gw && (c.addr & c.mask) == (*gw & c.mask)) {
      pick = &c;
      break;
    }
  }
  for (const auto& c : found) {
    if (!pick && (c.addr & 0xFFFF0000u) != 0xA9FE0000u) pick = &c;  // not 169.254/16
  }
  if (!pick) pick = &found.front();
  return {dotted(pick->addr), fmt::format("{}/{}", dotted(pick->addr & pick->mask), __builtin_popcount(pick->mask))};
}

// ---- DNS ownership ----

void Manager::refreshDNSOwnedLocked(const std::string& lanAddress) {
  std::string form;
  if (auto a = parseIPv4(lanAddress)) form = fmt::format("{:08X}", htonl(*a));
  auto listens = [&](const char* table, bool listenOnly) {
    std::ifstream in(exec_.tools().procNet + "/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      auto f = Fields(line);
      // The local address column ends in the hex port, where 0035 is 53. TCP rows count only in
      // state 0A (listening), while any UDP socket bound to 53 counts.
      if (f.size() < 4 || !f[1].ends_with(":0035") || (listenOnly && f[3] != "0A")) continue;
      std::string addr = f[1].substr(0, f[1].size() - 5);
      // An all-zero address is a wildcard bind in either family. The eight-digit LAN form can only
      // match IPv4 rows.
      if (addr.find_first_not_of('0') == std::string::npos || (!form.empty() && addr == form)) return true;
    }
    return false;
  };
  bool owned = listens("udp", false) || listens("udp6", false) || listens("tcp", true) || listens("tcp6", true);
  if (!owned) {
    // A Docker DNAT of port 53 also counts when its last -d is absent, negated, or the LAN address
    // as /32. A failed listing finds nothing.
    auto docker = exec_.output({"iptables", "-w", "-t", "nat", "-S", "DOCKER"});
    for (auto line : Lines(docker.ok() ? docker.text : std::string())) {
      if (!hasTokens(line, "--dport 53") || !hasTokens(line, "-j DNAT")) continue;
      auto f = Fields(line);
      std::string lastDest;
      bool negated = false;
      for (size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] == "-d") {
          lastDest = f[i + 1];
          negated = i > 0 && f[i - 1] == "!";
        }
      }
      if (lastDest.empty() || negated || (!lanAddress.empty() && lastDest == lanAddress + "/32")) {
        owned = true;
        break;
      }
    }
  }
  // Logs only when ownership flips, so repeated calls stay quiet.
  if (owned == dnsOwned_) return;
  dnsOwned_ = owned;
  if (owned) {
    logx::Warnf(
        "firewall: another DNS service answers :53 on this NAS; DNS sent to the NAS is left to it (only DNS forwarded "
        "through the NAS is captured)");
  } else {
    logx::Infof("firewall: no other DNS service on :53; DNS sent to the NAS is captured");
  }
}

// ---- Ensure's LAN discovery on the gateway ----

Result<void> Manager::ensureGatewayLanLocked() {
  DefaultRoute route = readDefaultRoute(exec_.tools().procNet);
  // Without a default route, the last known LAN device is kept. Only a device never learned is an
  // error.
  if (route.device.empty()) {
    if (lanDev_.empty()) return Fail("{}", kNoRoute);
    return {};
  }
  lanDev_ = route.device;
  refreshDNSOwnedLocked(lanIPv4(route.device, route.gateway).address);
  return {};
}

// ---- Gateway base ----

std::vector<std::string> Manager::ginRules(bool v6) const {
  // Order matters: loopback and private sources return before the drops, so only other sources
  // lose the DNS and proxy ports. A public source sending UDP to the DNS port reaches the DROP.
  std::vector<std::string> rules = {"-i lo -j RETURN"};
  if (v6) {
    for (auto net : kPrivate6) rules.push_back(fmt::format("-s {} -j RETURN", net));
  } else {
    for (auto net : kPrivate4) rules.push_back(fmt::format("-s {} -j RETURN", net));
  }
  for (const char* proto : {"udp", "tcp"}) {
    rules.push_back(fmt::format("-p {} -m multiport --dports {},{} -j DROP", proto, dnsPort_, kProxyPort));
  }
  return rules;
}

// With onlyFromStrict, only a current 1 is replaced; an existing 0 or 2 is kept, so rp_filter is
// loosened and never tightened.
void Manager::setSysctl(const std::string& key, const std::string& value, bool onlyFromStrict) {
  const std::string path = exec_.tools().procSys + "/" + key;
  bool readable = false;
  std::string old = readTrimmed(path, &readable);
  // A missing path, such as a device without a conf directory, or a value already in place is left
  // alone.
  if (!readable || old == value) return;
  if (onlyFromStrict && old != "1") return;  // rp_filter: only strict is loosened
  std::string shown = key;
  std::replace(shown.begin(), shown.end(), '/', '.');
  std::ofstream out(path);
  out << value << "\n";
  out.close();
  if (!out) {
    logx::Warnf("firewall: sysctl {}={}: {}", shown, value, std::strerror(errno));
    return;
  }
  logx::Infof("firewall: sysctl {} {} -> {}", shown, old, value);
}

// The default route's gateway comes first. Otherwise the first IPv4 nameserver in resolv.conf that
// is neither loopback nor the NAS's own LAN address is used, since either would point the fallback
// back at this host. The result is empty when none qualifies.
std::string Manager::dnsUpstream(const std::string& lanAddress, const std::string& gateway) {
  if (!gateway.empty()) return gateway;
  std::ifstream in(exec_.tools().resolvConf);
  std::string line;
  while (std::getline(in, line)) {
    auto f = Fields(line);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    auto a = parseIPv4(f[1]);
    if (!a || (*a >> 24) == 127 || f[1] == lanAddress) continue;
    return f[1];
  }
  return "";
}

void Manager::EnableBase() {
  if (Disabled.load()) return;
  std::lock_guard lock(mu_);
  baseEnabled_ = true;
}

// Logs only when the message differs from the last one, and always returns the error.
Result<void> Manager::baseErrLocked(const Error& err) {
  if (err.what() != baseLastErr_) {
    baseLastErr_ = err.what();
    logx::Errorf("firewall (gateway base): {} (devices using this NAS as gateway may be offline)", err.what());
  }
  return std::unexpected(err);
}

Result<void> Manager::EnsureBase() {
  if (Disabled.load()) return {};
  std::lock_guard lock(mu_);
  if (!baseEnabled_ || !flags_.Gateway) return {};
  detectBackendLocked();
  DefaultRoute route = readDefaultRoute(exec_.tools().procNet);
  if (route.device.empty()) return baseErrLocked(Error(kNoRoute));
  if (!lanDev_.empty() && lanDev_ != route.device) {
    logx::Infof("firewall: LAN interface changed {} -> {}", lanDev_, route.device);
  }
  lanDev_ = route.device;
  LanAddr lan = lanIPv4(route.device, route.gateway);
  // Ownership is refreshed before the chains, because ensureBaseChainsLocked reads dnsOwned_ to
  // decide on the DNS fallback. The sysctls below are written on every backend; the chains are
  // built only under iptables.
  refreshDNSOwnedLocked(lan.address);
  setSysctl("net/ipv4/ip_forward", "1");
  setSysctl("net/ipv4/conf/all/send_redirects", "0");
  setSysctl(fmt::format("net/ipv4/conf/{}/send_redirects", lanDev_), "0");
  for (const std::string& dev : {std::string("all"), std::string("default"), lanDev_, device_}) {
    // rp_filter becomes loose (2) on all, default, the LAN device and device_, each only where it
    // was strict.
    setSysctl(fmt::format("net/ipv4/conf/{}/rp_filter", dev), "2", true);
  }
  if (backend_ == "iptables") {
    if (auto r = ensureBaseChainsLocked(lan, route.gateway); !r) return baseErrLocked(r.error());
  }
  // Cleared on success, so the next failure is logged even if it repeats an older message.
  baseLastErr_.clear();
  if (!baseApplied_) {
    baseApplied_ = true;
    logx::Infof("firewall: side-gateway forwarding active on {} via {}", lanDev_, backend_);
  }
  return {};
}

Result<void> Manager::ensureBaseChainsLocked(const LanAddr& lan, const std::string& gateway) {
  // One chain: created if missing, synchronised, hooked.
  auto chain = [&](const std::string& tool, const char* table, const char* parent, const char* name, bool first,
                   const std::vector<std::string>& rules) -> Result<void> {
    (void)exec_.run({tool, "-t", table, "-N", name});  // it may exist
    // A failed -N above is ignored because the chain may already exist. syncIptChain then sets the
    // rules and ensureIptJump hooks the chain, first in the parent when first is set.
    if (auto r = syncIptChain(exec_, tool, table, name, rules); !r) return r;
    return ensureIptJump(exec_, tool, table, parent, name, first);
  };
  const std::string& dev = lanDev_;
  if (auto r = chain("iptables", "filter", "FORWARD", "QUORLAN_GW", false, {fmt::format("-i {} -o {} -j ACCEPT", dev, dev)});
      !r) {
    return r;
  }
  std::string source = lan.network.empty() ? "" : fmt::format("-s {} ", lan.network);
  if (auto r = chain("iptables", "nat", "POSTROUTING", "QUORLAN_POST", true,
                     {fmt::format("-o {} {}-m addrtype ! --src-type LOCAL -j MASQUERADE", dev, source)});
      !r) {
    return r;
  }
  std::string upstream = lan.address.empty() ? "" : dnsUpstream(lan.address, gateway);
  // The fallback DNATs queries sent to the NAS's LAN address on to the upstream. The chain is
  // dropped when another service owns port 53 or when no address or upstream is known.
  if (!dnsOwned_ && !lan.address.empty() && !upstream.empty()) {
    std::vector<std::string> rules;
    for (const char* proto : {"udp", "tcp"}) {
      rules.push_back(fmt::format("-i {} -d {} -p {} --dport 53 -j DNAT --to-destination {}", dev, lan.address, proto,
                                  upstream));
    }
    if (auto r = chain("iptables", "nat", "PREROUTING", "QUORLAN_GWDNS", false, rules); !r) return r;
  } else {
    dropIptChain(exec_, "iptables", "nat", "PREROUTING", "QUORLAN_GWDNS");
  }
  if (auto r = chain("iptables", "filter", "INPUT", "QUORLAN_GIN", true, ginRules(false)); !r) return r;
  // The IPv6 chain is set up only when ip6tables can list INPUT.
  if (exec_.run({"ip6tables", "-L", "INPUT", "-n"})) {
    if (auto r = chain("ip6tables", "filter", "INPUT", "QUORLAN_GIN", true, ginRules(true)); !r) return r;
  }
  return {};
}

void Manager::RemoveBase() {
  if (Disabled.load()) return;
  std::lock_guard lock(mu_);
  // Cleared first, so a later EnsureBase installs nothing. Chains are dropped only on the gateway
  // under iptables.
  baseEnabled_ = false;
  if (flags_.Gateway) {
    detectBackendLocked();
    if (backend_ == "iptables") {
      dropIptChain(exec_, "iptables", "filter", "FORWARD", "QUORLAN_GW");
      dropIptChain(exec_, "iptables", "nat", "PREROUTING", "QUORLAN_GWDNS");
      for (const char* tool : {"iptables", "ip6tables"}) dropIptChain(exec_, tool, "filter", "INPUT", "QUORLAN_GIN");
      removeSideRouterIpt();  // QUORLAN_POST
    }
  }
  if (baseApplied_) logx::Infof("firewall: side-gateway forwarding removed");
  baseApplied_ = false;
}

GatewayInspection Manager::InspectGateway() {
  GatewayInspection ins;
  if (Disabled.load()) return ins;
  std::lock_guard lock(mu_);
  // Before Ensure learns the LAN device, the current default route supplies it.
  ins.LANDev = lanDev_.empty() ? readDefaultRoute(exec_.tools().procNet).device : lanDev_;
  bool readable = false;
  ins.IPForward = readTrimmed(exec_.tools().procSys + "/net/ipv4/ip_forward", &readable);
  auto forward = exec_.output({"iptables", "-S", "FORWARD"});
  // The first line of iptables -S FORWARD is the chain's policy, for example -P FORWARD ACCEPT.
  if (forward.ok()) ins.ForwardPolicy = std::string(Trim(Lines(forward.text).empty() ? "" : Lines(forward.text)[0]));
  ins.Applied = baseApplied_;
  ins.Error = baseLastErr_;
  ins.DNSOwned = dnsOwned_;
  return ins;
}

std::string Manager::LanIPv4(const std::string& device) { return lanIPv4(device, "").address; }

bool Manager::DNSOwned() {
  std::lock_guard lock(mu_);
  return dnsOwned_;
}

std::string Manager::LANDev() {
  std::lock_guard lock(mu_);
  return lanDev_;
}

}  // namespace quorlan::fw
