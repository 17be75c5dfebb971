// The edition this process runs as, decided once from QUORLAN_PLATFORM.
#pragma once

#include <string>
#include <string_view>

namespace quorlan::platform {

enum class Edition { OpenWrt, FnOS, Server };

inline constexpr const char* kVersion = "1.1.49";

// Read on first use and fixed for the life of the process.
Edition Current();
// "openwrt", "fnos" or "server".
const char* Name();
const char* Name(Edition edition);
bool Server();
bool NAS();
bool Router();

// The edition a value of QUORLAN_PLATFORM selects.
Edition Parse(std::string_view value);

// The environment variable's value, or "" when unset: an empty value counts
// as unset everywhere in the agent.
std::string Env(const char* name);
// The variable's value, or `fallback` when unset or empty.
std::string EnvOr(const char* name, std::string_view fallback);

}  // namespace quorlan::platform
