// Policy steering of the TUN plane (marking chain, mask probe, steering
// rule), the gateway's fake-IP rule and the side-router masquerade.
#include <fmt/format.h>

#include "fw/fw.h"
#include "fw/listing.h"
#include "logx/log.h"

namespace quorlan::fw {

std::vector<std::string> Manager::markRules() const {
  // Ingress from the device, WAN ingress, local and reserved destinations, and replies all return.
  // Everything else gets kMark, which the rule at kRulePref sends to the TUN table.
  std::vector<std::string> rules;
  rules.push_back(fmt::format("iifname {} counter return", device_));
  for (const auto& w : wanDevs_) rules.push_back(fmt::format("iifname \"{}\" counter return comment \"quorlan-wan\"", w));
  rules.push_back("fib daddr type local counter return");
  rules.push_back(fmt::format("ip daddr {} counter return", kReservedSet));
  rules.push_back("ct direction reply counter return");
  rules.push_back(fmt::format("meta mark set {} counter", kMark));
  return rules;
}

Result<void> Manager::ensureSteer() {
  if (backend_ == "nft") {
    if (auto r = ensureSteerNft(); !r) return r;
  } else if (backend_ == "iptables") {
    if (auto r = ensureSteerIpt(); !r) return r;
  } else {
    return {};
  }

  // The probe runs until it succeeds or the usage fallback applies. Success means masked fwmark
  // rules work, and the probe is then deleted. A usage error switches to exact marks. Any other
  // error fails this call and the probe is retried on the next one.
  if (!maskProbed_) {
    // A daemon killed between the probe's add and del leaves it behind, and
    // the add would then fail for good: it goes first.
    removeMaskProbe();
    std::vector<std::string> add = {"ip", "rule", "add"};
    add.insert(add.end(), maskProbe().begin(), maskProbe().end());
    auto out = exec_.output(add);
    if (out.ok()) {
      removeMaskProbe();
      maskProbed_ = true;
    } else if (looksLikeUsageError(out.text)) {
      maskProbed_ = true;
      plainMarkRule_ = true;
      logx::Warnf("firewall: ip lacks fwmark masks; using exact-match steering rule");
    } else {
      return Fail(*out.err);
    }
  }

  // One listing serves both the fake-IP check and the steering check. If ip rule show fails,
  // intact is false and the steering rule is added again.
  auto rules = exec_.output({"ip", "rule", "show"});
  if (flags_.Gateway) {
    if (auto r = ensureFakeIPRule(rules.text); !r) return r;
  }
  std::string_view line = rulePrefLine(rules.text, kRulePref);
  // ip prints a masked fwmark with a '/', so the slash is required unless exact marks are in use.
  bool intact = rules.ok() && countRulePref(rules.text, kRulePref) == 1 && line.find("fwmark") != std::string_view::npos &&
                line.find(tunTable_) != std::string_view::npos &&
                (plainMarkRule_ || line.find('/') != std::string_view::npos);
  if (intact) return {};
  deletePref(kRulePref);
  const char* mark = plainMarkRule_ ? kMark : kMaskedMark;
  if (auto r = exec_.run({"ip", "rule", "add", "fwmark", mark, "lookup", tunTable_, "pref", std::to_string(kRulePref)});
      !r) {
    return r;
  }
  logx::Infof("firewall: LAN steering active (mark {} -> table {})", mark, tunTable_);
  return {};
}

Result<void> Manager::ensureSteerNft() {
  auto intact = [&](const std::string& l) {
    return l.find("mark set") != std::string::npos && l.find("ct direction reply") != std::string::npos && wanNftOK(l);
  };
  if (auto r = ensureNftChain("quorlan_mark", markRules(), intact); !r) return r;
  return ensureNftJump("mangle_prerouting", "quorlan_mark", true,
                       [](const std::string& l) { return firstNftRuleIs(l, "jump quorlan_mark"); });
}

Result<void> Manager::ensureFakeIPRule(const std::string& rules) {
  std::string_view line = rulePrefLine(rules, kFakeIPPref);
  if (countRulePref(rules, kFakeIPPref) == 1 && hasTokens(line, "to 198.18.0.0/16") &&
      hasTokens(line, "lookup " + tunTable_)) {
    return {};
  }
  deletePref(kFakeIPPref);
  return exec_.run({"ip", "rule", "add", "to", "198.18.0.0/16", "lookup", tunTable_, "pref", std::to_string(kFakeIPPref)});
}

const std::vector<std::string>& Manager::maskProbe() {
  // Built once on the first call and shared by the add and the delete of the probe.
  static const std::vector<std::string> probe = {"fwmark", kMaskedMark, "lookup", "main", "pref",
                                                 std::to_string(kMaskProbePref)};
  return probe;
}

// Only the probe itself, never another rule that shares its preference.
void Manager::removeMaskProbe() {
  std::vector<std::string> del = {"ip", "rule", "del"};
  del.insert(del.end(), maskProbe().begin(), maskProbe().end());
  (void)exec_.run(del);
}

void Manager::removeSteer() {
  deletePref(kRulePref);
  removeMaskProbe();
  // The fake-IP rule exists only in gateway mode, so only then is it deleted.
  if (flags_.Gateway) deletePref(kFakeIPPref);
  if (backend_ == "nft") {
    deleteNftJumps("mangle_prerouting", "quorlan_mark");
    dropNftChain("quorlan_mark");
  } else if (backend_ == "iptables") {
    removeSteerIpt();
  }
}

std::string Manager::sideRouterIface(const std::string& setting) {
  if (setting == "off") return "";
  auto out = exec_.output({"ip", "route", "show", "default"});
  if (!out.ok()) return setting == "on" ? "br-lan" : "";
  auto f = Fields(out.text);
  if (setting == "on") {
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "dev") return f[i + 1];
    }
    return "br-lan";
  }
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "dev" && f[i + 1].starts_with("br-")) return f[i + 1];
  }
  return "";
}

Result<void> Manager::ensureSideRouter() {
  // Gateways get no masquerade here. An empty interface removes any masquerade that is left over.
  if (flags_.Gateway) return {};
  std::string dev = sideRouterIface(flags_.SideRouter);
  if (dev.empty()) {
    removeSideRouter();
    return {};
  }
  if (backend_ == "nft") return ensureSideRouterNft(dev);
  if (backend_ == "iptables") return ensureSideRouterIpt(dev);
  return {};
}

Result<void> Manager::ensureSideRouterNft(const std::string& dev) {
  // Intact when the chain mentions masquerade and the interface. A change of interface therefore
  // rebuilds the rule, and its jump is appended at the end of srcnat.
  auto intact = [&](const std::string& l) {
    return l.find("masquerade") != std::string::npos && l.find(dev) != std::string::npos;
  };
  const std::string rule = fmt::format("meta nfproto ipv4 oifname {} fib saddr type != local counter masquerade", dev);
  if (auto r = ensureNftChain("quorlan_post", {rule}, intact); !r) return r;
  return ensureNftJump("srcnat", "quorlan_post", false,
                       [](const std::string& l) { return countLines(l, "jump quorlan_post") == 1; });
}

void Manager::removeSideRouter() {
  if (backend_ == "nft") {
    deleteNftJumps("srcnat", "quorlan_post");
    dropNftChain("quorlan_post");
  } else if (backend_ == "iptables") {
    removeSideRouterIpt();
  }
}

}  // namespace quorlan::fw
