// The core dashboard's access token.
#include "httpapi/endpoints/endpoints.h"

namespace quorlan::httpapi {

namespace {

// `rotate` true asks for a new token; a body that does not decode asks for
// none.
bool wantsRotation(const Request& req) {
  auto body = readJSON(req);
  if (!body || !body->is_object()) return false;
  bool rotate = false;
  if (!JsonFields(*body).Get("rotate", rotate).Done()) return false;
  return rotate;
}

}  // namespace

Result<void> registerDashEndpoints(Server& srv, manager::Manager& m) {
  return srv.Bind("/api/dash/token", [&m](Request& req, Response& res) {
    auto token = wantsRotation(req) ? m.RotateDashSecret() : m.DashSecret();
    if (!token) return writeJSON(res, 500, errObj(token.error()));
    // A dashboard whose archive cannot be unpacked counts as not installed.
    const bool installed = m.DashboardInstalled() && m.EnsureDashboardExtracted().has_value();
    writeJSON(res, 200, Json{{"token", *token}, {"port", m.APIPort()}, {"path", "/ui/"}, {"installed", installed}});
  });
}

}  // namespace quorlan::httpapi
