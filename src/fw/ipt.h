// Shared iptables chain upkeep, used by every iptables rule set.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fw/exec.h"

namespace quorlan::fw {

// The reserved destination networks, one iptables rule each, in this order.
inline constexpr std::string_view kReservedNets[] = {
    "0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
    "172.16.0.0/12",  "192.168.0.0/16", "224.0.0.0/4",   "240.0.0.0/4",
};
inline constexpr std::string_view kLANNets[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
inline constexpr std::string_view kLAN6Nets[] = {"fc00::/7", "fe80::/10"};

// Brings `chain` of `table` to exactly `rules` (each one rule's arguments as
// one blank-separated text, without "-A <chain>"). The chain counts as in
// sync when it holds as many rules as wanted and `-C` finds every one of them
// (order is not compared); otherwise it is flushed and rewritten in order.
// The first failing append is returned.
Result<void> syncIptChain(const Exec& exec, const std::string& tool, const std::string& table,
                          const std::string& chain, const std::vector<std::string>& rules);

// Keeps exactly one `-j <chain>` hook in `parent`: when the parent's `-S`
// listing holds it once (and `placed`, if given, accepts the listing),
// nothing happens; otherwise every such hook is deleted (at most 8 times)
// and one is inserted at position 1 (`first`) or appended. The insert's
// failure is returned.
Result<void> ensureIptJump(const Exec& exec, const std::string& tool, const std::string& table,
                           const std::string& parent, const std::string& chain, bool first,
                           const std::function<bool(std::string_view)>& placed = {});

// Deletes the hooks of `chain` from `parent` (at most `attempts` times),
// then flushes and deletes the chain. Failures are ignored: it may be gone.
void dropIptChain(const Exec& exec, const std::string& tool, const std::string& table, const std::string& parent,
                  const std::string& chain, int attempts = 8);

// `<tool> -t <table> <verb> <chain>` followed by the rule's arguments.
std::vector<std::string> iptArgs(const std::string& tool, const std::string& table, const std::string& verb,
                                 const std::string& chain, std::string_view rule = {});

}  // namespace quorlan::fw
