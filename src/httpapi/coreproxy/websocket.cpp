// WebSocket streams of the core (traffic, logs, connections) through a raw
// tunnel over the client's taken-over connection.
#include <memory>

#include "base/json.h"
#include "httpapi/coreproxy/coreproxy.h"
#include "httpapi/coreproxy/sockio.h"
#include "httpapi/frame/server.h"
#include "logx/log.h"

namespace quorlan::httpapi {

namespace {

// A write that makes no progress for this long ends the tunnel.
constexpr std::chrono::seconds kTunnelWriteLimit{60};

void coreNotRunning(Response& res) { writeJSON(res, 502, Json{{"error", "core not running"}}); }

// Headers of the client's that never go into the opening handshake: its
// credentials and host are replaced, and the handshake has no body, so no
// field may frame one.
bool notForwarded(std::string_view name) {
  for (std::string_view h : {"Authorization", "Cookie", "Host", "Content-Length", "Transfer-Encoding"}) {
    if (EqualFold(name, h)) return true;
  }
  return false;
}

// The opening handshake as the core must see it: the controller secret in
// place of the caller's credentials, the caller's other headers unchanged.
std::string openingRequest(const Request& req, const Upstream& upstream) {
  std::string head = req.method + " " + upstreamTarget(req) + " HTTP/1.1\r\n";
  head += "Host: " + upstream.Address() + "\r\n";
  head += "Authorization: Bearer " + upstream.secret + "\r\n";
  for (const auto& [name, value] : req.headers.All()) {
    if (notForwarded(name)) continue;
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

bool isWebSocket(const Request& req) {
  return EqualFold(req.headers.Get("Upgrade"), "websocket") &&
         Lower(req.headers.Get("Connection")).find("upgrade") != std::string::npos;
}

bool upgradeWithoutBody(const Request& req) {
  if (req.method != "GET" || !req.body.empty() || req.bodyTooLarge || req.headers.Has("Transfer-Encoding")) {
    return false;
  }
  for (const std::string& length : req.headers.Values("Content-Length")) {
    if (length != "0") return false;
  }
  return true;
}

void tunnelWebSocket(Request& req, Response& res, const Upstream& upstream) {
  auto dialled = coreproxy::dialTCP(upstream.host, upstream.port, upstream.connectTimeout);
  if (!dialled) return coreNotRunning(res);
  // Owned by the takeover below; closed with it, also when the client left
  // before the takeover ran.
  auto core = std::make_shared<coreproxy::OwnedFd>(*dialled);
  if (!coreproxy::sendAll(core->get(), openingRequest(req, upstream), kTunnelWriteLimit)) return coreNotRunning(res);
  res.takeover = [core, idleLimit = upstream.idleLimit](int fd, std::string buffered) {
    coreproxy::OwnedFd client(fd);
    coreproxy::setBlocking(fd);
    coreproxy::relay(client.get(), core->get(), std::move(buffered), kTunnelWriteLimit, idleLimit);
  };
}

}  // namespace quorlan::httpapi
