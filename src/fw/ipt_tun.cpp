// iptables TUN plane: the forward chain QUORLAN in iptables and, when
// present, ip6tables, hooked first in FORWARD ahead of any flow offload.
#include <fmt/format.h>

#include "fw/fw.h"
#include "fw/ipt.h"
#include "fw/listing.h"

namespace quorlan::fw {

std::vector<std::string> Manager::iptTunRules(bool v6) const {
  // A router that blocks IPv6 rejects every forwarded IPv6 packet.
  if (v6 && flags_.BlockIPv6 && !flags_.Gateway) return {"-j REJECT"};
  std::vector<std::string> rules;
  for (const auto& w : wanDevs_) rules.push_back(fmt::format("-i {} -o {} -j DROP", w, device_));
  if (flags_.BlockQUIC) {
    std::string in = flags_.Gateway && !lanDev_.empty() ? fmt::format("-i {} ", lanDev_) : "";
    rules.push_back(in + "-p udp --dport 443 -j REJECT");
  }
  rules.push_back(fmt::format("-o {} -j ACCEPT", device_));
  rules.push_back(fmt::format("-i {} -j ACCEPT", device_));
  return rules;
}

Result<void> Manager::ensureIpt() {
  if (auto r = ensureIptFamily("iptables", false); !r) return r;
  // IPv6 forwarding is captured where ip6tables exists; its failure never
  // stops IPv4 capture.
  if (exec_.onPath("ip6tables")) (void)ensureIptFamily("ip6tables", true);
  return {};
}

Result<void> Manager::ensureIptFamily(const std::string& tool, bool v6) {
  (void)exec_.run({tool, "-N", "QUORLAN"});  // it may exist
  auto beforeOffload = [](std::string_view l) { return jumpBeforeFlow(l, "-j QUORLAN"); };
  if (auto r = ensureIptJump(exec_, tool, "filter", "FORWARD", "QUORLAN", true, beforeOffload); !r) return r;
  return syncIptChain(exec_, tool, "filter", "QUORLAN", iptTunRules(v6));
}

void Manager::removeIpt() {
  for (const char* tool : {"iptables", "ip6tables"}) {
    if (exec_.onPath(tool)) dropIptChain(exec_, tool, "filter", "FORWARD", "QUORLAN", 5);
  }
}

}  // namespace quorlan::fw
