/*
 * Converts the settings record to and from JSON through one field table, forEachField, which hands
 * each field to a callback with its JSON key and whether it is left out when zero. SettingsToJson,
 * ApplySettingsJson and ZeroSettings differ only in the callback they pass. ParseSettings lays a
 * document over DefaultSettings and then mends empty or outdated values. DefaultSettings reads
 * QUORLAN_API_PORT on every call. Port parsing and the carrier-line lookup sit beside them.
 */
#include "store/settings.h"

#include <limits>

#include "platform/platform.h"

namespace quorlan::store {

namespace {

// Maps each key to its field. Reading and writing go through this one table
// so the two cannot drift apart.
template <class Fn>
void forEachField(Settings& s, Fn&& fn) {
  fn("mode", s.Mode, false);
  fn("port_only", s.PortOnly, false);
  fn("proxy_mode", s.ProxyMode, false);
  fn("log_level", s.LogLevel, false);
  fn("ipv6", s.IPv6, false);
  fn("dns_hijack", s.DNSHijack, false);
  fn("block_quic", s.BlockQUIC, false);
  fn("block_ipv6", s.BlockIPv6, false);
  fn("bt_direct", s.BTDirect, false);
  fn("controller_port", s.ControllerPort, false);
  fn("controller_secret", s.ControllerSecret, false);
  fn("auto_update_hours", s.AutoUpdateHours, false);
  fn("sub_update_hours", s.SubUpdateHours, false);
  fn("auto_connect", s.AutoConnect, false);
  fn("boot_connect", s.BootConnect, false);
  fn("api_port", s.APIPort, false);
  fn("use_doh", s.UseDoH, false);
  fn("side_router_compat", s.SideRouterCompat, false);
  fn("rule_source", s.RuleSource, false);
  fn("dns_mode", s.DNSMode, false);
  fn("sniffer", s.Sniffer, false);
  fn("line", s.Line, false);
  // The five fields from here on pass true, so SettingsToJson drops them when they are empty,
  // false or zero.
  fn("mixed_port", s.MixedPort, true);
  fn("allow_lan", s.AllowLAN, true);
  fn("proxy_password", s.ProxyPassword, true);
  fn("host_tun", s.HostTUN, true);
  fn("tun_exclude", s.TUNExclude, true);
}

// The overload is picked by the field's type; isZero is consulted only for fields flagged to be
// omitted.
bool isZero(const std::string& v) { return v.empty(); }
bool isZero(bool v) { return !v; }
bool isZero(int v) { return v == 0; }

// Takes the JSON value into the field; false on a type mismatch. A null
// leaves the field as it was.
bool assign(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool assign(const Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool assign(const Json& v, int& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
    out = static_cast<int>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(i);
    return true;
  }
  return false;
}

}  // namespace

// For example, a Port of 0 or 70000 gives 19091.
int WebUI::EffectivePort() const { return Port >= 1 && Port <= 65535 ? Port : kDefaultWebUIPort; }

// Five digits at most keeps the running value under 99999, so it cannot overflow. Signs and spaces
// are rejected, leading zeros are accepted, and "08080" gives 8080.
std::optional<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// An unset or invalid variable gives 9091.
Settings DefaultSettings() {
  Settings s;
  s.APIPort = ParsePort(platform::Env("QUORLAN_API_PORT")).value_or(kDefaultAPIPort);
  return s;
}

// forEachField takes a non-const Settings, so it walks a copy.
Json SettingsToJson(const Settings& settings) {
  Json doc = Json::object();
  Settings copy = settings;
  // The generic lambda is instantiated once per field type, which selects the matching isZero and
  // JSON conversion.
  forEachField(copy, [&](const char* key, const auto& field, bool omitEmpty) {
    if (omitEmpty && isZero(field)) return;
    doc[key] = field;
  });
  return doc;
}

Result<void> ApplySettingsJson(const Json& doc, Settings& s) {
  if (!doc.is_object()) return Fail("settings: not a JSON object");
  std::string badKey;
  // Every key is still visited after a mismatch, so `s` takes all the well-typed keys even when
  // the call fails. Only the first bad key in table order is named.
  forEachField(s, [&](const char* key, auto& field, bool) {
    auto it = doc.find(key);
    if (it != doc.end() && !assign(*it, field) && badKey.empty()) badKey = key;
  });
  if (!badKey.empty()) return Fail("settings: {} has the wrong type", badKey);
  return {};
}

// Assigning {} gives an empty string, false or 0 and overrides member initialisers such as Mode's
// "tun".
Settings ZeroSettings() {
  Settings s;
  forEachField(s, [](const char*, auto& field, bool) { field = {}; });
  return s;
}

Result<Settings> ParseSettings(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail("settings: {}", e.what());
  }
  // Defaults are taken once, so the mending below uses the same environment-derived APIPort that
  // the start value used.
  const Settings defaults = DefaultSettings();
  Settings s = defaults;
  // A wrong-typed key fails the whole parse, and LoadSettings then returns defaults for every
  // field.
  if (auto applied = ApplySettingsJson(doc, s); !applied) return Fail(applied.error());

  // Absent keys kept their defaults above (bt_direct among them; an explicit
  // false stays false). Empty texts and a few old values are mended here.
  if (s.Mode.empty()) s.Mode = defaults.Mode;
  if (s.ProxyMode.empty()) s.ProxyMode = defaults.ProxyMode;
  if (s.Sniffer.empty()) s.Sniffer = defaults.Sniffer;
  if (s.DNSMode.empty()) s.DNSMode = defaults.DNSMode;
  // "silent" is replaced, as an empty level is, by the default level.
  if (s.LogLevel.empty() || s.LogLevel == "silent") s.LogLevel = defaults.LogLevel;
  // An api_port of 0 in the file falls back to the environment or 9091.
  if (s.APIPort == 0) s.APIPort = defaults.APIPort;
  if (s.SideRouterCompat.empty()) s.SideRouterCompat = "auto";
  if (s.RuleSource.empty()) s.RuleSource = "subscription";
  return s;
}

// Exact, case-sensitive linear search; an empty Line gives nullopt.
std::optional<std::string_view> LineSubnet(std::string_view line) {
  for (const auto& entry : kCarrierLines) {
    if (entry.name == line) return entry.ecsSubnet;
  }
  return std::nullopt;
}

}  // namespace quorlan::store
