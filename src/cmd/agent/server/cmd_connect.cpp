// Connect (with the TUN trial), disconnect and the core restart.
#include <unistd.h>

#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/display.h"
#include "cmd/agent/server/options.h"
#include "cmd/agent/server/term_input.h"
#include "cmd/agent/server/texts.h"
#include "cmd/agent/server/wrap.h"

namespace quorlan::agent::server {

namespace {

// The daemon reverts a TUN trial after this many seconds; the question
// below gives up ten seconds earlier.
constexpr int kTrialSeconds = 90;

// Returns null when the status has no `server` object. Callers then skip the TUN trial and the
// proxy address line.
const Json* serverOf(const Json& status) {
  auto it = status.find("server");
  return it != status.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

// The warning uses the same kTrialSeconds that srvConnect sends as `tun_trial`, so the number
// shown matches the daemon's revert time.
std::string tunWarning() { return trf(kTUNWarning, std::to_string(kTrialSeconds)); }

// If the question is not confirmed within `limit`, the turn-off path runs. It fetches the current
// settings, sets `host_tun` to false and posts the record back.
Result<void> confirmTUNTrial(APIClient& api, std::chrono::milliseconds limit) {
  if (confirmWithin(tr(kTUNStillWorking), limit)) {
    // Generation 0 confirms whatever trial is pending.
    if (auto ok = api.Call("POST", "/api/tun/confirm", Json::object()); !ok) return Fail(ok.error());
    printOut(std::string(tr(kTUNKept)) + "\n");
    return {};
  }
  printProgress(tr(kTUNTurningOff));
  auto settings = api.Call("GET", "/api/settings");
  if (!settings) return Fail(settings.error());
  (*settings)["host_tun"] = false;
  if (auto saved = api.Call("POST", "/api/settings?wait=1", *settings); !saved) return Fail(saved.error());
  printOut(std::string(tr(kTUNOff)) + "\n");
  return {};
}

Result<void> srvConnect(APIClient& api, const Words&) {
  auto status = api.Call("GET", "/api/status");
  if (!status) return Fail(status.error());
  // Refuses only when the status reports neither a login nor a subscription.
  if (!jsonBool(*status, "logged_in") && !jsonBool(*status, "has_subscription")) {
    return Fail(Error(tr(kNotSignedIn)));
  }
  // Both flags must hold. A status that is connected but has no running core goes on to connect
  // again.
  if (jsonBool(*status, "connected") && jsonBool(*status, "core_running")) {
    printOut(std::string(tr(kAlreadyConnected)) + "\n");
    return {};
  }
  const Json* server = serverOf(*status);
  // The trial applies only when the server has `tun` set, --yes was not given and input is
  // interactive. Otherwise connect proceeds without the warning, the question or the `tun_trial`
  // query.
  const bool tunTrial = server && jsonBool(*server, "tun") && !Options().yes && interactive();
  if (tunTrial) {
    printProgress(fitTerminal(tunWarning()));
    if (!confirm(tr(kTUNConnectNow))) return Fail(Error(tr(kTUNCancelled)));
  }
  printProgress(tr(kConnecting));
  std::string path = "/api/connect?wait=1";
  // For example, the path becomes "/api/connect?wait=1&tun_trial=90".
  if (tunTrial) path += "&tun_trial=" + std::to_string(kTrialSeconds);
  auto connected = api.Call("POST", path, Json::object());
  if (!connected) return Fail(connected.error());
  std::string text = std::string(tr(kConnected)) + "\n";
  if (const Json* s = serverOf(*connected)) {
    text += trf(kProxyAt, "127.0.0.1:" + std::to_string(jsonInt(*s, "mixed_port")));
    text += std::string(tr(kUseInShell)) + "\n";
  }
  printOut(text);
  // After the success text, the user is asked whether the network still works. A failure there
  // becomes the command's failure.
  if (tunTrial) return confirmTUNTrial(api);
  return {};
}

Result<void> srvDisconnect(APIClient& api, const Words&) {
  if (auto out = api.Call("POST", "/api/disconnect", Json::object()); !out) return Fail(out.error());
  printOut(std::string(tr(kProxyStopped)) + "\n");
  return {};
}

Result<void> srvRestart(APIClient& api, const Words&) {
  if (auto out = api.Call("POST", "/api/reconnect", Json::object()); !out) return Fail(out.error());
  printOut(std::string(tr(kCoreRestarted)) + "\n");
  return {};
}

Result<void> needRoot() {
  // Checks the effective UID, so a run under sudo passes.
  if (::geteuid() != 0) return Fail(Error(tr(kRootRequired)));
  return {};
}

}  // namespace quorlan::agent::server
