// The WAN guard: the core's proxy port 7890 and DNS port 1053 are dropped
// on the system firewall's WAN input path, except DNS that reached 1053
// through the DNS hijack's redirect. Routers only, in every capture mode.
#include <span>

#include <fmt/format.h>

#include "fw/fw.h"
#include "fw/ipt.h"
#include "fw/listing.h"
#include "logx/log.h"

namespace quorlan::fw {

namespace {

// The core's proxy port. It is dropped on WAN input together with dnsPort_ in both the nft and the
// iptables rules.
constexpr int kProxyPort = 7890;

// A quorlan_wan listing holds the four DNAT returns, then the two drops.
bool wanChainIntact(std::string_view listing) {
  // Only lines containing " dport " count, so chain headers and braces are skipped. Order matters:
  // a DNAT return seen after any drop fails the check. For example, four returns followed by two
  // drops gives true, while three returns, or a return placed after a drop, gives false and the
  // chain is rebuilt.
  int returns = 0, drops = 0;
  for (auto raw : Lines(listing)) {
    if (raw.find(" dport ") == std::string_view::npos) continue;
    std::string_view line = Trim(raw);
    if (line.starts_with("ct status dnat ") && line.ends_with(" return") && hasTokens(line, "dport 1053")) {
      if (drops > 0) return false;
      ++returns;
      continue;
    }
    if (!line.ends_with(" drop") || line.find("7890") == std::string_view::npos ||
        line.find("1053") == std::string_view::npos) {
      return false;
    }
    ++drops;
  }
  return returns == 4 && drops == 2;
}

}  // namespace

// The two DNAT returns come first, so DNS that the hijack redirected from the LAN sets passes
// before the port drops. The order is IPv4 udp/tcp, IPv6 udp/tcp, then tcp and udp drops on the
// set {7890,dnsPort_}. That is 4 returns and 2 drops, which is the shape wanChainIntact accepts.
std::vector<std::string> Manager::wanRules() const {
  std::vector<std::string> rules;
  for (const char* proto : {"udp", "tcp"}) {
    rules.push_back(fmt::format("ct status dnat ip saddr {} {} dport {} counter return", kLANSet, proto, dnsPort_));
  }
  for (const char* proto : {"udp", "tcp"}) {
    rules.push_back(fmt::format("ct status dnat ip6 saddr {} {} dport {} counter return", kLAN6Set, proto, dnsPort_));
  }
  for (const char* proto : {"tcp", "udp"}) {
    rules.push_back(fmt::format("{} dport {{{},{}}} counter drop", proto, kProxyPort, dnsPort_));
  }
  return rules;
}

// Each LAN net of the family yields a udp and a tcp RETURN, followed by four DROPs: 7890 and
// dnsPort_, each for tcp and udp. With three nets that makes 6 returns and 4 drops.
std::vector<std::string> Manager::iptWANRules(bool v6) const {
  std::vector<std::string> rules;
  auto nets = v6 ? std::span<const std::string_view>(kLAN6Nets) : std::span<const std::string_view>(kLANNets);
  for (auto net : nets) {
    for (const char* proto : {"udp", "tcp"}) {
      rules.push_back(fmt::format("-s {} -p {} --dport {} -m conntrack --ctstate DNAT -j RETURN", net, proto, dnsPort_));
    }
  }
  for (const std::string& port : {std::to_string(kProxyPort), dnsPort_}) {
    for (const char* proto : {"tcp", "udp"}) rules.push_back(fmt::format("-p {} --dport {} -j DROP", proto, port));
  }
  return rules;
}

// guardOn_ becomes true only when the backend reports a present guard. A note is logged only when
// it differs from the last one, so a repeated failure warns once. Success sets an empty note,
// which re-arms the warning.
void Manager::ensureWANGuardLocked() {
  if (flags_.Gateway) return;
  Result<bool> present = false;
  if (backend_ == "nft") {
    present = ensureWANGuardNft();
  } else if (backend_ == "iptables") {
    present = ensureWANGuardIpt();
  } else {
    guardOn_.store(false);
    return;
  }
  guardOn_.store(present.has_value() && *present);
  std::string note;
  if (!present) {
    note = "firewall: WAN guard for the proxy/DNS ports failed: " + present.error().what();
  } else if (!*present) {
    note = "firewall: no \"wan\" firewall zone here; the proxy/DNS ports rely on the firmware's own WAN input policy";
  }
  if (note == guardNote_) return;
  guardNote_ = note;
  if (!note.empty()) logx::Warnf("{}", note);
}

// An input_wan that cannot be listed means no WAN zone, reported as false rather than an error.
// Every jump is deleted and one is inserted at the head when the jump is missing, duplicated or
// not first, leaving exactly one jump as the first rule.
Result<bool> Manager::ensureWANGuardNft() {
  auto input = exec_.output({"nft", "list", "chain", "inet", "fw4", "input_wan"});
  if (!input.ok()) return false;  // no WAN zone
  if (auto r = ensureNftChain("quorlan_wan", wanRules(), wanChainIntact); !r) return std::unexpected(r.error());
  if (countLines(input.text, "jump quorlan_wan") != 1 || !firstNftRuleIs(input.text, "jump quorlan_wan")) {
    deleteNftJumps("input_wan", "quorlan_wan");
    if (auto r = exec_.run({"nft", "insert", "rule", "inet", "fw4", "input_wan", "counter", "jump", "quorlan_wan"}); !r) {
      return std::unexpected(r.error());
    }
  }
  return true;
}

// Each family is handled on its own, and present becomes true when either has a WAN zone. An error
// in iptables returns before ip6tables is tried.
Result<bool> Manager::ensureWANGuardIpt() {
  bool present = false;
  for (const char* tool : {"iptables", "ip6tables"}) {
    if (!exec_.run({tool, "-n", "-L", "zone_wan_input"})) continue;  // no WAN zone, or no tool
    (void)exec_.run({tool, "-N", "QUORLAN_WAN"});                   // it may exist
    const bool v6 = std::string_view(tool) == "ip6tables";
    if (auto r = syncIptChain(exec_, tool, "filter", "QUORLAN_WAN", iptWANRules(v6)); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = ensureIptJump(exec_, tool, "filter", "zone_wan_input", "QUORLAN_WAN", true); !r) {
      return std::unexpected(r.error());
    }
    present = true;
  }
  return present;
}

// Clearing guardNote_ makes the next failure after a reinstall warn again.
void Manager::removeWANGuardLocked() {
  if (backend_ == "nft") {
    deleteNftJumps("input_wan", "quorlan_wan");
    dropNftChain("quorlan_wan");
  } else if (backend_ == "iptables") {
    for (const char* tool : {"iptables", "ip6tables"}) {
      dropIptChain(exec_, tool, "filter", "zone_wan_input", "QUORLAN_WAN");
    }
  }
  guardNote_.clear();
  guardOn_.store(false);
}

// Only the jump count is checked, not the chain's rules. Under iptables only the IPv4
// zone_wan_input is inspected.
bool Manager::wanGuardActiveLocked() {
  if (backend_ == "nft") {
    auto input = exec_.output({"nft", "list", "chain", "inet", "fw4", "input_wan"});
    return input.ok() && countLines(input.text, "jump quorlan_wan") == 1;
  }
  if (backend_ == "iptables") {
    auto input = exec_.output({"iptables", "-S", "zone_wan_input"});
    return input.ok() && countLines(input.text, "-j QUORLAN_WAN") == 1;
  }
  return false;
}

}  // namespace quorlan::fw
