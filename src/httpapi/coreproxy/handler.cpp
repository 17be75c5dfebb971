// The controller branch of the LAN handler.
#include "base/json.h"
#include "httpapi/coreproxy/coreproxy.h"
#include "httpapi/frame/server.h"

namespace quorlan::httpapi {

namespace {

void refuse(Response& res, int status, const std::string& message) {
  res.headers.Set("Access-Control-Allow-Origin", "*");
  writeJSON(res, status, Json{{"message", message}});
}

}  // namespace

Handler CoreHandler(Upstream upstream) {
  return [upstream = std::move(upstream)](Request& req, Response& res) {
    if (std::string why = coreDenied(req); !why.empty()) return refuse(res, 403, why);
    // A body beyond the door's limit was never read, so there is nothing
    // whole to forward.
    if (req.bodyTooLarge) return refuse(res, 413, "request body too large");
    if (isWebSocket(req)) {
      if (!upgradeWithoutBody(req)) return refuse(res, 400, "bad request: only a GET without a body may be upgraded");
      return tunnelWebSocket(req, res, upstream);
    }
    proxyToCore(req, res, upstream);
  };
}

}  // namespace quorlan::httpapi
