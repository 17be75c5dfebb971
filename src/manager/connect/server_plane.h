// The server edition's local proxy port: its password rule, effective port,
// the inbound handed to configuration rendering and the TUN exclusions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mihomo/mihomo.h"
#include "store/settings.h"

namespace quorlan::manager {

// A build setting of exactly 21 characters.
inline constexpr std::string_view kInternalPassPrefix = "quorlan-internal-pass";
static_assert(kInternalPassPrefix.size() == 21);

// Empty, or 8-64 printable ASCII characters without the space.
Result<void> ValidProxyPassword(std::string_view password);
// mixed_port when 1-65535, else 7890.
int EffectiveMixedPort(const store::Settings& s);
// SHA-256 of the prefix and the controller secret; the first 12 bytes in hex.
std::string internalProxyPass(std::string_view controllerSecret);
// Entries of a tun_exclude text, split at commas, spaces and newlines.
std::vector<std::string> tunExcludeList(std::string_view text);
mihomo::ServerPlane serverPlane(const store::Settings& s);

}  // namespace quorlan::manager
