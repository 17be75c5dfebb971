// The diagnostic report and the exit-address check: read-only views of the
// agent, the core, the firewall, name resolution, connectivity and routing,
// for users and support staff. Neither takes the operation lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "apiclient/http.h"
#include "base/json.h"
#include "core/controller.h"
#include "endpoints/endpoints.h"

namespace quorlan::manager {

// The active profile as the report shows it; size and updated_at are left
// out when 0.
struct DiagProfile {
  std::string id;
  std::string name;
  std::string kind;
  int64_t size = 0;
  int64_t updated_at = 0;
};

// One report. Texts and flags marked "omitted" in ToJson are left out when
// empty or false.
struct Diagnostics {
  std::string time;
  std::string agent_version;
  std::string pkg_version;
  std::string arch;
  std::string platform;
  std::string model;
  std::string firmware;
  std::string email;
  std::string mode;
  std::string proxy_mode;
  bool port_only = false;
  bool wan_guard = false;
  std::string wan_scope;
  bool connected = false;
  bool core_running = false;
  std::string core_version;
  std::string core_error;
  bool has_subscription = false;
  bool tun_present = false;
  // The firewall keys (fw_*, wan_guard, wan_scope) are reported only where
  // the agent runs a firewall: not on the server edition.
  bool firewall = true;
  std::string fw_backend;
  std::string fw_error;
  uint64_t fw_forward_packets = 0;
  uint64_t fw_dns_packets = 0;
  uint64_t fw_mark_packets = 0;
  uint64_t fw_steered_packets = 0;
  bool fw_before_flow_offload = false;
  // fnOS only.
  std::string gw_lan_dev;
  std::string gw_lan_ip;
  std::string gw_ip_forward;
  std::string gw_forward_policy;
  bool gw_applied = false;
  std::string gw_error;
  bool gw_docker = false;
  bool gw_dns_owned = false;
  std::string dns_resolved;
  bool dns_hijacked = false;
  bool core_dns_ok = false;
  std::string core_dns_error;
  bool probe_204_ok = false;
  std::string probe_204_error;
  bool wan_ipv4_ok = false;
  std::string wan_ipv4_error;
  bool wan_ipv6_ok = false;
  std::string wan_ipv6_error;
  std::string exit_ip;
  std::string exit_country;
  std::string exit_error;
  std::string active_nodes;
  std::string default_route;
  std::string ip_rules;
  std::string tun_routes;
  std::string mangle_rules;
  std::string vendor_tables;
  std::optional<DiagProfile> profile;
};

// One side of the exit-address check; every key is left out when empty.
struct IPEntry {
  std::string ip;
  std::string location;
  std::string source;
  std::string error;
};

struct IPCheckResult {
  IPEntry china;  // asked directly: the domestic route
  IPEntry world;  // asked through the core when it runs
};

Json ToJson(const DiagProfile& p);
Json ToJson(const Diagnostics& d);
Json ToJson(const IPEntry& e);
Json ToJson(const IPCheckResult& r);

namespace diag {

// ---- texts (text.cpp)
// Trimmed `text` cut to `maxLines` lines, with a last line "…" when longer.
std::string cutLines(std::string_view text, size_t maxLines);
// The parts trimmed, empty ones dropped, joined with one blank.
std::string joinLoc(const std::vector<std::string>& parts);
// A public unicast address: not loopback, unspecified, private (10/8,
// 172.16/12, 192.168/16, fc00::/7), link-local unicast or multicast.
bool isPublicIP(std::string_view text);
// The value of `"key": "value"` in a script text, or nullopt.
std::optional<std::string> scriptValue(std::string_view text, std::string_view key);
// The value of KEY= in a shell-style release file, trimmed of blanks and
// quotes ("" when absent).
std::string releaseValue(std::string_view text, std::string_view key);
// The selected node of each group: "GLOBAL -> x" first, then the other
// groups sorted, automatic ones marked "  [<type> 自动]".
std::string activeNodesText(const std::map<std::string, core::Proxy>& proxies);
// "2024-05-01 08:30:00" in local time.
std::string localTimeText(std::time_t t);

// ---- HTTP (http.cpp)
inline constexpr auto kRequestLimit = std::chrono::seconds(8);
inline constexpr size_t kAnswerLimit = 64 * 1024;
// A client for the report's and the check's requests: 8 s per request, the
// run-time extra roots, through the HTTP proxy "host:port" when given.
std::unique_ptr<apiclient::Transport> newClient(const std::string& proxy, bool keepAlive);
// GET `url` with "User-Agent: curl/8", keeping at most 64 KiB of the body.
apiclient::Response get(const ContextPtr& ctx, const apiclient::Transport& client, const std::string& url);
// The error of a request that failed below HTTP, redacted.
std::string requestError(const apiclient::Response& r);

// ---- address-echo services (echo.cpp)
// The address and location in one service's answer body.
struct EchoAnswer {
  std::string ip;
  std::string location;
};
enum class EchoFormat {
  DataJSON,   // {"data":{"ip":…,"location":[…]}}
  PlainText,  // the body is the address
  CityJSON,   // a script text with "cip" and "cname"
  GeoIP,      // {"ip","country","city","isp"}
  IPInfo,     // {"ip","country","region","city","org"}
  CountryIs,  // {"ip","country"}
};
Result<EchoAnswer> parseEcho(EchoFormat format, std::string_view body);

struct ProbeService {
  endpoints::EchoService service;
  EchoFormat format;
};
// The china and world sets of the exit-address check, from the endpoints in force.
std::vector<ProbeService> chinaServices();
std::vector<ProbeService> worldServices();

// Asks each service in turn (stopping when `ctx` ends) and returns the first
// public address, or the last failure ("all probes failed" when none).
// `proxy` is "127.0.0.1:<port>" of the core's local proxy, or empty.
IPEntry runIPProbes(const ContextPtr& ctx, const std::vector<ProbeService>& services, const std::string& proxy);

// How a failed probe set is run again while the core warms up.
struct WarmupRetry {
  std::function<bool()> warming;             // the core's current process is young
  Clock::duration wait = std::chrono::seconds(3);
  Clock::duration floor = std::chrono::seconds(8);  // least time one more run may need
  Clock::duration margin = std::chrono::seconds(5);
  int maxRuns = 8;
};
IPEntry probeWithWarmupRetry(const ContextPtr& ctx, const std::function<IPEntry()>& run, const WarmupRetry& retry);

// The report's exit address: the first service whose answer names one.
struct ExitAddress {
  std::string ip;
  std::string country;
  std::string error;
};
ExitAddress lookupExitAddress(const ContextPtr& ctx, const std::string& proxy);

// ---- network probes (netprobe.cpp)
// The first of `targets` ("host:port") that accepts a TCP connection within
// 3 s each makes the family OK; else the last attempt's error.
struct WanProbe {
  bool ok = false;
  std::string error;
};
WanProbe probeTCP(const ContextPtr& ctx, const std::vector<std::string>& targets);
// The system resolver's addresses of `host` within `limit`.
Result<std::vector<std::string>> resolveSystem(const ContextPtr& ctx, const std::string& host, Clock::duration limit);
// A and AAAA answers for `host` from the DNS server at `server` (UDP; core_dns.cpp).
Result<std::vector<std::string>> resolveVia(const ContextPtr& ctx, const std::string& host, const std::string& server,
                                            int port, Clock::duration limit);
// A fake-IP answer: the address lies in 198.18.0.0/15.
bool isFakeIP(std::string_view addr);
// GET `url` and read the body away: ok below status 400, else the request error.
WanProbe probeConnectivity(const ContextPtr& ctx, const std::string& url, const std::string& proxy);

}  // namespace diag
}  // namespace quorlan::manager
