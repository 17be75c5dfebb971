// Rules that keep the router's own control ports out of the proxy's reach.
//
// The core's mixed port listens on every address, so a LAN client may ask it
// for 127.0.0.1:<port>; relayed DIRECT, that connection reaches the agent's
// API or the core's controller from the loopback, where the API's router
// door judges callers by their loopback address. Plans commonly send
// 127.0.0.0/8 DIRECT, so the refusal must come before the plan's rules.
#include <fmt/format.h>

#include "mihomo/internal.h"

namespace quorlan::mihomo {

std::vector<std::string> loopbackGuardRules(int apiPort, int controllerPort) {
  // The usual ways of naming this host's loopback in a proxy request;
  // addresses are matched as given (no-resolve), so no other request is
  // resolved here. The core takes a mapped IPv6 address as IPv6, so the
  // mapped loopback range is named on its own. Names in other cases and
  // names that resolve to the loopback are left to the firewall, which
  // refuses the core's marked traffic to these ports.
  static constexpr const char* kLoopback[] = {
      "IP-CIDR,127.0.0.0/8,no-resolve",
      "IP-CIDR,0.0.0.0/8,no-resolve",
      "IP-CIDR6,::1/128,no-resolve",
      "IP-CIDR6,::/128,no-resolve",
      "IP-CIDR6,::ffff:127.0.0.0/104,no-resolve",
      "DOMAIN,localhost",
  };
  std::vector<std::string> rules;
  for (int port : {apiPort, controllerPort}) {
    if (port < 1 || port > 65535) continue;
    for (const char* dst : kLoopback) rules.push_back(fmt::format("AND,((DST-PORT,{}),({})),REJECT", port, dst));
  }
  return rules;
}

}  // namespace quorlan::mihomo
