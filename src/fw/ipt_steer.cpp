// iptables forms of the TUN plane's policy steering (the marking chain
// QUORLAN_MARK and the guards in vendor mark chains) and of the side-router
// masquerade chain QUORLAN_POST.
#include <fmt/format.h>

#include "fw/fw.h"
#include "fw/ipt.h"
#include "fw/listing.h"

namespace quorlan::fw {

namespace {

// Vendor firmware chains that rewrite marks; a guard keeps ours intact.
constexpr const char* kVendorMarkChains[] = {"ROUTE_POLICY", "vpn_in_new_mark", "wan_in_new_mark"};

// Builds the guard as a full argv with -w. For "-I" it adds position 1, so the guard runs before
// the vendor chain's own rules. "-C" and "-D" use the same match arguments, so they find the rule
// that "-I" added.
std::vector<std::string> markGuard(const char* verb, const char* chain) {
  std::vector<std::string> argv = {"iptables", "-w", "-t", "mangle", verb, chain};
  if (std::string_view(verb) == "-I") argv.push_back("1");
  for (const char* a : {"-m", "mark", "--mark", kMaskedMark, "-j", "RETURN"}) argv.push_back(a);
  return argv;
}

// Masquerades traffic that leaves dev but did not come from a local address, meaning traffic
// forwarded through this host.
std::string sideRouterRule(const std::string& dev) {
  return fmt::format("-o {} -m addrtype ! --src-type LOCAL -j MASQUERADE", dev);
}

}  // namespace

// The RETURN rules come before the final MARK, so only traffic that passes every exclusion gets
// kMark set across all 32 bits. On a gateway with a LAN device, traffic from any other interface
// leaves first. Traffic from the TUN device or a WAN device, traffic to a local address or a
// reserved net, and reply-direction traffic are all skipped.
std::vector<std::string> Manager::iptMarkRules() const {
  std::vector<std::string> rules;
  if (flags_.Gateway && !lanDev_.empty()) rules.push_back(fmt::format("! -i {} -j RETURN", lanDev_));
  rules.push_back(fmt::format("-i {} -j RETURN", device_));
  for (const auto& w : wanDevs_) rules.push_back(fmt::format("-i {} -j RETURN", w));
  rules.push_back("-m addrtype --dst-type LOCAL -j RETURN");
  for (auto net : kReservedNets) rules.push_back(fmt::format("-d {} -j RETURN", net));
  rules.push_back("-m conntrack --ctdir REPLY -j RETURN");
  rules.push_back(fmt::format("-j MARK --set-xmark {}/0xffffffff", kMark));
  return rules;
}

Result<void> Manager::ensureSteerIpt() {
  (void)exec_.run({"iptables", "-t", "mangle", "-N", "QUORLAN_MARK"});  // it may exist
  if (auto r = syncIptChain(exec_, "iptables", "mangle", "QUORLAN_MARK", iptMarkRules()); !r) return r;
  // The hook must be the first -A line in PREROUTING. If another rule sits ahead of it, the hook
  // is deleted and inserted again at position 1.
  auto first = [](std::string_view l) { return firstIptAppendIs(l, "-j QUORLAN_MARK"); };
  if (auto r = ensureIptJump(exec_, "iptables", "mangle", "PREROUTING", "QUORLAN_MARK", true, first); !r) return r;
  for (const char* chain : kVendorMarkChains) {
    // Vendor chains that cannot be listed are skipped.
    if (!exec_.run({"iptables", "-w", "-t", "mangle", "-n", "-L", chain})) continue;
    // The -C check before the insert keeps repeated passes from stacking guards. A failed insert
    // is ignored.
    if (!exec_.run(markGuard("-C", chain))) (void)exec_.run(markGuard("-I", chain));
  }
  return {};
}

void Manager::removeSteerIpt() {
  dropIptChain(exec_, "iptables", "mangle", "PREROUTING", "QUORLAN_MARK");
  for (const char* chain : kVendorMarkChains) {
    // Removes up to 16 copies of the guard from each vendor chain.
    for (int i = 0; i < 16; ++i) {
      if (!exec_.run(markGuard("-D", chain))) break;
    }
  }
}

Result<void> Manager::ensureSideRouterIpt(const std::string& dev) {
  (void)exec_.run({"iptables", "-t", "nat", "-N", "QUORLAN_POST"});  // it may exist
  const std::string rule = sideRouterRule(dev);
  // Only the wanted rule is checked. When it is missing, for example because dev changed, the
  // chain is flushed so the old device's rule goes, and then the rule is appended.
  if (!exec_.run(iptArgs("iptables", "nat", "-C", "QUORLAN_POST", rule))) {
    (void)exec_.run({"iptables", "-t", "nat", "-F", "QUORLAN_POST"});
    if (auto r = exec_.run(iptArgs("iptables", "nat", "-A", "QUORLAN_POST", rule)); !r) return r;
  }
  // The hook goes to position 1 of POSTROUTING and is checked only by count, with no placement
  // test.
  return ensureIptJump(exec_, "iptables", "nat", "POSTROUTING", "QUORLAN_POST", true);
}

void Manager::removeSideRouterIpt() { dropIptChain(exec_, "iptables", "nat", "POSTROUTING", "QUORLAN_POST"); }

}  // namespace quorlan::fw
