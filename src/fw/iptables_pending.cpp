// The iptables backend's rule sets are not built yet. Until they are, every
// iptables ensure step fails with one clear error (so Ensure reports it and
// nothing pretends to capture traffic), and every removal does nothing.
// Inspect already reads the iptables counters (manager.cpp), and the chain
// synchronisation the rule sets will use is syncIptChain (ipt.h).
#include "fw/fw.h"

namespace quorlan::fw {

namespace {
std::unexpected<Error> pending() { return Fail("iptables backend: capture rules are not available in this build"); }
}  // namespace

Result<void> Manager::ensureIpt() { return pending(); }
void Manager::removeIpt() {}
Result<void> Manager::ensureRedirectIpt() { return pending(); }
void Manager::removeRedirectIpt() {}
Result<void> Manager::ensureDNSIpt() { return pending(); }
void Manager::removeDNSIpt() {}
Result<void> Manager::ensureSteerIpt() { return pending(); }
void Manager::removeSteerIpt() {}
Result<void> Manager::ensureSideRouterIpt(const std::string&) { return pending(); }
void Manager::removeSideRouterIpt() {}

}  // namespace quorlan::fw
