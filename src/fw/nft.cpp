// nftables capture rules: the TUN forward chain and the four chains of the
// redirect plane, all inside the system firewall's table `inet fw4`.
#include <fmt/format.h>

#include "fw/fw.h"
#include "fw/listing.h"
#include "logx/log.h"

namespace quorlan::fw {

namespace {

// Each field of the rule text becomes its own argument after the fixed head. Quoted names such as
// iifname "eth1" keep their quotes inside one field.
std::vector<std::string> nftArgs(std::initializer_list<std::string_view> head, const std::string& rule) {
  std::vector<std::string> argv(head.begin(), head.end());
  for (auto& f : Fields(rule)) argv.push_back(std::move(f));
  return argv;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

// ---- Rule texts ----

std::vector<std::string> Manager::tunRules() const {
  // The order matters: WAN drops come first, then the QUIC and IPv6 rejects, then the device
  // accepts. For example, with wanDevs_ {"eth1"} and device tun0, the first rule is iifname "eth1"
  // oifname "tun0" counter drop comment "quorlan-wan".
  std::vector<std::string> rules;
  for (const auto& w : wanDevs_) {
    rules.push_back(fmt::format("iifname \"{}\" oifname \"{}\" counter drop comment \"quorlan-wan\"", w, device_));
  }
  if (flags_.BlockQUIC) rules.push_back("udp dport 443 counter reject");
  if (flags_.BlockIPv6) rules.push_back("meta nfproto ipv6 counter reject");
  rules.push_back(fmt::format("oifname {} counter accept", device_));
  rules.push_back(fmt::format("iifname {} counter accept", device_));
  return rules;
}

namespace {
void addWANReturns(std::vector<std::string>& rules, const std::vector<std::string>& wanDevs) {
  // Each WAN device gets a return rule tagged "quorlan-wan". The rule goes first in its chain, so
  // WAN ingress leaves before any capture rule. wanNftOK later checks these tags.
  for (const auto& w : wanDevs) rules.push_back(fmt::format("iifname \"{}\" counter return comment \"quorlan-wan\"", w));
}
}  // namespace

std::vector<std::string> Manager::inRules() const {
  // Accepts LAN TCP to the redirect port. It also accepts packets whose low 12 mark bits equal
  // kMark, which is the mark the tproxy chain sets.
  std::vector<std::string> rules;
  addWANReturns(rules, wanDevs_);
  rules.push_back(fmt::format("ip saddr {} tcp dport {} counter accept", kLANSet, redirPort_));
  rules.push_back(fmt::format("meta mark & 0xfff == {} counter accept", kMark));
  return rules;
}

std::vector<std::string> Manager::redirRules() const {
  // Local destinations and the reserved set return unchanged. Any remaining LAN TCP is redirected
  // to the redirect port.
  std::vector<std::string> rules;
  addWANReturns(rules, wanDevs_);
  rules.push_back("fib daddr type local counter return");
  rules.push_back(fmt::format("ip daddr {} counter return", kReservedSet));
  rules.push_back(fmt::format("ip saddr {} meta l4proto tcp counter redirect to :{}", kLANSet, redirPort_));
  return rules;
}

std::vector<std::string> Manager::tproxyRules() const {
  // UDP to port 53 and reply-direction packets return. Other LAN UDP is tproxied and marked with
  // kMark, which is the mark that the policy rule from ensureTProxyNet sends to the table holding
  // the local default route.
  std::vector<std::string> rules;
  addWANReturns(rules, wanDevs_);
  rules.push_back("fib daddr type local counter return");
  rules.push_back(fmt::format("ip daddr {} counter return", kReservedSet));
  rules.push_back("udp dport 53 counter return");
  rules.push_back("ct direction reply counter return");
  rules.push_back(fmt::format("meta l4proto udp ip saddr {} tproxy ip to :{} meta mark set {} counter accept", kLANSet,
                              tproxyPort_, kMark));
  return rules;
}

std::vector<std::string> Manager::outRules() const {
  // Packets whose low 12 mark bits equal kCoreMark return first, so they are never redirected.
  // Local and reserved destinations also return, and all other TCP goes to the redirect port.
  return {
      fmt::format("meta mark & 0xfff == {} counter return", kCoreMark),
      "fib daddr type local counter return",
      fmt::format("ip daddr {} counter return", kReservedSet),
      fmt::format("meta l4proto tcp counter redirect to :{}", redirPort_),
  };
}

// ---- Shared chain upkeep ----

bool Manager::wanNftOK(const std::string& listing) const {
  // True only when the number of "quorlan-wan" lines equals the number of WAN devices and each
  // device appears on exactly one of them. For example, devices {eth1, eth2} with eth1 listed
  // twice and eth2 missing pass the count of 2 but fail the per-device check.
  if (countLines(listing, "comment \"quorlan-wan\"") != static_cast<int>(wanDevs_.size())) return false;
  for (const auto& w : wanDevs_) {
    int n = 0;
    for (auto line : Lines(listing)) {
      if (hasTokens(line, "comment \"quorlan-wan\"") && hasTokens(line, fmt::format("iifname \"{}\"", w))) ++n;
    }
    if (n != 1) return false;
  }
  return true;
}

void Manager::deleteNftJumps(const std::string& chain, const std::string& target) {
  // The -a flag makes nft print a "# handle N" on each rule. Every rule that jumps to the target
  // is deleted by its handle, duplicates included. Lines without a handle are skipped, and a chain
  // that cannot be listed is left as it is.
  auto out = exec_.output({"nft", "-a", "list", "chain", "inet", "fw4", chain});
  if (!out.ok()) return;
  const std::string tokens = "jump " + target;
  for (auto line : Lines(out.text)) {
    if (!hasTokens(line, tokens)) continue;
    auto handle = parseHandle(line);
    if (!handle) continue;
    (void)exec_.run({"nft", "delete", "rule", "inet", "fw4", chain, "handle", std::to_string(*handle)});
  }
}

// The chain is flushed before it is deleted because nft deletes only empty chains. Errors are
// ignored, so a missing chain is not a failure. Callers remove the jumps to the chain first.
void Manager::dropNftChain(const std::string& chain) {
  (void)exec_.run({"nft", "flush", "chain", "inet", "fw4", chain});
  (void)exec_.run({"nft", "delete", "chain", "inet", "fw4", chain});
}

Result<void> Manager::ensureNftChain(const std::string& chain, const std::vector<std::string>& rules,
                                     const std::function<bool(const std::string&)>& intact,
                                     const std::vector<std::string>& baseClause) {
  // The chain is created when it cannot be listed; baseClause makes it a hooked base chain. When
  // intact holds on the listing, nothing changes and the counters are kept. Otherwise the chain is
  // flushed and every rule is added again in order. A failing add returns at once and leaves the
  // chain only partly filled.
  const std::vector<std::string> list = {"nft", "list", "chain", "inet", "fw4", chain};
  if (!exec_.output(list).ok()) {
    std::vector<std::string> add = {"nft", "add", "chain", "inet", "fw4", chain};
    add.insert(add.end(), baseClause.begin(), baseClause.end());
    if (auto r = exec_.run(add); !r) return r;
  }
  auto listing = exec_.output(list);
  if (listing.ok() && intact(listing.text)) return {};
  (void)exec_.run({"nft", "flush", "chain", "inet", "fw4", chain});
  for (const auto& rule : rules) {
    if (auto r = exec_.run(nftArgs({"nft", "add", "rule", "inet", "fw4", chain}, rule)); !r) return r;
  }
  return {};
}

Result<void> Manager::ensureNftJump(const std::string& parent, const std::string& chain, bool first,
                                    const std::function<bool(const std::string&)>& hooked) {
  // When the parent's listing satisfies hooked, nothing changes; a failed listing counts as not
  // hooked. Otherwise all old jumps are deleted and exactly one is added: "insert" puts it at the
  // top of the parent, "add" at the end.
  auto listing = exec_.output({"nft", "list", "chain", "inet", "fw4", parent});
  if (listing.ok() && hooked(listing.text)) return {};
  deleteNftJumps(parent, chain);
  return exec_.run({"nft", first ? "insert" : "add", "rule", "inet", "fw4", parent, "counter", "jump", chain});
}

// ---- TUN plane ----

Result<void> Manager::ensureNft() {
  const std::string out = fmt::format("oifname \"{}\"", device_);
  const std::string in = fmt::format("iifname \"{}\"", device_);
  auto intact = [&](const std::string& l) {
    // Needs exactly one accept line for each direction of the device. The WAN drop lines hold both
    // iifname and oifname and carry drop rather than accept, so they are excluded. The QUIC and
    // IPv6 rejects must be present exactly when their flags are set, so toggling a flag rebuilds
    // the chain.
    return countContaining(l, {"accept", out}, {"iifname"}) == 1 && countContaining(l, {"accept", in}, {"oifname"}) == 1 &&
           contains(l, "dport 443") == flags_.BlockQUIC && contains(l, "nfproto ipv6") == flags_.BlockIPv6 &&
           wanNftOK(l);
  };
  if (auto r = ensureNftChain("quorlan", tunRules(), intact); !r) return r;
  return ensureNftJump("forward", "quorlan", true, [](const std::string& l) {
    // The forward jump must appear exactly once and before the first flow-offload rule, as
    // jumpBeforeFlow decides.
    return countLines(l, "jump quorlan") == 1 && jumpBeforeFlow(l, "jump quorlan");
  });
}

void Manager::removeNft() {
  // The jumps are deleted before the chain is dropped, since nft will not delete a chain that is
  // still jumped to.
  deleteNftJumps("forward", "quorlan");
  dropNftChain("quorlan");
}

// ---- Redirect plane ----

void Manager::deletePref(int pref) {
  // Deletes up to 8 rules at this preference, one per call, and stops at the first failure, which
  // means none are left.
  for (int i = 0; i < 8; ++i) {
    if (!exec_.run({"ip", "rule", "del", "pref", std::to_string(pref)})) break;
  }
}

Result<void> Manager::ensureTProxyNet() {
  const std::string table = std::to_string(kTProxyTable);
  auto rules = exec_.output({"ip", "rule", "show"});
  std::string_view line = rulePrefLine(rules.text, kRulePref);
  // The rule at kRulePref counts as intact only when it is unique, uses fwmark and names the
  // tproxy table. The TUN plane's steering rule in ensureSteer uses the same preference with the
  // TUN table, so each plane replaces the other's rule. In gateway mode the fake-IP rule is
  // removed too.
  bool intact = rules.ok() && countRulePref(rules.text, kRulePref) == 1 &&
                line.find("fwmark") != std::string_view::npos && line.find(table) != std::string_view::npos;
  if (!intact) {
    deletePref(kRulePref);
    if (flags_.Gateway) deletePref(kFakeIPPref);
    auto add = [&](const char* mark) {
      return exec_.output({"ip", "rule", "add", "fwmark", mark, "lookup", table, "pref", std::to_string(kRulePref)});
    };
    const char* mark = plainMarkRule_ ? kMark : kMaskedMark;
    auto added = add(mark);
    // When ip rejects the masked mark with a usage-like message, the exact mark is used instead.
    // plainMarkRule_ remembers this, so later calls use the exact mark straight away.
    if (!added.ok() && !plainMarkRule_ && looksLikeUsageError(added.text)) {
      plainMarkRule_ = true;
      mark = kMark;
      added = add(mark);
    }
    if (!added.ok()) return Fail(*added.err);
    logx::Infof("firewall: tproxy policy route active (mark {} -> table {})", mark, table);
  }
  // "replace" is idempotent, so the local default route is set on every call whether or not the
  // rule was rebuilt.
  return exec_.run({"ip", "route", "replace", "local", "default", "dev", "lo", "table", table});
}

void Manager::removeRedirectRoute() {
  (void)exec_.run({"ip", "route", "del", "local", "default", "dev", "lo", "table", std::to_string(kTProxyTable)});
}

Result<void> Manager::ensureRedirectNft() {
  if (auto r = ensureTProxyNet(); !r) return r;
  // Failures of the chain and jump steps are wrapped with kRedirectFailure. A failure of
  // ensureTProxyNet is returned unwrapped.
  auto wrapped = [](Result<void> r) -> Result<void> {
    if (r) return r;
    return FailWrap(r.error(), kRedirectFailure);
  };
  const std::string redirTarget = ":" + redirPort_;
  const std::string tproxyTarget = ":" + tproxyPort_;
  // Builds a predicate that holds when exactly one line of a listing contains the tokens.
  auto once = [](const std::string& tokens) {
    return [tokens](const std::string& l) { return countLines(l, tokens) == 1; };
  };

  auto inIntact = [&](const std::string& l) {
    return countLines(l, "tcp dport " + redirPort_) == 1 && contains(l, "meta mark") && wanNftOK(l);
  };
  if (auto r = ensureNftChain("quorlan_in", inRules(), inIntact); !r) return wrapped(r);
  if (auto r = ensureNftJump("input", "quorlan_in", true, once("jump quorlan_in")); !r) return wrapped(r);

  auto redirIntact = [&](const std::string& l) { return contains(l, redirTarget) && wanNftOK(l); };
  if (auto r = ensureNftChain("quorlan_redir", redirRules(), redirIntact); !r) return wrapped(r);
  if (auto r = ensureNftJump("dstnat", "quorlan_redir", false, once("jump quorlan_redir")); !r) return wrapped(r);

  auto tproxyIntact = [&](const std::string& l) { return contains(l, tproxyTarget) && wanNftOK(l); };
  if (auto r = ensureNftChain("quorlan_tproxy", tproxyRules(), tproxyIntact); !r) return wrapped(r);
  // The tproxy jump must be the first rule of mangle_prerouting, not merely present in it.
  if (auto r = ensureNftJump("mangle_prerouting", "quorlan_tproxy", true,
                             [](const std::string& l) { return firstNftRuleIs(l, "jump quorlan_tproxy"); });
      !r) {
    return wrapped(r);
  }

  auto outIntact = [&](const std::string& l) { return contains(l, redirTarget); };
  // quorlan_out is a base chain with its own nat output hook at priority -105, so it needs no
  // jump. The base clause is used only when the chain is created.
  return wrapped(ensureNftChain("quorlan_out", outRules(), outIntact,
                                {"{", "type", "nat", "hook", "output", "priority", "-105", ";", "policy", "accept", ";", "}"}));
}

void Manager::removeRedirectNft() {
  // Only three chains have jumps to delete; quorlan_out is hooked directly.
  deleteNftJumps("dstnat", "quorlan_redir");
  deleteNftJumps("mangle_prerouting", "quorlan_tproxy");
  deleteNftJumps("input", "quorlan_in");
  for (const char* chain : {"quorlan_redir", "quorlan_tproxy", "quorlan_in", "quorlan_out"}) dropNftChain(chain);
}

}  // namespace quorlan::fw
