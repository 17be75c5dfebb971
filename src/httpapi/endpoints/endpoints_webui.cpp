// /api/webui: the LAN web UI's switch, port and password. Only the server's
// command line may read or change them, so the endpoint answers callers of
// the control socket alone; the web UI itself cannot lift its own lock.
#include "httpapi/endpoints/endpoints.h"
#include "httpapi/webui/webui.h"

namespace quorlan::httpapi {

namespace {

bool has(const Json& body, std::string_view key) {
  if (!body.is_object()) return false;
  auto it = body.find(key);
  return it != body.end() && !it->is_null();
}

Result<webUIReq> decodeWebUIReq(const Request& req) {
  auto body = readJSON(req);
  if (!body) return Fail(body.error());
  bool enabled = false;
  int port = 0;
  std::string password;
  webUIReq out;
  JsonFields fields(*body);
  fields.Get("enabled", enabled).Get("port", port).Get("password", password).Get("clear_password", out.clear_password);
  if (auto ok = fields.Done(); !ok) return Fail(ok.error());
  if (has(*body, "enabled")) out.enabled = enabled;
  if (has(*body, "port")) out.port = port;
  if (has(*body, "password")) out.password = std::move(password);
  return out;
}

}  // namespace

Result<void> registerWebUIEndpoints(Server& srv, manager::Manager& m, std::shared_ptr<WebUI> web) {
  if (!web) web = std::make_shared<WebUI>(m);
  web->attach(srv);
  return srv.Bind("/api/webui", [&m, web](Request& req, Response& res) {
    if (!req.markers.localSocket) {
      writeJSON(res, 403, errObj("网页界面的开关、端口和密码只能在服务器的命令行里修改"));
      return;
    }
    if (req.method == "GET") return writeJSON(res, 200, manager::ToJson(m.WebUIStatus()));
    if (req.method != "POST") return methodNotAllowed(res, "GET, POST");
    auto change = decodeWebUIReq(req);
    if (!change) return writeJSON(res, 400, errObj(change.error()));
    if (auto applied = web->applyWebUI(*change); !applied) return writeJSON(res, 400, errObj(applied.error()));
    writeJSON(res, 200, manager::ToJson(m.WebUIStatus()));
  });
}

}  // namespace quorlan::httpapi
