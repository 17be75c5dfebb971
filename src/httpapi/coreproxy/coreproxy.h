// The core controller behind the LAN port: the dashboard's calls, admitted by
// the LAN handler with the dashboard token, are checked against the
// operations the daemon keeps for itself and relayed to the core's loopback
// controller with the controller secret in place of the token. Plain calls
// go through a reverse proxy, WebSocket streams through a raw tunnel.
#pragma once

#include <chrono>
#include <string>

#include "httpapi/frame/http.h"

namespace quorlan::httpapi {

// The core's controller as the daemon reaches it.
struct Upstream {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string secret;  // the controller secret, sent as "Bearer <secret>"
  std::chrono::milliseconds connectTimeout{5000};
  // A relay (a tunnel, a streamed reply) that carries no byte either way
  // for this long ends: the core's log stream may stay quiet for minutes,
  // and a dashboard keeps a live stream busy with its pings.
  std::chrono::milliseconds idleLimit{std::chrono::minutes(10)};

  std::string Address() const { return host + ":" + std::to_string(port); }
};

// The branch the LAN handler gives admitted controller calls: refused
// operations get 403 {"message": ...}; WebSocket upgrades are tunnelled,
// everything else is proxied.
Handler CoreHandler(Upstream upstream);

// Why the daemon refuses this controller call, or "" when it may pass. A
// PATCH /configs body is judged (at most 65536 bytes) and left in place for
// forwarding.
std::string coreDenied(Request& req);

// Upgrade: websocket and a Connection header that mentions upgrade.
bool isWebSocket(const Request& req);

// Whether an upgrade request may open a tunnel: a GET that announces no
// body. The tunnel passes the client's later bytes to the core unread, so a
// request whose body the door already took (and judged) must never reach the
// core with its length or transfer coding again: the core would take the
// bytes that follow as that body.
bool upgradeWithoutBody(const Request& req);

// The request's path (escaped again) and its query without `token`, as the
// target of the request line sent upstream.
std::string upstreamTarget(const Request& req);

// Opens the upstream, writes the opening handshake with the controller
// secret and hands the client's connection over to a relay in both
// directions. 502 {"error":"core not running"} when the core cannot be
// reached.
void tunnelWebSocket(Request& req, Response& res, const Upstream& upstream);

// A plain controller call: relayed with the controller secret, without the
// token and cookies; the reply is passed on as it arrives, so the core's
// endless streams reach the client line by line.
void proxyToCore(Request& req, Response& res, const Upstream& upstream);

}  // namespace quorlan::httpapi
