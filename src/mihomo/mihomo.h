// Generation of the proxy core's configuration from a plan and the agent's
// settings, and the small configuration helpers other packages use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorlan::mihomo {

// Wrapped by every YAML parse failure of a plan ("parse subscription yaml").
extern const Sentinel ErrSubscriptionYAML;

// The user's own lists for the service's plan, as stored (JSON keys in
// custom_*.json) and as handed to Generate.
struct CustomRule {
  std::string Type;
  std::string Value;
  std::string Target;
  std::string Comment;
};

struct CustomGroup {
  std::string Name;
  std::string Type;  // select, url-test, fallback, load-balance
  std::vector<std::string> Proxies;
  std::string Filter;  // backtracking regular expression over plan node names
  std::vector<std::string> Use;  // names of custom proxy providers
  std::string URL;
  int Interval = 0;
  int Tolerance = 0;
};

struct CustomProvider {
  std::string Kind;  // proxy or rule
  std::string Name;
  std::string URL;
  int Interval = 0;
  std::string Behavior;  // rule providers only
  std::string Format;    // rule providers only
};

// Inbound of the server edition.
struct ServerPlane {
  int MixedPort = 0;  // outside 1-65535: 7890
  bool AllowLAN = false;
  std::string AuthUser;  // empty: "quorlan"
  std::string AuthPass;  // empty: no authentication
  bool TUN = false;
  std::vector<std::string> TUNExclude;
};

// Outcome of applying an override document at one rendering.
struct OverrideIssue {
  std::string Level;  // "error" or "warning"
  std::string Msg;
  int Line = 0;
};
struct OverrideStats {
  int Groups = 0;
  int Providers = 0;
  int Rules = 0;
};
struct OverrideReport {
  bool Applied = false;
  std::string Reason;
  std::vector<OverrideIssue> Warnings;
  OverrideStats Stats;
};

// Why the rendering left out one of the user's rules.
enum class RuleDrop {
  Target,       // the target is no policy, group or node of the plan
  RuleSet,      // a RULE-SET rule naming a rule provider the plan lacks
  SecondMatch,  // only the first MATCH fallback applies
};

struct DroppedRule {
  size_t index = 0;  // position in Options::CustomRules
  RuleDrop why = RuleDrop::Target;
};

// One rendering of the core configuration.
struct Options {
  std::string Mode;  // "tun", "redirect" ("tproxy", "redir" understood)
  bool PortOnly = false;
  std::string ProxyMode;  // empty: "rule"
  std::string LogLevel;   // empty: "warning"
  bool IPv6 = false;
  bool DNSHijack = false;
  bool BTDirect = false;
  int ControllerPort = 0;
  std::string ControllerSecret;
  int APIPort = 9091;  // the agent's API port (settings api_port), kept out of the proxy's reach
  std::string Sniffer;  // "off", "match", anything else: full sniffing
  std::string DNSMode;  // "redir-host" or fake-IP
  std::vector<std::string> FakeIPFilter;
  std::vector<std::string> CustomRules;  // formatted core rule lines
  std::string RuleSource;                // "custom" replaces the plan's rules
  std::vector<CustomProvider> CustomProviders;
  std::vector<CustomGroup> CustomGroups;
  std::vector<std::string> IncludeInterfaces;
  int TunRuleIndex = 0;
  bool Foreign = false;
  std::string ECS;
  std::optional<ServerPlane> ServerInbound;
  std::optional<std::string> Override;
  OverrideReport Report;  // filled by the override step
  std::vector<DroppedRule> DroppedRules;  // filled by the rules step
};

// Largest plan the reader accepts.
inline constexpr size_t kMaxPlanBytes = 8u << 20;

// Renders the configuration document. `options.Report` is filled when an
// override is given, `options.DroppedRules` with the custom rules the plan
// has no place for (each also logged).
Result<std::string> Generate(std::string_view plan, Options& options);

// Plausibility test of a plan: it reads as Generate reads it and has a
// top-level "proxies" (merge keys count, duplicate keys are refused).
Result<void> CheckSubscription(std::string_view plan);

// The error of a profile link that answers with a list of node links (Base64
// or plain) instead of a configuration.
extern const Sentinel ErrNodeList;

// The checks an imported profile passes before it is stored: not empty, not a
// web page, not a node list, has nodes ("proxies" or "proxy-providers"), no
// provider of type file. Only the proxy and provider sections are examined.
// The messages are meant for users as they stand; a text that is not YAML
// fails with an error wrapping ErrSubscriptionYAML, which callers reword.
Result<void> CheckProfile(std::string_view content);

// Host names in a configuration that the log must hide.
std::vector<std::string> SecretHosts(std::string_view config);

// Normalised address or subnet ("1.2.3.4" -> "1.2.3.4/32", "10.1.2.3/8" ->
// "10.0.0.0/8"), or nullopt when the text is neither.
std::optional<std::string> NormalizeCIDR(std::string_view text);

// The "include-interface" list of the "tun" section of a configuration;
// empty when the text does not parse.
std::vector<std::string> TunIncludeInterface(std::string_view config);

// Outside addresses. Their defaults are build settings; the check addresses
// can be replaced at run time (empty arguments keep the current value).
std::string CheckURL();        // plain HTTP, for automatic groups
std::string HealthCheckURL();  // HTTPS, for provider health checks and custom groups
void SetCheckURLs(std::string check, std::string healthCheck);
std::string GeodataBase();     // prefix of geoip.dat, geosite.dat, ...
std::vector<std::string> SnifferSkipDomains();

}  // namespace quorlan::mihomo
