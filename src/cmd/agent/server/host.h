// Facts about the host the commands word their advice by.
#pragma once

#include <string_view>

namespace quorlan::agent::server {

// An executable of this name is in a directory of PATH.
bool onSearchPath(std::string_view name);

}  // namespace quorlan::agent::server
