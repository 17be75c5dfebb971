// The server commands: each a few calls to the daemon and printed results.
// Progress goes to standard error, results to standard output, failures
// come back as errors for the dispatcher to print.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/agent/server/api_client.h"
#include "cmd/agent/server/nodes.h"

namespace quorlan::agent::server {

using Words = std::vector<std::string>;

Result<void> srvLogin(APIClient& api, const Words& args);
Result<void> srvLogout(APIClient& api, const Words& args);
Result<void> srvUpdate(APIClient& api, const Words& args);
Result<void> srvReload(APIClient& api, const Words& args);
Result<void> srvConnect(APIClient& api, const Words& args);
Result<void> srvDisconnect(APIClient& api, const Words& args);
Result<void> srvRestart(APIClient& api, const Words& args);
Result<void> srvStatus(APIClient& api, const Words& args);
Result<void> srvNodes(APIClient& api, const Words& args);
Result<void> srvUse(APIClient& api, const Words& args);
Result<void> srvTest(APIClient& api, const Words& args);
Result<void> srvMode(APIClient& api, const Words& args);
Result<void> srvLogs(APIClient& api, const Words& args);
Result<void> srvUpgrade(APIClient& api, const Words& args);
Result<void> srvUninstall(APIClient& api, const Words& args);
Result<void> srvSet(APIClient& api, const Words& args);
Result<void> srvEnv(APIClient& api, const Words& args);
Result<void> srvProxyHint(APIClient& api, const Words& args);
Result<void> srvUI(APIClient& api, const Words& args);
// `set webui`, `set webui-port` and `set webui-password`.
Result<void> srvSetWebUI(APIClient& api, const std::string& key, const std::string& value);

// The two export lines of `quorlan env` for a proxy port.
std::string proxyEnvLines(int port);
// A password typed twice without echo; `clearHint` names how to clear it
// instead ("" when clearing is no option).
Result<std::string> askNewPassword(const std::string& prompt, const std::string& clearHint);

// The warning shown before TUN takes over the host's traffic.
std::string tunWarning();
// Keeps TUN after an explicit "y" within `limit`; otherwise turns it off
// through the settings.
Result<void> confirmTUNTrial(APIClient& api, std::chrono::milliseconds limit = std::chrono::seconds(80));
// Marks the failure of getNodes that means "not connected".
inline constexpr Sentinel kNotConnectedErr{"not connected"};

struct NodesView {
  Proxies proxies;
  Json status;
  Json nodes;  // the /api/nodes reply the proxies were read from
};
// The status and, when connected, the node records.
Result<NodesView> getNodes(APIClient& api);

// The numbered-menu panel.
Result<void> srvPanel(APIClient& api, const Words& args);

// Fails unless the effective user is root.
Result<void> needRoot();

// Output helpers: a result on standard output, a progress line on standard
// error, and a result for --json (one line of compact JSON).
void printOut(const std::string& text);
void printProgress(const std::string& line);
void printJson(const Json& doc);

}  // namespace quorlan::agent::server
