// The LAN web UI from the command line: its switch, port and password
// (`set webui…`), and `ui`, which tells how to open it.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "base/text.h"
#include "cmd/agent/server/api_client.h"
#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/display.h"
#include "cmd/agent/server/host.h"
#include "cmd/agent/server/settings_edit.h"
#include "cmd/agent/server/term_input.h"
#include "cmd/agent/server/texts.h"
#include "cmd/agent/server/webui_text.h"
#include "cmd/agent/server/wrap.h"
#include "passhash/passhash.h"
#include "platform/platform.h"

namespace quorlan::agent::server {

namespace {

// Port used when the web UI status carries no positive port of its own.
constexpr int kDefaultWebPort = 19091;

// Accepts one to five ASCII digits after trimming spaces, so std::stoi cannot overflow, then
// checks the range 1–65535; e.g. " 8080 " gives 8080, while "0", "65536", "+80" or "" give
// nullopt.
std::optional<int> parsePort(std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int port = std::stoi(t);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// The address bytes of an IP text, IPv4-mapped forms unmapped; "" when it is none.
std::string addrKey(std::string text) {
  // Brackets come off first so that a host taken from a URL, such as "[fe80::1]", parses as IPv6.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return std::string(reinterpret_cast<char*>(&v4), 4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return std::string(reinterpret_cast<char*>(&v6.s6_addr[12]), 4);
  return std::string(reinterpret_cast<char*>(&v6), 16);
}

// The host of "scheme://host:port/…".
std::string urlHost(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find('/'));
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// Keeps only the string entries of an array "urls", each passed through printable, so control and
// direction-override characters are removed before printing.
std::vector<std::string> urlsOf(const Json& webui) {
  std::vector<std::string> urls;
  if (auto it = webui.find("urls"); it != webui.end() && it->is_array()) {
    for (const auto& u : *it) {
      if (u.is_string()) urls.push_back(printable(u.get<std::string>()));
    }
  }
  return urls;
}

// A missing, zero or negative port falls back to kDefaultWebPort.
int webPort(const Json& webui) {
  int64_t port = jsonInt(webui, "port");
  return port > 0 ? static_cast<int>(port) : kDefaultWebPort;
}

}  // namespace

// The daemon's own rule decides; the text is the command line's, in its language.
Result<void> validWebPassword(std::string_view password) {
  if (passhash::Valid(password)) return {};
  return Fail(Error(trf(kWebPasswordRule, passhash::kMinChars, passhash::kMaxChars)));
}

// Turns one setting and its text into a change without calling the daemon; `before` is the current
// /api/webui reply and `proxyPort` the port the web UI may not take. A set `ask` means a password
// must still be typed: either `webui on` while no password is stored, or `webui-password` given an
// empty value.
Result<WebUIChange> webUIChange(const std::string& key, const std::string& value, const Json& before, int proxyPort) {
  WebUIChange change;
  if (key == "webui") {
    if (TrimSpace(value).empty()) return Fail(Error(tr(kWebUIMissingValue)));
    auto on = parseOnOff(value);
    if (!on) return Fail(on.error());
    change.enabled = *on;
    change.ask = *on && !jsonBool(before, "password_set");
  } else if (key == "webui-port") {
    auto port = parsePort(value);
    if (!port) return Fail(Error(trf(kPortBad, quotedText(value))));
    // A web port equal to the proxy port is refused here, before any request is sent.
    if (*port == proxyPort) return Fail(Error(trf(kWebPortIsProxyPort, *port)));
    change.port = *port;
  } else if (key == "webui-password") {
    std::string word(TrimSpace(value));
    // Only the trimmed, lowercased copy is compared with the clear words, so " Off " clears; a
    // password that is stored keeps the untrimmed value.
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only a truly empty value asks; a value of spaces alone goes on to validation.
    if (value.empty()) {
      change.ask = true;
    } else if (word == "off" || word == "none" || word == "clear") {
      // Clearing is refused while the daemon reports the web UI enabled.
      if (jsonBool(before, "enabled")) return Fail(Error(tr(kCannotClearWebPassword)));
      change.clearPassword = true;
    } else {
      if (auto ok = validWebPassword(value); !ok) return Fail(ok.error());
      change.password = value;
    }
  } else {
    return Fail(Error(trf(kUnknownSetting, key)));
  }
  return change;
}

// Only the fields the change sets go into the body, so a port change alone sends {"port": 8080}.
Json webUIRequest(const WebUIChange& change) {
  Json req = Json::object();
  if (change.enabled) req["enabled"] = *change.enabled;
  if (change.port) req["port"] = *change.port;
  if (change.password) req["password"] = *change.password;
  if (change.clearPassword) req["clear_password"] = true;
  return req;
}

std::vector<std::string> orderURLs(const std::vector<std::string>& urls, const std::string& server) {
  const std::string own = addrKey(server);
  if (own.empty()) return urls;
  std::vector<std::string> first, rest;
  for (const auto& u : urls) (addrKey(urlHost(u)) == own ? first : rest).push_back(u);
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

std::string webUIListenText(const Json& status, const std::string& server) {
  // A UI that is not listening gets its one-line status, indented, in place of addresses.
  if (!jsonBool(status, "listening")) return "  " + webUIStatusText(status) + "\n";
  std::string out = trf(kWebUIListens, webPort(status));
  auto urls = orderURLs(urlsOf(status), server);
  if (urls.empty()) return out + tr(kWebUINoLANAddress);
  out += tr(kWebUIOpenOnLAN);
  for (const auto& u : urls) out += "  " + u + "\n";
  return out;
}

// Builds the confirmation after the POST: first a password line from the change. Then, unless the
// change turned the UI off, addresses follow only when `enabled` or the port was part of the
// change. If the UI stays off, a hint to turn it on follows when a password is stored and the
// password or port changed.
std::string webUISavedText(const WebUIChange& change, const Json& before, const Json& after,
                           const std::string& server) {
  std::string out = std::string(tr(kSaved)) + "\n";
  auto line = [&](const Text& t) { out += std::string(tr(t)) + "\n"; };
  if (change.password) {
    line(jsonBool(before, "password_set") ? kWebPasswordChanged : kWebPasswordSet);
  } else if (change.clearPassword) {
    line(kWebPasswordCleared);
  }
  if (!change.enabled || *change.enabled) {
    if (jsonBool(after, "enabled")) {
      if (change.enabled || change.port) out += webUIListenText(after, server);
    } else if (jsonBool(after, "password_set") && (change.password || change.port)) {
      line(kTurnWebUIOn);
    }
  } else {
    // When the change turned the UI off, the wording depends on whether it was on before.
    line(jsonBool(before, "enabled") ? kWebUITurnedOff : kWebUIIsOff);
  }
  return out;
}

// Reads the current web UI state first, since webUIChange needs it to decide on asking and
// clearing. It then posts the request and prints the result built from both replies.
Result<void> srvSetWebUI(APIClient& api, const std::string& key, const std::string& value) {
  auto before = api.Call("GET", "/api/webui");
  if (!before) return Fail(before.error());
  // Fallback used when the daemon's settings give no positive mixed_port. Settings are fetched
  // only for a port change, the only case that compares against this value.
  int proxyPort = 7890;
  if (key == "webui-port") {
    auto settings = api.Call("GET", "/api/settings");
    if (!settings) return Fail(settings.error());
    if (int64_t p = jsonInt(*settings, "mixed_port"); p > 0) proxyPort = static_cast<int>(p);
  }
  auto change = webUIChange(key, value, *before, proxyPort);
  if (!change) return Fail(change.error());
  // A password that is still needed is typed here; without a terminal the command fails with a
  // message naming what to run first.
  if (change->ask) {
    const bool forPassword = key == "webui-password";
    if (!interactive()) return Fail(Error(tr(forPassword ? kWebPasswordNeedsTerminal : kWebPasswordFirst)));
    if (!forPassword) printProgress(tr(kNoWebPasswordYet));
    // Only `webui-password` offers clearing as a way out; for `webui on` the hint is empty.
    auto typed = askNewPassword(trf(kNewWebPassword, passhash::kMinChars, passhash::kMaxChars),
                                forPassword ? "quorlan set webui-password off" : "");
    if (!typed) return Fail(typed.error());
    // The typed password is checked against the same rule as one given on the command line.
    if (auto ok = validWebPassword(*typed); !ok) return Fail(ok.error());
    change->password = *typed;
  }
  auto after = api.Call("POST", "/api/webui", webUIRequest(*change));
  if (!after) return Fail(after.error());
  printOut(fitTerminal(webUISavedText(*change, *before, *after, sessionServerIP())));
  return {};
}

// Looks on the search path first, then at three fixed sbin paths.
bool hasSSHD() {
  if (onSearchPath("sshd")) return true;
  for (const char* path : {"/usr/sbin/sshd", "/usr/local/sbin/sshd", "/sbin/sshd"}) {
    if (::access(path, F_OK) == 0) return true;
  }
  return false;
}

std::string tunnelHost(const std::string& ip) {
  if (ip.empty()) return tr(kServerIPPlaceholder);
  // An IPv6 address gets brackets so it can stand as a host in the tunnel text; an empty address
  // becomes a placeholder.
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

// Handles three cases. When enabled and listening, it lists LAN URLs and then access from outside.
// When enabled but not listening, it shows the error and the SSH tunnel route. When disabled, it
// shows the tunnel route (or that sshd is absent) plus the commands to turn the UI on; `set
// webui-password` appears only when no password is stored.
std::string formatUI(const Json& webui, const std::string& sock, const std::string& server, bool sshd) {
  const bool on = jsonBool(webui, "enabled");
  const std::string host = tunnelHost(server);
  std::string out;
  if (on && jsonBool(webui, "listening")) {
    auto urls = orderURLs(urlsOf(webui), server);
    if (urls.empty()) {
      out += trf(kUIOnNoLAN, webPort(webui));
    } else {
      out += tr(kUIOpenLAN);
      for (const auto& u : urls) out += "  " + u + "\n";
    }
    return out + trf(kUIFromOutside, webPort(webui), host);
  }
  if (on) {
    std::string error = printable(jsonStr(webui, "error"));
    out += error.empty() ? std::string(tr(kUINotListening)) : trf(kUINotListeningErr, error);
  }
  out += sshd ? trf(kUITunnel, sock, host) : std::string(tr(kUINoOpenSSH));
  if (!on) {
    out += tr(kUIStraight);
    if (!jsonBool(webui, "password_set")) out += "  sudo quorlan set webui-password\n";
    out += "  sudo quorlan set webui on\n";
    // Without sshd a note on reaching the port from other networks is added.
    if (!sshd) out += trf(kUIOtherNetworks, webPort(webui), host);
  }
  return out;
}

Result<void> srvUI(APIClient& api, const Words& args) {
  // Accepts either no argument or one on/off word; `ui on` is the same as `set webui on`.
  if (args.size() > 1 || (args.size() == 1 && !parseOnOff(args[0]))) return Fail(Error(tr(kUIUsage)));
  if (args.size() == 1) return srvSetWebUI(api, "webui", args[0]);
  auto status = api.Call("GET", "/api/status");
  if (!status) return Fail(status.error());
  // When the status has no server.webui object the empty object stays. Every jsonBool reads it as
  // false, so formatUI shows the UI as off.
  Json webui = Json::object();
  if (auto server = status->find("server"); server != status->end() && server->is_object()) {
    if (auto w = server->find("webui"); w != server->end() && w->is_object()) webui = *w;
  }
  // The socket path shown in the tunnel text comes from QUORLAN_SOCK when set, else
  // kDefaultSocket.
  const std::string sock = platform::EnvOr("QUORLAN_SOCK", kDefaultSocket);
  printOut(fitTerminal(formatUI(webui, sock, sessionServerIP(), hasSSHD())));
  return {};
}

}  // namespace quorlan::agent::server
