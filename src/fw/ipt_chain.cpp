// The iptables chain upkeep every iptables rule set shares: synchronising a
// chain's rules, keeping its one hook, and dropping it.
#include "fw/ipt.h"
#include "fw/listing.h"

namespace quorlan::fw {

// The rule text is split by Fields and appended after the fixed head, so iptArgs("iptables",
// "nat", "-A", "X", "-j RETURN") gives {"iptables", "-t", "nat", "-A", "X", "-j", "RETURN"}.
std::vector<std::string> iptArgs(const std::string& tool, const std::string& table, const std::string& verb,
                                 const std::string& chain, std::string_view rule) {
  std::vector<std::string> argv = {tool, "-t", table, verb, chain};
  for (auto& f : Fields(rule)) argv.push_back(std::move(f));
  return argv;
}

Result<void> syncIptChain(const Exec& exec, const std::string& tool, const std::string& table,
                          const std::string& chain, const std::vector<std::string>& rules) {
  auto listing = exec.output({tool, "-t", table, "-S", chain});
  // A failed listing counts as zero rules. Because hasTokens matches whole tokens, "-A QUORLAN"
  // does not count the lines of "-A QUORLAN_DNS".
  int have = countLines(listing.ok() ? listing.text : std::string(), "-A " + chain);
  bool inSync = listing.ok() && have == static_cast<int>(rules.size());
  // Each -C check runs only while every earlier check has passed, so the first missing rule ends
  // the loop.
  for (size_t i = 0; inSync && i < rules.size(); ++i) {
    inSync = exec.run(iptArgs(tool, table, "-C", chain, rules[i])).has_value();
  }
  if (inSync) return {};
  (void)exec.run({tool, "-t", table, "-F", chain});
  for (const auto& rule : rules) {
    if (auto r = exec.run(iptArgs(tool, table, "-A", chain, rule)); !r) return r;
  }
  return {};
}

Result<void> ensureIptJump(const Exec& exec, const std::string& tool, const std::string& table,
                           const std::string& parent, const std::string& chain, bool first,
                           const std::function<bool(std::string_view)>& placed) {
  const std::string hook = "-j " + chain;
  auto listing = exec.output({tool, "-t", table, "-S", parent});
  // Exactly one hook line, plus the placed check when one is given, leaves the parent untouched.
  if (listing.ok() && countLines(listing.text, hook) == 1 && (!placed || placed(listing.text))) return {};
  // Each -D removes one copy of the hook. The loop ends at the first failed delete, which means no
  // copy is left, or after 8 deletes.
  for (int i = 0; i < 8; ++i) {
    if (!exec.run({tool, "-t", table, "-D", parent, "-j", chain})) break;
  }
  if (first) return exec.run({tool, "-t", table, "-I", parent, "1", "-j", chain});
  return exec.run({tool, "-t", table, "-A", parent, "-j", chain});
}

void dropIptChain(const Exec& exec, const std::string& tool, const std::string& table, const std::string& parent,
                  const std::string& chain, int attempts) {
  // This uses the same delete loop as ensureIptJump, but the bound comes from the caller.
  for (int i = 0; i < attempts; ++i) {
    if (!exec.run({tool, "-t", table, "-D", parent, "-j", chain})) break;
  }
  (void)exec.run({tool, "-t", table, "-F", chain});
  (void)exec.run({tool, "-t", table, "-X", chain});
}

}  // namespace quorlan::fw
