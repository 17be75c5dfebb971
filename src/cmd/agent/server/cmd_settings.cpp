// `set`, `env` and `proxy`: the settings one key at a time, shell lines
// that route a shell through the proxy, and how to use it.
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/agent/server/aliases.h"
#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/display.h"
#include "cmd/agent/server/host.h"
#include "cmd/agent/server/options.h"
#include "cmd/agent/server/settings_edit.h"
#include "cmd/agent/server/term_input.h"
#include "cmd/agent/server/texts.h"
#include "cmd/agent/server/wrap.h"
#include "platform/platform.h"

namespace quorlan::agent::server {

namespace {

// The site the printed curl examples fetch (never fetched here).
constexpr const char* kExampleSite = "https://www.google.com";
// Used when the status has no positive `mixed_port`.
constexpr int kDefaultMixedPort = 7890;

std::string joined(const Words& words, size_t from) {
  std::string text;
  for (size_t i = from; i < words.size(); ++i) text += (i > from ? " " : "") + words[i];
  return text;
}

std::string lower(std::string text) {
  // Each char is cast through unsigned char, because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The settings record for --json: the daemon's, without the secrets it
// holds (the proxy password is only said to be set or not).
Json settingsJson(Json settings) {
  // Read before the erase, so the `proxy_password_set` flag still reflects the removed field.
  const bool passwordSet = !jsonStr(settings, "proxy_password").empty();
  settings.erase("proxy_password");
  settings.erase("controller_secret");
  settings["proxy_password_set"] = passwordSet;
  return settings;
}

Result<void> printSettings(APIClient& api) {
  auto settings = api.Call("GET", "/api/settings");
  if (!settings) return Fail(settings.error());
  // A failed webui call is not fatal. The JSON output omits "webui", and the table gets an empty
  // record instead.
  auto webui = api.Call("GET", "/api/webui");
  if (Options().json) {
    Json out = Json{{"settings", settingsJson(std::move(*settings))}};
    if (webui) out["webui"] = std::move(*webui);
    printJson(out);
    return {};
  }
  std::string out;
  for (const auto& [key, value] : settingsRows(*settings, webui ? *webui : Json())) {
    // Keys are left-aligned in a 14-column field so the values line up.
    out += fmt::format("  {:<14} {}\n", key, value);
  }
  out += tr(kChangeHint);
  out += "\n";
  printOut(out);
  return {};
}

// After the save: what the change means for a running connection. A
// failing status call ends the command quietly.
Result<void> afterSave(APIClient& api, const std::string& key, bool tunSwitchedOn, bool interactiveTUN) {
  auto status = api.Call("GET", "/api/status");
  // The save has already succeeded, so a status failure here is dropped.
  if (!status) return {};
  const bool connected = jsonBool(*status, "connected");
  if (tunSwitchedOn) {
    if (!connected) {
      printOut(std::string(tr(kTakesEffectAtConnect)) + "\n");
      return {};
    }
    // When connected and interactive, the trial question runs. A non-interactive TUN switch falls
    // through to the reload note.
    if (interactiveTUN) return confirmTUNTrial(api);
  }
  // The boot-connect and auto-update keys never get the core-reloaded note.
  if (connected && key != "boot-connect" && key != "auto-update") printOut(std::string(tr(kCoreReloaded)) + "\n");
  return {};
}

// The TUN warning, the SSH client kept out of TUN, and the question.
Result<void> askTUNOn(Json& settings) {
  printProgress(fitTerminal(tunWarning()));
  // The SSH connection is read from the environment, with the parent's PID passed along, and the
  // client IP is taken from it.
  const std::string client =
      sshClientIP(sshConnection([](const char* name) { return platform::Env(name); }, ::getppid()));
  // Only a non-empty client IP that normalises to a CIDR is added to `tun_exclude`. The change
  // lives in `settings` until srvSet posts it.
  if (auto cidr = normalizeHostCIDR(client); cidr && !client.empty()) {
    settings["tun_exclude"] = addCIDR(jsonStr(settings, "tun_exclude"), *cidr);
    std::fputs(trf(kAddedSSHClient, *cidr).c_str(), stderr);
  }
  // Declining fails the whole `set`, so the settings are never posted.
  if (!confirm(tr(kTurnTUNOn))) return Fail(Error(tr(kCancelled)));
  return {};
}

std::string proxyURL(const char* scheme, int port) { return fmt::format("{}://127.0.0.1:{}", scheme, port); }

// The mixed port from the status (7890 when it names none).
Result<int> currentPort(APIClient& api) {
  auto status = api.Call("GET", "/api/status");
  if (!status) return Fail(status.error());
  if (auto it = status->find("server"); it != status->end() && it->is_object()) {
    // A missing, zero or negative port falls through to 7890.
    if (int64_t port = jsonInt(*it, "mixed_port"); port > 0) return static_cast<int>(port);
  }
  return kDefaultMixedPort;
}

}  // namespace

Result<std::string> askNewPassword(const std::string& prompt, const std::string& clearHint) {
  auto first = readHidden(prompt);
  if (!first) return Fail(first.error());
  auto second = readHidden(tr(kAgain));
  if (!second) return Fail(second.error());
  // Mismatch is checked first, so two identical empty entries reach the empty-password error.
  if (*first != *second) return Fail(Error(tr(kPasswordsDiffer)));
  if (first->empty()) {
    // `clearHint` names the command that clears the password, for example "quorlan set password
    // off". Without it, the plain empty-password text is used.
    return Fail(Error(clearHint.empty() ? std::string(tr(kEmptyPassword)) : trf(kEmptyPasswordHint, clearHint)));
  }
  return *first;
}

Result<void> srvSet(APIClient& api, const Words& args) {
  if (args.empty()) return printSettings(api);
  // Lowercased before the alias lookup, so "TUN" matches "tun". The error message shows the word
  // as typed.
  auto key = CanonicalSetting(lower(args[0]));
  if (!key) return Fail(Error(trf(kUnknownSetting, args[0])));
  // All remaining words form the value, so a value with spaces needs no shell quoting.
  std::string value = joined(args, 1);
  // Settings whose canonical name starts with "webui" go to srvSetWebUI before the settings fetch.
  if (key->starts_with("webui")) return srvSetWebUI(api, *key, value);

  auto settings = api.Call("GET", "/api/settings");
  if (!settings) return Fail(settings.error());
  // Taken before applySet, so an off-to-on switch can be told apart from setting `tun` when it is
  // already on.
  const bool tunWasOn = jsonBool(*settings, "host_tun");
  if (value.empty()) {
    // Only `password` may be given without a value; it is then asked for twice without echo.
    if (*key != "password") return Fail(Error(trf(kMissingValue, *key)));
    if (!interactive()) return Fail(Error(tr(kPasswordNeedsTerminal)));
    auto typed = askNewPassword(tr(kNewProxyPassword), "quorlan set password off");
    if (!typed) return Fail(typed.error());
    value = *typed;
  }
  if (auto applied = applySet(*settings, *key, value); !applied) return applied;

  // True only for an off-to-on switch of `host_tun`. Re-enabling TUN when it is already on skips
  // the warning and the trial.
  const bool tunSwitchedOn = *key == "tun" && !tunWasOn && jsonBool(*settings, "host_tun");
  bool interactiveTUN = false;
  if (tunSwitchedOn) {
    if (auto asked = askTUNOn(*settings); !asked) return asked;
    interactiveTUN = !Options().yes && interactive();
  }
  if (*key == "allow-lan" && jsonBool(*settings, "allow_lan")) printProgress(fitTerminal(tr(kLANWarning)));

  std::string path = "/api/settings?wait=1";
  // With an interactive TUN switch, the save carries the trial query, so the daemon can revert it
  // if the question is not confirmed.
  if (interactiveTUN) path += "&tun_trial=90";
  if (auto saved = api.Call("POST", path, *settings); !saved) return Fail(saved.error());
  printOut(std::string(tr(kSaved)) + "\n");
  return afterSave(api, *key, tunSwitchedOn, interactiveTUN);
}

std::string proxyEnvLines(int port) {
  // The SOCKS URL uses "socks5h", which tells clients that honour it to resolve host names through
  // the proxy.
  const std::string http = quotedText(proxyURL("http", port)), socks = quotedText(proxyURL("socks5h", port));
  const std::string noProxy = quotedText("localhost,127.0.0.1,::1");
  // Both lower- and upper-case names are exported because tools differ in which spelling they
  // read.
  return fmt::format(
      "export http_proxy={0} https_proxy={0} all_proxy={1} no_proxy={2}\n"
      "export HTTP_PROXY={0} HTTPS_PROXY={0} ALL_PROXY={1} NO_PROXY={2}\n",
      http, socks, noProxy);
}

Result<void> srvEnv(APIClient& api, const Words& args) {
  // Any of the three spellings prints the unset line without contacting the daemon.
  if (!args.empty() && (args[0] == "--unset" || args[0] == "-u" || args[0] == "unset")) {
    printOut("unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY\n");
    return {};
  }
  auto port = currentPort(api);
  if (!port) return Fail(port.error());
  printOut(proxyEnvLines(*port));
  return {};
}

Result<void> srvProxyHint(APIClient& api, const Words&) {
  auto status = api.Call("GET", "/api/status");
  if (!status) return Fail(status.error());
  int port = kDefaultMixedPort;
  bool shared = false;
  if (auto it = status->find("server"); it != status->end() && it->is_object()) {
    if (int64_t p = jsonInt(*it, "mixed_port"); p > 0) port = static_cast<int>(p);
    shared = jsonBool(*it, "allow_lan");
  }
  const std::string portText = std::to_string(port);
  std::string out = trf(kHintThisHost, portText) + "\n";
  out += std::string(tr(kHintShell)) + "\n";
  out += trf(kHintOneCommand, fmt::format("curl -x {} -I {}", proxyURL("http", port), kExampleSite)) + "\n";
  out += std::string(tr(kHintPermanent)) + "\n";
  out += trf(kHintDocker, portText) + "\n";
  out += std::string(tr(kHintSudo)) + "\n";
  if (shared) {
    auto addrs = lanAddrs();
    // Without a LAN address, the placeholder text stands in for one.
    const std::string addr = addrs.empty() ? std::string(tr(kHintLANIP)) : addrs.front();
    // IPv6 addresses get brackets inside the URL: "fe80::1" becomes "[fe80::1]". The descriptive
    // line keeps the bare address.
    const std::string host = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
    out += trf(kHintLAN, addr, portText);
    out += trf(kHintExample, fmt::format("curl -x http://quorlan:<password>@{}:{} -I {}", host, port, kExampleSite)) +
           "\n";
  } else {
    out += std::string(tr(kHintShareOff)) + "\n";
  }
  printOut(out);
  return {};
}

}  // namespace quorlan::agent::server
