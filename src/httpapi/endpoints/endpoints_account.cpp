// Sign-in, sign-out and the subscription refresh.
#include "httpapi/endpoints/endpoints.h"

namespace quorlan::httpapi {

using namespace std::chrono_literals;

Result<void> registerAccountEndpoints(Server& srv, manager::Manager& m) {
  std::vector<std::pair<const char*, Handler>> routes = {
      {"/api/login",
       [&srv, &m](Request& req, Response& res) {
         // A body that cannot be read as JSON gets a 400 with readJSON's error.
         auto body = readJSON(req);
         if (!body) return writeJSON(res, 400, errObj(body.error()));
         std::string email, password;
         if (auto fields = JsonFields(*body).Get("email", email).Get("password", password).Done(); !fields) {
           return writeJSON(res, 400, errObj(fields.error()));
         }
         // Empty credentials are refused before any job starts.
         if (email.empty() || password.empty()) return writeJSON(res, 400, errObj("缺少邮箱或密码"));
         // The job copies email and password but holds the manager by reference, so the manager
         // must outlive any job started here.
         JobWork work = [&m, email, password](const ContextPtr& ctx) -> Result<Json> {
           if (auto in = m.Login(ctx, email, password); !in) return Fail(in.error());
           return Json();
         };
         // An untrusted caller always signs in synchronously, so that its
         // session cookie comes with the same reply.
         if (wantWait(req) || !srv.trustedTransport(req)) {
           if (auto in = Server::runWait(req, 180s, work); !in) return writeJSON(res, 502, errObj(in.error()));
           // The session cookie is set only after Login succeeded, on this same reply.
           srv.setSession(res);
           Json out = srv.bareStatus(req);
           out["authorized"] = true;
           return writeJSON(res, 200, out);
         }
         // Trusted callers that did not ask to wait get a job handle instead, and no session
         // cookie is set on this path.
         Server::replyJob(res, "login", srv.startJob("login", 180s, work));
       }},
      {"/api/logout",
       [&srv, &m](Request&, Response& res) {
         // If Logout fails, the existing sessions are left in place.
         if (auto out = m.Logout(); !out) return writeJSON(res, 500, errObj(out.error()));
         srv.clearSessions();
         // Expires the browser's ql_sess cookie after every server-side session was dropped.
         res.headers.Add("Set-Cookie", "ql_sess=; Path=/; Max-Age=0");
         writeJSON(res, 200, Json{{"ok", true}});
       }},
      {"/api/update",
       [&srv, &m](Request& req, Response& res) {
         JobWork work = [&m](const ContextPtr& ctx) -> Result<Json> {
           if (auto refreshed = m.Refresh(ctx); !refreshed) return Fail(refreshed.error());
           return Json();
         };
         // By default the refresh runs as a job; a waiting caller gets the status after it
         // finishes, or a 502 with its error.
         if (!wantWait(req)) return Server::replyJob(res, "refresh", srv.startJob("refresh", 180s, work));
         if (auto done = Server::runWait(req, 180s, work); !done) return writeJSON(res, 502, errObj(done.error()));
         writeJSON(res, 200, srv.bareStatus(req));
       }},
  };
  for (auto& [path, handler] : routes) {
    // Binding stops at the first failure and returns it; routes bound before it stay bound.
    if (auto bound = srv.Bind(path, std::move(handler)); !bound) return bound;
  }
  return {};
}

}  // namespace quorlan::httpapi
