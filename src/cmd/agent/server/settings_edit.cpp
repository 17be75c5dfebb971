/*
 * Edits and displays the daemon settings held as a JSON object. applySet maps each user-facing key
 * to its JSON field and validates the value first, leaving the object untouched when the value is
 * refused; parseOnOff, parsePort and the auto-update and password helpers do those checks.
 * allow-lan and password depend on each other: LAN access can be turned on only while a password
 * is stored, and the password cannot be cleared while LAN access is on. settingsRows turns the
 * same object, plus the optional web UI status, back into key/value rows for display.
 */
#include "cmd/agent/server/settings_edit.h"

#include <charconv>

#include "base/text.h"
#include "cmd/agent/server/aliases.h"
#include "cmd/agent/server/display.h"
#include "cmd/agent/server/texts.h"
#include "manager/connect/server_plane.h"

namespace quorlan::agent::server {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isClearWord(std::string_view text) {
  std::string w = lower(TrimSpace(text));
  return w == "off" || w == "none" || w == "clear";
}

std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars must consume the whole text, so "80x" or " 80" fail, and the result must lie in
  // 1..65535.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

Result<void> setAutoUpdate(Json& s, const std::string& value) {
  std::string v = lower(value);
  // The value is lowercased and a trailing h is dropped, so "12H" and "12" both store 12. Only
  // off, 0, 关闭 or 6, 12, 24 and 72 are accepted.
  if (v.ends_with('h')) v.pop_back();
  if (v == "off" || v == "0" || v == "关闭") {
    s["sub_update_hours"] = 0;
    return {};
  }
  for (int hours : {6, 12, 24, 72}) {
    if (v == std::to_string(hours)) {
      s["sub_update_hours"] = hours;
      return {};
    }
  }
  return Fail(Error(trf(kAutoUpdateBad, quotedText(value))));
}

Result<void> setPassword(Json& s, const std::string& value) {
  // An empty value or off/none/clear clears the password. This is refused while allow_lan is on,
  // because LAN access needs a password.
  if (value.empty() || isClearWord(value)) {
    if (jsonBool(s, "allow_lan")) return Fail(Error(tr(kCannotClearPassword)));
    s["proxy_password"] = "";
    return {};
  }
  if (auto ok = manager::ValidProxyPassword(value); !ok) return Fail(ok.error());
  s["proxy_password"] = value;
  return {};
}

}  // namespace

Result<bool> parseOnOff(std::string_view text) {
  const std::string w = lower(TrimSpace(text));
  for (const char* on : {"1", "on", "yes", "true", "enable", "开", "开启"}) {
    if (w == on) return true;
  }
  for (const char* off : {"0", "no", "off", "false", "disable", "关", "关闭"}) {
    if (w == off) return false;
  }
  return Fail(Error(trf(kExpectedOnOff, quotedText(text))));
}

Result<void> applySet(Json& s, const std::string& key, const std::string& value) {
  auto onOff = [&](const char* field) -> Result<void> {
    auto on = parseOnOff(value);
    if (!on) return Fail(on.error());
    s[field] = *on;
    return {};
  };
  if (key == "tun") return onOff("host_tun");
  if (key == "ipv6") return onOff("ipv6");
  if (key == "boot-connect") return onOff("boot_connect");
  if (key == "line") {
    auto stored = LineValue(lower(TrimSpace(value)));
    if (!stored) return Fail(Error(trf(kLineBad, quotedText(value))));
    s["line"] = *stored;
    return {};
  }
  if (key == "port") {
    auto port = parsePort(value);
    if (!port) return Fail(Error(trf(kPortBad, quotedText(value))));
    s["mixed_port"] = *port;
    return {};
  }
  if (key == "password") return setPassword(s, value);
  if (key == "allow-lan") {
    auto on = parseOnOff(value);
    if (!on) return Fail(on.error());
    // Turning LAN access on needs a stored password; turning it off always succeeds.
    if (*on && jsonStr(s, "proxy_password").empty()) return Fail(Error(tr(kLANNeedsPassword)));
    s["allow_lan"] = *on;
    return {};
  }
  if (key == "log-level") {
    // Log levels are matched exactly, with no trimming or lowercasing, unlike on/off values.
    if (value != "warning" && value != "info" && value != "debug" && value != "error") {
      return Fail(Error(tr(kLogLevelBad)));
    }
    s["log_level"] = value;
    return {};
  }
  if (key == "auto-update") return setAutoUpdate(s, value);
  if (key == "tun-exclude") {
    s["tun_exclude"] = isClearWord(value) ? std::string() : value;
    return {};
  }
  return Fail(Error(trf(kUnknownSetting, key)));
}

// Commas become spaces and the list is split by Fields; an exact match returns the list unchanged.
// Otherwise the item is appended after a comma, or becomes the whole list when the list is empty.
std::string addCIDR(const std::string& list, const std::string& item) {
  std::string spaced = list;
  for (char& c : spaced) {
    if (c == ',') c = ' ';
  }
  for (const auto& part : Fields(spaced)) {
    if (part == item) return list;
  }
  return list.empty() ? item : list + "," + item;
}

std::vector<std::pair<std::string, std::string>> settingsRows(const Json& s, const Json& webui) {
  auto onOff = [](bool on) { return std::string(tr(on ? kOn : kOff)); };
  auto setOrNot = [](bool set) { return std::string(tr(set ? kValueSet : kValueNotSet)); };
  const int64_t port = jsonInt(s, "mixed_port");
  const std::string exclude = jsonStr(s, "tun_exclude");
  // Unset values show defaults: a port of 0 or less shows as 7890, and an empty tun_exclude shows
  // as "-".
  std::vector<std::pair<std::string, std::string>> rows = {
      {"port", std::to_string(port > 0 ? port : 7890)},
      {"allow-lan", onOff(jsonBool(s, "allow_lan"))},
      {"password", setOrNot(!jsonStr(s, "proxy_password").empty())},
      {"tun", onOff(jsonBool(s, "host_tun"))},
      {"tun-exclude", exclude.empty() ? "-" : printable(exclude)},
      {"auto-update", autoUpdateText(jsonInt(s, "sub_update_hours"))},
      {"boot-connect", onOff(jsonBool(s, "boot_connect"))},
      {"ipv6", onOff(jsonBool(s, "ipv6"))},
      {"log-level", printable(jsonStr(s, "log_level"))},
      {"line", lineName(jsonStr(s, "line"))},
  };
  // The web UI rows appear only when the status is an object. An enabled UI that is not listening
  // gets a suffix after its on/off text.
  if (webui.is_object()) {
    const bool on = jsonBool(webui, "enabled");
    const int64_t webPort = jsonInt(webui, "port");
    rows.emplace_back("webui", onOff(on) + (on && !jsonBool(webui, "listening") ? tr(kNotListeningSuffix) : ""));
    rows.emplace_back("webui-port", std::to_string(webPort > 0 ? webPort : 19091));
    rows.emplace_back("webui-password", setOrNot(jsonBool(webui, "password_set")));
  }
  return rows;
}

}  // namespace quorlan::agent::server
