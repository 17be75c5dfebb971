// iptables redirect plane: LAN TCP redirected to the core's redirect port,
// LAN UDP handed to its TPROXY port with the capture mark, the router's own
// TCP redirected too, and the core's redirect port opened on INPUT.
#include <fmt/format.h>

#include "fw/fw.h"
#include "fw/ipt.h"
#include "fw/listing.h"

namespace quorlan::fw {

namespace {

// One redirect-plane chain: where it lives and how it is hooked.
struct RedirectChain {
  const char* table;
  const char* parent;
  const char* chain;
  bool first;  // inserted at position 1, else appended
};

constexpr RedirectChain kRedirectChains[] = {
    {"filter", "INPUT", "QUORLAN_IN", true},
    {"nat", "PREROUTING", "QUORLAN_REDIR", false},
    {"mangle", "PREROUTING", "QUORLAN_TPROXY", true},
    {"nat", "OUTPUT", "QUORLAN_REDIR_OUT", true},
};

void addWANReturns(std::vector<std::string>& rules, const std::vector<std::string>& wanDevs) {
  for (const auto& w : wanDevs) rules.push_back(fmt::format("-i {} -j RETURN", w));
}

void addReservedReturns(std::vector<std::string>& rules) {
  rules.push_back("-m addrtype --dst-type LOCAL -j RETURN");
  for (auto net : kReservedNets) rules.push_back(fmt::format("-d {} -j RETURN", net));
}

}  // namespace

std::vector<std::string> Manager::iptInRules() const {
  std::vector<std::string> rules;
  addWANReturns(rules, wanDevs_);
  rules.push_back(fmt::format("-p tcp --dport {} -j ACCEPT", redirPort_));
  rules.push_back(fmt::format("-m mark --mark {} -j ACCEPT", kMaskedMark));
  return rules;
}

std::vector<std::string> Manager::iptRedirRules() const {
  std::vector<std::string> rules;
  addWANReturns(rules, wanDevs_);
  addReservedReturns(rules);
  rules.push_back(fmt::format("-p tcp -j REDIRECT --to-ports {}", redirPort_));
  return rules;
}

std::vector<std::string> Manager::iptTProxyRules() const {
  std::vector<std::string> rules;
  addWANReturns(rules, wanDevs_);
  addReservedReturns(rules);
  rules.push_back("-p udp --dport 53 -j RETURN");
  rules.push_back("-m conntrack --ctdir REPLY -j RETURN");
  rules.push_back(fmt::format("-p udp -j TPROXY --on-port {} --tproxy-mark {}", tproxyPort_, kMaskedMark));
  return rules;
}

std::vector<std::string> Manager::iptRedirOutRules() const {
  std::vector<std::string> rules = {fmt::format("-m mark --mark {}/0xfff -j RETURN", kCoreMark)};
  addReservedReturns(rules);
  rules.push_back(fmt::format("-p tcp -j REDIRECT --to-ports {}", redirPort_));
  return rules;
}

Result<void> Manager::ensureRedirectIpt() {
  if (auto r = ensureTProxyNet(); !r) return r;
  const std::vector<std::string> rules[] = {iptInRules(), iptRedirRules(), iptTProxyRules(), iptRedirOutRules()};
  for (size_t i = 0; i < std::size(kRedirectChains); ++i) {
    const auto& c = kRedirectChains[i];
    (void)exec_.run({"iptables", "-t", c.table, "-N", c.chain});  // it may exist
    auto step = ensureIptJump(exec_, "iptables", c.table, c.parent, c.chain, c.first);
    if (step) step = syncIptChain(exec_, "iptables", c.table, c.chain, rules[i]);
    if (!step) return FailWrap(step.error(), kRedirectFailure);
  }
  return {};
}

void Manager::removeRedirectIpt() {
  for (const auto& c : kRedirectChains) dropIptChain(exec_, "iptables", c.table, c.parent, c.chain);
}

}  // namespace quorlan::fw
