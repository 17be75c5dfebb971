// Facts about the host the commands word their advice by: tools on the
// search path, the SSH session the command runs in, the LAN addresses.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlan::agent::server {

// An executable of this name is in a directory of PATH.
bool onSearchPath(std::string_view name);

// SSH_CONNECTION ("client port server port") from the environment, else from
// the nearest ancestor process that has it (at most 16 levels up from
// `start`); "" when none. `procRoot` stands for /proc in tests.
std::string sshConnection(const std::function<std::string(const char*)>& getenv, pid_t start,
                          const std::string& procRoot = "/proc");
// The first and third of exactly four fields, else "".
std::string sshClientIP(std::string_view connection);
std::string sshServerIP(std::string_view connection);
// The server address of the SSH session this command runs in, or "".
std::string sessionServerIP();

// "a.b.c.d/32" or "<ipv6>/128" for an address that is not a loopback one.
std::optional<std::string> normalizeHostCIDR(std::string_view text);
// The private addresses (10/8, 172.16/12, 192.168/16, fc00::/7) of this
// host's interfaces, in interface order.
std::vector<std::string> lanAddrs();

}  // namespace quorlan::agent::server
