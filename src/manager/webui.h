// The server edition's LAN web UI as the manager sees it: which sources may
// reach it and the addresses it can be opened at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorlan::manager {

// Whether a caller at `ip` may use the web UI: loopback, the private IPv4
// ranges, carrier-grade NAT, IPv4 link-local, IPv6 unique-local and
// link-local. An IPv4-mapped IPv6 address counts as IPv4; a zone is
// ignored. Text that is no address is refused.
bool WebUIAllowedSource(std::string_view ip);

// One address of a network interface, as the URL list reads it.
struct IfaceAddr {
  std::string iface;
  std::string ip;  // textual, no zone
  bool up = false;
  bool loopback = false;
};

// The URLs to open the web UI at on `port`: IPv4 first, then IPv6, each in
// the order given, from interfaces that are up, not loopback and not
// container, VM or TUN devices, skipping link-local and disallowed addresses.
std::vector<std::string> webUIURLsFrom(const std::vector<IfaceAddr>& addrs, int port);
// The same over this host's interfaces.
std::vector<std::string> WebUIURLs(int port);

}  // namespace quorlan::manager
