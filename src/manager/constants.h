// Fixed tables and patterns the manager's operations share.
#pragma once

#include <array>
#include <string_view>

namespace quorlan::manager {

// Each array's size is fixed by its template argument, so adding an entry means raising the count
// as well; a count above the number of initializers would fill the remaining slots with empty
// string_views.
inline constexpr std::string_view kServicePlan = "quorlan";

inline constexpr std::array<std::string_view, 7> kReservedPolicyNames = {
    "DIRECT", "REJECT", "REJECT-DROP", "PASS", "GLOBAL", "COMPATIBLE", "DEFAULT"};
inline constexpr std::array<std::string_view, 4> kCustomGroupTypes = {"select", "url-test", "fallback",
                                                                      "load-balance"};
inline constexpr std::array<std::string_view, 2> kCustomProviderKinds = {"proxy", "rule"};
inline constexpr std::array<std::string_view, 3> kRuleProviderBehaviours = {"domain", "ipcidr", "classical"};
inline constexpr std::array<std::string_view, 3> kRuleProviderFormats = {"yaml", "text", "mrs"};
inline constexpr std::array<std::string_view, 20> kRuleTypes = {
    "DOMAIN",       "DOMAIN-SUFFIX",      "DOMAIN-KEYWORD",     "DOMAIN-REGEX", "IP-CIDR",
    "IP-CIDR6",     "IP-ASN",             "GEOIP",              "GEOSITE",      "PROCESS-NAME",
    "PROCESS-PATH", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX", "NETWORK",      "DST-PORT",
    "SRC-PORT",     "IN-PORT",            "SRC-IP-CIDR",        "RULE-SET",     "MATCH"};
// Every entry here and in kCIDRRuleTypes also appears in kRuleTypes, so a rule type found in
// either subset is always a known rule type.
inline constexpr std::array<std::string_view, 3> kRegexRuleTypes = {"DOMAIN-REGEX", "PROCESS-NAME-REGEX",
                                                                    "PROCESS-PATH-REGEX"};
inline constexpr std::array<std::string_view, 3> kCIDRRuleTypes = {"IP-CIDR", "IP-CIDR6", "SRC-IP-CIDR"};

inline constexpr std::string_view kDefaultDashboardArchive = "/usr/share/quorlan/dashboard.tgz";
inline constexpr int kOverrideLimitMB = 4;
// Carries one {} placeholder, so it is formatted with exactly one argument.
inline constexpr const char* kOverrideTooLarge = "覆写内容超过 {} MB";

// Patterns (RE2 syntax).
inline constexpr const char* kPortRangePattern = R"(^\d{1,5}(-\d{1,5})?$)";
// Case-insensitive: accepts "geosite:cn", "rule-set:ads", "+.example.com", "*.lan" or a bare host,
// while each dot-separated label needs at least one letter, digit or '*', so "a..b" fails.
inline constexpr const char* kFakeIPFilterPattern =
    R"(^(?i)((geosite|rule-set):[A-Za-z0-9_.-]+|(\+\.|\*\.)?[A-Za-z0-9*_-]*[A-Za-z0-9*][A-Za-z0-9*_-]*(\.[A-Za-z0-9*_-]*[A-Za-z0-9*][A-Za-z0-9*_-]*)*)$)";
// Unlike the patterns above it has no ^ or $ anchors; the third number is optional, so both "v1.2"
// and "v1.18.3" fit.
inline constexpr const char* kCoreVersionPattern = R"(v\d+\.\d+(\.\d+)?)";

}  // namespace quorlan::manager
