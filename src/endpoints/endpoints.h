// Outside endpoints that tests and the demo replace at run time.
//
// The environment variable QUORLAN_ENDPOINTS names a JSON file whose keys
// replace built-in values; a missing key keeps the built-in value. The record
// is process-wide: Load() runs once at start-up, the accessors are safe from
// any thread afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorlan::endpoints {

inline constexpr const char* kEnvVar = "QUORLAN_ENDPOINTS";

// One DNS-over-HTTPS resolver: the address dialled, the TLS server name (also
// the host of the request URL) and the request path. The product always dials
// port 443; only a replacement file may name another port.
struct DoHProvider {
  std::string ip;
  int port = 443;
  std::string sni;
  std::string path;
};

// One address-echo service: the label reported as the answer's source and
// the URL asked. What the answer looks like belongs to the service's place
// in its list, so a replacement keeps the length of the built-in list.
struct EchoService {
  std::string label;
  std::string url;
};

struct Endpoints {
  // Replacements of the panel bases, subscription bases and subscribe path;
  // nullopt keeps the built-in value of the domains package.
  std::optional<std::vector<std::string>> apiBases;
  std::optional<std::vector<std::string>> subscribeBases;
  std::optional<std::string> subscribePath;
  std::vector<DoHProvider> dohProviders;
  std::string checkURL;        // plain-HTTP connectivity check, path /generate_204
  std::string healthCheckURL;  // HTTPS connectivity check, path /generate_204
  std::string caFile;          // PEM file of extra trusted roots; "" for none
  // The router release directory (used when `uci` names none) and the
  // server edition's release directory (its install script and files).
  std::string releaseBase;
  std::string serverReleaseBase;
  // The public key (PEM) that release manifests and sums are signed with:
  // the build's key, or the text of the file a replacement names as
  // "release_key".
  std::string releaseKeyPEM;
  // The exit-address check and the diagnostic report: address-echo services
  // asked directly ("china": JSON with data.ip, a plain address, a cityjson
  // script), through the core ("world": /geoip, /json, / JSON objects), and
  // for the report's exit address (/geoip, /json/?fields=query,countryCode).
  std::vector<EchoService> chinaEcho;
  std::vector<EchoService> worldEcho;
  std::vector<EchoService> exitEcho;
  // The report's connectivity check (its host is also resolved) and the
  // "host:port" targets of its direct IPv4 and IPv6 connection probes.
  std::string diagCheckURL;
  std::vector<std::string> wanIPv4Targets;
  std::vector<std::string> wanIPv6Targets;
};

// The values in force when no replacement file is given.
Endpoints BuiltIn();

// Parses a replacement file's text over the built-in values.
Result<Endpoints> Parse(std::string_view text);

// Reads the file named by QUORLAN_ENDPOINTS (nothing to do when unset) and
// makes it the process-wide record. Errors name the file.
Result<void> Load();
Result<void> LoadFile(const std::string& path);

// Replaces the process-wide record (tests) and returns to the built-ins.
void Set(Endpoints e);
void Reset();

// The process-wide record.
Endpoints Current();
std::vector<DoHProvider> DoHProviders();
std::string CheckURL();
std::string HealthCheckURL();
std::string CAFile();
std::string ReleaseBase();
std::string ServerReleaseBase();
std::string ReleaseKeyPEM();
std::vector<EchoService> ChinaEchoServices();
std::vector<EchoService> WorldEchoServices();
std::vector<EchoService> ExitEchoServices();
std::string DiagCheckURL();
std::vector<std::string> WANProbeTargets(bool ipv6);

}  // namespace quorlan::endpoints
