// The server command line's usage text.
#pragma once

#include <string>

namespace quorlan::agent::server {

// In the language of this process.
std::string serverUsage();

}  // namespace quorlan::agent::server
