/*
 * Maps the words users may type for server settings and line choices to canonical names, and gives
 * each canonical setting a display label in Chinese or English. Lookups scan a table in order and
 * return the canonical name of the first exact match, so matching is sensitive to case and spaces.
 * Every setting's canonical name is also one of its own accepted words.
 */
#include "cmd/agent/server/aliases.h"

#include "cmd/agent/server/options.h"

namespace quorlan::agent::server {

namespace {

constexpr Alias kSettings[] = {
    {"port", "port"},
    {"port", "mixed-port"},
    {"allow-lan", "allow-lan"},
    {"allow-lan", "lan"},
    {"password", "password"},
    {"password", "proxy-password"},
    {"password", "pass"},
    {"tun", "tun"},
    {"tun-exclude", "tun-exclude"},
    {"auto-update", "auto-update"},
    {"auto-update", "sub-update"},
    {"boot-connect", "boot-connect"},
    {"boot-connect", "autostart"},
    {"boot-connect", "boot"},
    {"ipv6", "ipv6"},
    {"log-level", "log-level"},
    {"log-level", "loglevel"},
    {"line", "line"},
    {"line", "线路"},
    {"line", "carrier"},
    {"webui", "webui"},
    {"webui", "web-ui"},
    {"webui", "web"},
    {"webui-port", "webui-port"},
    {"webui-port", "web-port"},
    {"webui-password", "webui-password"},
    {"webui-password", "web-password"},
    {"webui-password", "webui-pass"},
};

// Three words map to the empty canonical name. LineValue then returns an engaged empty string,
// which is different from the nullopt returned for an unknown word. "特殊1" and "特殊 1" are listed
// separately because matching is exact.
constexpr Alias kLines[] = {
    {"", "auto"},           {"", "自动"},           {"", "default"},        {"telecom", "telecom"},
    {"telecom", "ct"},      {"telecom", "电信"},    {"telecom", "chinanet"}, {"unicom", "unicom"},
    {"unicom", "cu"},       {"unicom", "联通"},     {"mobile", "mobile"},   {"mobile", "cm"},
    {"mobile", "cmcc"},     {"mobile", "移动"},     {"cernet", "cernet"},   {"cernet", "edu"},
    {"cernet", "教育网"},   {"overseas", "overseas"}, {"overseas", "intl"}, {"overseas", "海外"},
    {"special1", "special1"}, {"special1", "s1"},   {"special1", "特殊1"},  {"special1", "特殊 1"},
    {"special2", "special2"}, {"special2", "s2"},   {"special2", "特殊2"},  {"special2", "特殊 2"},
    {"special3", "special3"}, {"special3", "s3"},   {"special3", "特殊3"},  {"special3", "特殊 3"},
};

// One display row for each canonical setting name.
struct Label {
  const char* name;
  const char* zh;
  const char* en;
};

constexpr Label kLabels[] = {
    {"port", "代理端口", "Proxy port"},
    {"allow-lan", "局域网共享", "LAN sharing"},
    {"password", "代理密码", "Proxy password"},
    {"tun", "TUN（接管本机流量）", "TUN (all host traffic)"},
    {"tun-exclude", "TUN 排除", "TUN exclude"},
    {"auto-update", "订阅自动更新", "Auto-update"},
    {"boot-connect", "开机自动连接", "Connect at boot"},
    {"ipv6", "IPv6", "IPv6"},
    {"log-level", "日志级别", "Log level"},
    {"line", "线路", "Line"},
    {"webui", "网页界面（局域网）", "Web UI (LAN)"},
    {"webui-port", "网页端口", "Web UI port"},
    {"webui-password", "网页密码", "Web UI password"},
};

std::optional<std::string> lookup(std::span<const Alias> table, std::string_view word) {
  for (const Alias& a : table) {
    // The first match wins. No accepted word appears twice in either table, so the order of the
    // entries does not change any result.
    if (word == a.accepted) return std::string(a.canonical);
  }
  return std::nullopt;
}

}  // namespace

std::span<const Alias> SettingAliases() { return kSettings; }
std::span<const Alias> LineAliases() { return kLines; }

std::optional<std::string> CanonicalSetting(std::string_view word) { return lookup(kSettings, word); }
std::optional<std::string> LineValue(std::string_view word) { return lookup(kLines, word); }

std::string SettingLabel(std::string_view canonical) {
  for (const Label& l : kLabels) {
    // Returns the en column when En() is true, and the zh column otherwise.
    if (canonical == l.name) return En() ? l.en : l.zh;
  }
  // An unlisted name is returned unchanged, so "foo" labels as "foo".
  return std::string(canonical);
}

}  // namespace quorlan::agent::server
