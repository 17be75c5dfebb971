/*
 * Builds the text of the status screen from the daemon's status record. A head line carries the
 * program version and the core version, with "-" when the core reports none. Every other line is a
 * label padded to a fixed column followed by its value. Rows for plan, subscription, imported
 * config, node and the server settings appear only when their data is present. The mode and node
 * rows also take the proxy mode from the record.
 */
#include "cmd/agent/server/status_text.h"

#include "cmd/agent/server/display.h"
#include "cmd/agent/server/texts.h"
#include "platform/platform.h"

namespace quorlan::agent::server {

// Any value other than "direct" or "global", including an empty or unknown one, is reported as
// "rule".
std::string modeWord(std::string_view mode) {
  if (mode == "direct" || mode == "global") return std::string(mode);
  return "rule";
}

// Unknown modes fall back to the rule text, as in modeWord.
std::string modeText(std::string_view mode) {
  if (mode == "direct") return tr(kModeDirect);
  if (mode == "global") return tr(kModeGlobal);
  return tr(kModeRule);
}

namespace {

// A signed-in account wins over an expired session. The expired text names the last email used.
std::string accountText(const Json& status) {
  if (jsonBool(status, "logged_in")) return printable(jsonStr(status, "email"));
  if (jsonBool(status, "session_expired")) return trf(kSessionExpired, printable(jsonStr(status, "last_email")));
  return tr(kAccountNone);
}

// Connected but with the core stopped, or with no core version, counts as not ready. The core's
// error text, when there is one, follows after a separator.
std::string connectionText(const Json& status) {
  if (!jsonBool(status, "connected")) return tr(kDisconnectedDot);
  if (jsonBool(status, "core_running") && !jsonStr(status, "core_version").empty()) return tr(kConnectedDot);
  std::string text = tr(kCoreNotReady);
  if (std::string why = printable(jsonStr(status, "core_error")); !why.empty()) text += "：" + why;
  return text;
}

std::string subscriptionText(const Json& server) {
  int64_t updated = jsonInt(server, "sub_updated_at");
  // A timestamp of 0 or below means the subscription was never downloaded. The auto-update suffix
  // is added in both cases.
  std::string text = updated > 0 ? trf(kLastUpdated, localDateTime(updated)) : std::string(tr(kNotDownloaded));
  return text + trf(kAutoUpdateSuffix, autoUpdateText(jsonInt(server, "sub_update_hours")));
}

std::string tunText(const Json& server) {
  // The trial marker is appended whether TUN is on or off.
  std::string text = jsonBool(server, "tun") ? std::string(tr(kOn)) + tr(kAllHostTraffic) : tr(kOff);
  if (jsonBool(server, "tun_trial")) text += tr(kOnTrial);
  return text;
}

// Returns a pointer into `doc` only when `doc` is an object and `key` holds an object, so callers
// skip a whole block of rows for a missing or malformed section. The pointer stays valid only
// while `doc` lives.
const Json* member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it != doc.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

std::string formatStatus(const std::optional<Proxies>& proxies, std::time_t now, const Json& status) {
  std::string coreVersion = printable(jsonStr(status, "core_version"));
  std::string out = trf(kStatusHead, platform::kVersion, coreVersion.empty() ? "-" : coreVersion);
  // Label width in display columns: 13 for English labels and 8 for the others.
  const int labelCols = En() ? 13 : 8;
  auto row = [&](const Text& label, const std::string& value) {
    out += padCols(tr(label), labelCols) + " " + value + "\n";
  };
  const Json* server = member(status, "server");

  row(kLabelAccount, accountText(status));
  const Json* sub = member(status, "sub_info");
  if (std::string plan = planLine(sub ? subInfoFrom(*sub) : std::nullopt, now); !plan.empty()) row(kLabelPlan, plan);
  if (server) row(kLabelSubscription, subscriptionText(*server));
  if (const Json* profile = member(status, "profile")) {
    std::string id = jsonStr(*profile, "id");
    // The config row appears only for an imported profile: a non-empty id other than "quorlan".
    if (!id.empty() && id != "quorlan") row(kLabelConfig, printable(jsonStr(*profile, "name")) + tr(kImported));
  }
  row(kLabelConnection, connectionText(status));
  row(kLabelMode, modeText(jsonStr(status, "proxy_mode")));
  if (proxies) {
    // The node row needs both a known proxy list and a main group for the current mode.
    if (std::string main = mainGroup(*proxies, jsonStr(status, "proxy_mode")); !main.empty()) {
      row(kLabelNode, nodeChain(*proxies, main));
    }
  }
  if (server) {
    std::string port = std::to_string(jsonInt(*server, "mixed_port"));
    row(kLabelProxyPort, jsonBool(*server, "allow_lan") ? trf(kPortShared, port) : trf(kPortLocal, port));
    row(kLabelTUN, tunText(*server));
    row(kLabelBootConnect, jsonBool(*server, "boot_connect") ? tr(kOn) : tr(kOff));
    row(kLabelLine, lineName(jsonStr(*server, "line")));
    if (const Json* webui = member(*server, "webui")) row(kLabelWebUI, webUIStatusText(*webui));
    // The shell hint is appended as plain text, not as a padded row, and only when a server
    // section exists and the proxy is connected.
    if (jsonBool(status, "connected")) out += tr(kUseProxyInShell);
  }
  return out;
}

}  // namespace quorlan::agent::server
