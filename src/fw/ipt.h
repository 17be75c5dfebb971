// Shared iptables chain upkeep, used by every iptables rule set.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "fw/exec.h"

namespace quorlan::fw {

// Brings `chain` of `table` to exactly `rules` (each one rule's arguments as
// one blank-separated text, without "-A <chain>"). The chain counts as in
// sync when it holds as many rules as wanted and `-C` finds every one of them
// (order is not compared); otherwise it is flushed and rewritten in order.
// The first failing append is returned.
Result<void> syncIptChain(const Exec& exec, const std::string& tool, const std::string& table,
                          const std::string& chain, const std::vector<std::string>& rules);

}  // namespace quorlan::fw
