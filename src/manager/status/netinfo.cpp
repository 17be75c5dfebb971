/*
 * Finds the network interface of the IPv4 default route in /proc/net/route text, either passed in
 * or read from this host. Nothing is returned when the file cannot be read or holds no such route.
 */
#include "manager/status/netinfo.h"

#include <sstream>

#include "store/store.h"

namespace quorlan::manager {

std::optional<std::string> DefaultRouteDevice(const std::string& procNetRoute) {
  std::istringstream in(procNetRoute);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    // Both fields are hex; the default route has zero destination and zero mask. The first such
    // line wins, and lines with fewer than eight fields were skipped.
    if (destination == "00000000" && mask == "00000000") return iface;
  }
  return std::nullopt;
}

std::optional<std::string> DefaultRouteDevice() {
  auto text = store::ReadFile("/proc/net/route");
  if (!text) return std::nullopt;
  return DefaultRouteDevice(*text);
}

}  // namespace quorlan::manager
