// Status, nodes, delay tests, traffic and logs.
#include "httpapi/endpoints/endpoints.h"
#include "logx/log.h"

namespace quorlan::httpapi {

using namespace std::chrono_literals;

namespace {

Json proxiesJson(const std::map<std::string, core::Proxy>& proxies) {
  Json out = Json::object();
  // Proxies are keyed by name, and std::map gives them in sorted name order.
  for (const auto& [name, proxy] : proxies) out[name] = core::ToJson(proxy);
  return out;
}

// The `group` of a body, or "" when the body does not decode.
std::string groupOf(const Request& req) {
  auto body = readJSON(req);
  // Any decode failure yields "", which the delay routes report as a missing group.
  if (!body || !body->is_object()) return "";
  std::string group;
  if (!JsonFields(*body).Get("group", group).Done()) return "";
  return group;
}

std::vector<std::string> lastLines(std::vector<std::string> lines, const std::string& n) {
  // n must be 1 to 9 digits, so stoul cannot overflow. Any other n, zero, or a count at or above
  // the size keeps every line. For example, 10 lines with n "3" erase the first 7 and keep the
  // last 3.
  if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) return lines;
  size_t keep = std::stoul(n);
  if (keep == 0 || keep >= lines.size()) return lines;
  lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  return lines;
}

}  // namespace

Json ManagerAdapter::Status(const ContextPtr& ctx) { return manager::ToJson(m_.Status(ctx)); }

Result<void> registerStatusEndpoints(Server& srv, manager::Manager& m) {
  std::vector<std::pair<const char*, Handler>> routes = {
      {"/api/status", [&srv](Request& req, Response& res) { writeJSON(res, 200, srv.statusResp(req)); }},
      {"/api/nodes",
       [&m](Request& req, Response& res) {
         // A failing core is answered with 502, since the fault lies beyond this API.
         auto nodes = m.Nodes(Context::WithTimeout(req.ctx, 8s));
         if (!nodes) return writeJSON(res, 502, errObj(nodes.error()));
         writeJSON(res, 200, proxiesJson(*nodes));
       }},
      {"/api/nodes/select",
       [&m](Request& req, Response& res) {
         auto body = readJSON(req);
         std::string group, name;
         if (!body) return writeJSON(res, 400, errObj(body.error()));
         if (auto fields = JsonFields(*body).Get("group", group).Get("name", name).Done(); !fields) {
           return writeJSON(res, 400, errObj(fields.error()));
         }
         // The selection goes straight to the controller with an 8s budget.
         auto selected = m.Controller().Select(Context::WithTimeout(req.ctx, 8s), group, name);
         if (!selected) return writeJSON(res, 502, errObj(selected.error()));
         writeJSON(res, 200, Json{{"ok", true}});
       }},
      {"/api/nodes/delay",
       [&m](Request& req, Response& res) {
         std::string group = groupOf(req);
         if (group.empty()) return writeJSON(res, 400, errObj("missing group"));
         // Delay tests get longer budgets than other core calls: 12s for a single delay and 15s
         // for a whole group.
         auto delay = m.NodeDelay(Context::WithTimeout(req.ctx, 12s), group);
         if (!delay) return writeJSON(res, 502, errObj(delay.error()));
         writeJSON(res, 200, Json{{"delay", *delay}});
       }},
      {"/api/nodes/delay_all",
       [&m](Request& req, Response& res) {
         std::string group = groupOf(req);
         if (group.empty()) return writeJSON(res, 400, errObj("missing group"));
         auto delays = m.GroupDelayAll(Context::WithTimeout(req.ctx, 15s), group);
         if (!delays) return writeJSON(res, 502, errObj(delays.error()));
         Json out = Json::object();
         for (const auto& [member, ms] : *delays) out[member] = ms;
         writeJSON(res, 200, Json{{"delays", out}});
       }},
      {"/api/traffic",
       [&m](Request& req, Response& res) {
         auto traffic = m.Traffic(Context::WithTimeout(req.ctx, 5s));
         if (!traffic) return writeJSON(res, 502, errObj(traffic.error()));
         writeJSON(res, 200, manager::ToJson(*traffic));
       }},
      {"/api/logs",
       [&m](Request& req, Response& res) {
         std::vector<std::string> core;
         // Each core log line passes through logx::Redact. The same n then trims the agent list
         // and the core list separately.
         for (const auto& line : m.Supervisor().RecentLog()) core.push_back(logx::Redact(line));
         const std::string n = req.Query("n");
         writeJSON(res, 200, Json{{"agent", lastLines(logx::Recent(), n)}, {"core", lastLines(std::move(core), n)}});
       }},
  };
  for (auto& [path, handler] : routes) {
    if (auto bound = srv.Bind(path, std::move(handler)); !bound) return bound;
  }
  return {};
}

// Registration stops at the first failure. The single uploads slot is shared, so an upload_id from
// the upload endpoints can be taken by the override check and save.
Result<void> RegisterEndpoints(Server& srv, manager::Manager& m, std::shared_ptr<WebUI> web) {
  if (auto r = registerStatusEndpoints(srv, m); !r) return r;
  if (auto r = registerConnectEndpoints(srv, m); !r) return r;
  if (auto r = registerWebUIEndpoints(srv, m, std::move(web)); !r) return r;
  if (auto r = registerProfileEndpoints(srv, m); !r) return r;
  auto uploads = std::make_shared<UploadSlot>(SlotTimes{});
  if (auto r = registerUploadEndpoints(srv, m, uploads); !r) return r;
  if (auto r = registerCustomListEndpoints(srv, m); !r) return r;
  if (auto r = registerOverrideEndpoints(srv, m, uploads); !r) return r;
  if (auto r = registerDiagEndpoints(srv, m); !r) return r;
  if (auto r = registerDashEndpoints(srv, m); !r) return r;
  if (auto r = registerUpdateEndpoints(srv, m); !r) return r;
  return registerAccountEndpoints(srv, m);
}

}  // namespace quorlan::httpapi
