// One setting changed on the settings record the daemon returns, checked
// before anything is sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorlan::agent::server {

// on = 1 on yes true enable 开 开启; off = 0 no off false disable 关 关闭.
Result<bool> parseOnOff(std::string_view text);

// Changes `settings` (the /api/settings record) for a canonical key.
Result<void> applySet(Json& settings, const std::string& key, const std::string& value);

// The list gains `item` unless it is already one of its comma- or
// space-separated parts.
std::string addCIDR(const std::string& list, const std::string& item);

// (key, shown value) rows of `quorlan set`; `webui` is the /api/webui
// record or null when it could not be read.
std::vector<std::pair<std::string, std::string>> settingsRows(const Json& settings, const Json& webui);

}  // namespace quorlan::agent::server
