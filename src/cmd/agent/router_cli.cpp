// The router and NAS command line: each command is one request to the
// daemon's control API, printed as it arrives.
#include <cerrno>
#include <cstdio>

#include "base/json.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/flagset.h"
#include "cmd/agent/local_http.h"
#include "httpapi/doors/trust.h"
#include "platform/platform.h"
#include "store/store.h"

namespace quorlan::agent {

namespace {

int apiPort() {
  // Reads the API port from the settings stored in the state directory, and uses the default port
  // when the store cannot be opened.
  auto st = store::Store::New(platform::EnvOr("QUORLAN_DIR", store::kDefaultDir));
  return st ? st->LoadSettings().APIPort : store::kDefaultAPIPort;
}

}  // namespace

int callAPI(const std::string& method, const std::string& path, const std::string* body) {
  LocalRequest req;
  req.method = method;
  bool keyDenied = false;
  std::string url;
  // On NAS every connection goes to the gateway's Unix socket, so the host "quorlan" is never
  // resolved, and the gateway prefix is put before the path.
  if (platform::NAS()) {
    req.unixSocket = platform::EnvOr("QUORLAN_SOCK", "/var/apps/quorlan/target/app.sock");
    url = "http://quorlan" + platform::EnvOr("QUORLAN_GW_PREFIX", "/app/quorlan") + path;
  } else {
    url = "http://127.0.0.1:" + std::to_string(apiPort()) + path;
    // On other editions the local key is appended as a local_key query parameter. An empty key
    // adds nothing, and a read error only records whether it was a permission failure.
    auto key = httpapi::ReadLocalKey(httpapi::kLocalKeyPath);
    if (!key) {
      keyDenied = key.error().what().find("permission denied") != std::string::npos;
    } else if (!key->empty()) {
      url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("local_key=") + *key;
    }
  }
  req.url = url;
  // The same headers are sent over both transports.
  req.headers = {"Content-Type: application/json", "X-Trim-Isadmin: true", "X-Quorlan-UI: 1"};
  if (body) {
    req.body = *body;
    req.hasBody = true;
  }
  auto reply = LocalCall(req);
  if (!reply) {
    const auto* detail = As<LocalCallError>(reply.error());
    // A timeout gets its own message, because the daemon may still finish the request after the
    // client stops waiting.
    if (detail && detail->timedOut) {
      std::fprintf(stderr, "error: timed out waiting for the agent; the operation may still complete -- check 'status'\n");
    } else {
      std::fprintf(stderr, "error: is the quorlan service running? %s\n", reply.error().what().c_str());
    }
    return 1;
  }
  std::fwrite(reply->body.data(), 1, reply->body.size(), stdout);
  std::fputc('\n', stdout);
  // A 401 combined with an unreadable key file points at the caller's privileges, so this hint
  // follows the printed body.
  if (reply->status == 401 && keyDenied) {
    std::fprintf(stderr, "error: cannot read %s; run this command as root\n", httpapi::kLocalKeyPath);
  }
  // Any status above 299 exits 1, for example 401 or 500, and 2xx exits 0.
  return reply->status > 299 ? 1 : 0;
}

int RouterCommand(const std::string& command, const std::vector<std::string>& args) {
  // The empty JSON object is the body of every POST command here that carries no data.
  static const std::string empty = "{}";
  if (command == "status") return callAPI("GET", "/api/status", nullptr);
  if (command == "connect") return callAPI("POST", "/api/connect?wait=1", &empty);
  if (command == "disconnect") return callAPI("POST", "/api/disconnect", &empty);
  if (command == "reconnect") {
    // The hotplug hook says -network, so that the log tells a network change
    // from a user's restart.
    bool network = false;
    FlagSet flags("reconnect");
    flags.Bool(&network, "network", false, "the network changed (the hotplug hook)");
    // Help exits 0 and a parse error exits 2, matching the status of the top-level usage on
    // misuse.
    switch (flags.Parse(args)) {
      case FlagSet::Outcome::Help: return 0;
      case FlagSet::Outcome::Error: return 2;
      case FlagSet::Outcome::Ok: break;
    }
    static const std::string networkBody = R"({"reason":"network"})";
    return callAPI("POST", "/api/reconnect", network ? &networkBody : &empty);
  }
  if (command == "reload") return callAPI("POST", "/api/reload?wait=1", &empty);
  if (command == "update") return callAPI("POST", "/api/update?wait=1", &empty);
  if (command == "firewall") return callAPI("POST", "/api/firewall", &empty);
  if (command == "login") {
    std::string email, password;
    FlagSet flags("login");
    flags.String(&email, "email", "", "account email");
    flags.String(&password, "password", "", "account password");
    switch (flags.Parse(args)) {
      case FlagSet::Outcome::Help: return 0;
      case FlagSet::Outcome::Error: return 2;
      case FlagSet::Outcome::Ok: break;
    }
    // Both option defaults are empty, so a missing credential is caught here rather than by the
    // parser.
    if (email.empty() || password.empty()) {
      std::fprintf(stderr, "usage: quorlan-agent login -email <email> -password <password>\n");
      return 2;
    }
    // The JSON encoder escapes quotes and backslashes in the credentials, and with HTML escaping
    // turned off, characters such as < and & are written as they are.
    const std::string body = JsonText(Json{{"email", email}, {"password", password}}, {.escapeHTML = false});
    return callAPI("POST", "/api/login?wait=1", &body);
  }
  return -1;  // not a command of this table
}

}  // namespace quorlan::agent
