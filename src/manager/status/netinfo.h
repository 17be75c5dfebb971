// Facts about the host's network that the manager reads from /proc.
#pragma once

#include <optional>
#include <string>

namespace quorlan::manager {

// The device of the IPv4 default route in a /proc/net/route text.
std::optional<std::string> DefaultRouteDevice(const std::string& procNetRoute);
// The same, read from this host.
std::optional<std::string> DefaultRouteDevice();

}  // namespace quorlan::manager
