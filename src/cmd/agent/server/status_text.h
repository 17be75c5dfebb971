// The status screen shared by `quorlan status` and the panel.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cmd/agent/server/nodes.h"

namespace quorlan::agent::server {

// The proxy mode in force: "direct", "global", or "rule" for anything else.
std::string modeWord(std::string_view mode);
// Its text in the language of this process.
std::string modeText(std::string_view mode);

// `status` is the /api/status record; `proxies` the node list when known.
std::string formatStatus(const std::optional<Proxies>& proxies, std::time_t now, const Json& status);

}  // namespace quorlan::agent::server
