// DNS hijack with iptables: LAN DNS to port 53 redirected to the core's DNS
// port in the nat table of iptables and, where it works, ip6tables. IPv6
// trouble turns IPv6 DNS capture off for the life of the process and never
// fails a pass.
#include <fmt/format.h>

#include "fw/fw.h"
#include "fw/ipt.h"
#include "fw/listing.h"
#include "logx/log.h"

namespace quorlan::fw {

std::vector<std::string> Manager::iptDNSRules(bool v6) const {
  std::string prefix;
  if (flags_.Gateway && !lanDev_.empty()) prefix += fmt::format("-i {} ", lanDev_);
  // DNS sent to the gateway itself belongs to the DNS service that owns it.
  if (flags_.Gateway && dnsOwned_) prefix += "-m addrtype ! --dst-type LOCAL ";
  auto rule = [&](std::string_view net, const char* proto) {
    return fmt::format("{}-s {} -p {} --dport 53 -j REDIRECT --to-ports {}", prefix, net, proto, dnsPort_);
  };
  std::vector<std::string> rules;
  if (!v6) {
    for (auto net : kLANNets) {
      for (const char* proto : {"udp", "tcp"}) rules.push_back(rule(net, proto));
    }
    return rules;
  }
  for (const char* proto : {"udp", "tcp"}) {
    for (auto net : kLAN6Nets) rules.push_back(rule(net, proto));
    if (!flags_.Gateway) {
      rules.push_back(fmt::format("-m addrtype --dst-type LOCAL -p {} --dport 53 -j REDIRECT --to-ports {}", proto,
                                  dnsPort_));
    }
  }
  return rules;
}

Result<void> Manager::ensureDNSIpt() {
  (void)exec_.run({"iptables", "-t", "nat", "-N", "QUORLAN_DNS"});  // it may exist
  if (auto r = ensureIptJump(exec_, "iptables", "nat", "PREROUTING", "QUORLAN_DNS", true); !r) return r;
  if (auto r = syncIptChain(exec_, "iptables", "nat", "QUORLAN_DNS", iptDNSRules(false)); !r) return r;
  ensureDNSIpt6();
  return {};
}

void Manager::ensureDNSIpt6() {
  if (noDNS6_) return;
  if (!exec_.onPath("ip6tables")) {
    noDNS6_ = true;
    return;
  }
  if (!exec_.run({"ip6tables", "-t", "nat", "-N", "QUORLAN_DNS"}) &&
      !exec_.run({"ip6tables", "-t", "nat", "-L", "QUORLAN_DNS", "-n"})) {
    noDNS6_ = true;
    logx::Warnf("firewall: ip6tables has no nat table; v6 DNS from LAN clients is not captured");
    return;
  }
  if (auto r = ensureIptJump(exec_, "ip6tables", "nat", "PREROUTING", "QUORLAN_DNS", true); !r) {
    noDNS6_ = true;
    logx::Warnf("firewall: IPv6 DNS redirect unsupported here ({})", r.error().what());
    return;
  }
  if (auto r = syncIptChain(exec_, "ip6tables", "nat", "QUORLAN_DNS", iptDNSRules(true)); !r) {
    noDNS6_ = true;
    logx::Warnf("firewall: IPv6 DNS redirect unsupported here ({}); v6 DNS from LAN clients is not captured",
                r.error().what());
  }
}

void Manager::removeDNSIpt() {
  for (const char* tool : {"iptables", "ip6tables"}) {
    if (exec_.onPath(tool)) dropIptChain(exec_, tool, "nat", "PREROUTING", "QUORLAN_DNS", 5);
  }
}

}  // namespace quorlan::fw
