// The status screen shared by `quorlan status` and the panel.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "base/json.h"
#include "cmd/agent/server/nodes.h"

namespace quorlan::agent::server {

// `status` is the /api/status record; `proxies` the node list when known.
std::string formatStatus(const std::optional<Proxies>& proxies, std::time_t now, const Json& status);

}  // namespace quorlan::agent::server
