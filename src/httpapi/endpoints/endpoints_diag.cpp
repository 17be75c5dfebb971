// The diagnostic report and the exit-address check. Both run waiting (with
// wait=1, the record is the reply) or as a named job whose result is the
// record; neither answers with an error status.
#include "httpapi/endpoints/endpoints.h"

namespace quorlan::httpapi {

using namespace std::chrono_literals;

Result<void> registerDiagEndpoints(Server& srv, manager::Manager& m) {
  std::vector<std::pair<const char*, Handler>> routes = {
      {"/api/ipcheck",
       [&srv, &m](Request& req, Response& res) {
         srv.jobEndpoint(req, res, "ipcheck", 40s, 25s, 500,
                         [&m](const ContextPtr& ctx) -> Result<Json> { return manager::ToJson(m.IPCheck(ctx)); });
       }},
      {"/api/diagnose",
       [&srv, &m](Request& req, Response& res) {
         srv.jobEndpoint(req, res, "diagnose", 60s, 45s, 500,
                         [&m](const ContextPtr& ctx) -> Result<Json> { return manager::ToJson(m.Diagnose(ctx)); });
       }},
  };
  for (auto& [path, handler] : routes) {
    if (auto bound = srv.Bind(path, std::move(handler)); !bound) return bound;
  }
  return {};
}

}  // namespace quorlan::httpapi
