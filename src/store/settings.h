// The persisted settings record, its defaults and normalisation, the server
// web UI record, and the table of carrier lines.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace quorlan::store {

// Field order is the key order of settings.json.
struct Settings {
  std::string Mode = "tun";
  bool PortOnly = false;
  std::string ProxyMode = "rule";
  std::string LogLevel = "warning";
  bool IPv6 = false;
  bool DNSHijack = true;
  bool BlockQUIC = false;
  bool BlockIPv6 = false;
  bool BTDirect = true;
  int ControllerPort = 0;
  std::string ControllerSecret;
  int AutoUpdateHours = 0;
  int SubUpdateHours = 0;
  bool AutoConnect = false;
  bool BootConnect = false;
  int APIPort = 9091;
  bool UseDoH = true;
  std::string SideRouterCompat = "auto";
  std::string RuleSource = "subscription";
  std::string DNSMode = "fake-ip";
  std::string Sniffer = "on";
  std::string Line;
  int MixedPort = 0;          // omitted when 0
  bool AllowLAN = false;      // omitted when false
  std::string ProxyPassword;  // omitted when empty
  bool HostTUN = false;       // omitted when false
  std::string TUNExclude;     // omitted when empty

  bool operator==(const Settings&) const = default;
};

struct WebUI {
  bool Enabled = false;
  int Port = 0;      // omitted when 0
  std::string Hash;  // omitted when empty

  // Port when it is 1-65535, else 19091.
  int EffectivePort() const;
};

inline constexpr int kDefaultAPIPort = 9091;
inline constexpr int kDefaultWebUIPort = 19091;
inline constexpr int kDefaultMixedPort = 7890;

// Defaults, with api_port from QUORLAN_API_PORT when it holds 1-65535.
Settings DefaultSettings();

// The record as settings.json holds it (omission rules applied).
Json SettingsToJson(const Settings& settings);
// Takes the known keys of `doc` into `s`; keys that are absent (or null)
// leave their field alone. Fails when `doc` is not an object or a key has the
// wrong type.
Result<void> ApplySettingsJson(const Json& doc, Settings& s);
// Every field empty, false or zero: the base of a posted record, whose
// absent keys mean "keep the current value" or "off".
Settings ZeroSettings();

// Parses a settings document and mends it as loading does. Fails when the
// text is not a JSON object or a known key has the wrong type.
Result<Settings> ParseSettings(std::string_view text);

// A whole number 1-65535 written in decimal digits, else nullopt.
std::optional<int> ParsePort(std::string_view text);

struct CarrierLine {
  std::string_view name;
  std::string_view ecsSubnet;
};

// Carrier lines in the order they are listed in messages.
inline constexpr std::array<CarrierLine, 8> kCarrierLines = {{
    {"telecom", "202.96.128.0/24"},
    {"unicom", "123.125.81.0/24"},
    {"mobile", "211.136.192.0/24"},
    {"cernet", "166.111.8.0/24"},
    {"overseas", "8.8.8.0/24"},
    {"special1", "66.249.66.0/24"},
    {"special2", "157.55.39.0/24"},
    {"special3", "116.179.32.0/24"},
}};

// The ECS subnet of a line name, or nullopt for unknown names.
std::optional<std::string_view> LineSubnet(std::string_view line);

}  // namespace quorlan::store
