// The profile endpoints: list, add by link, update, activate, edit, delete.
#include "httpapi/endpoints/endpoints.h"
#include "store/profiles.h"

namespace quorlan::httpapi {

using namespace std::chrono_literals;

namespace {

// Each limit is passed as both durations of jobEndpoint.
constexpr auto kAddLimit = 180s;
constexpr auto kUpdateLimit = 180s;
constexpr auto kSwitchLimit = 120s;

// The profile a request may name: the built-in one or an imported id. Any
// other text (a path separator, an upper-case letter) never reaches the manager.

// The request's "id", checked; false when the reply was written.
bool targetOf(const Json& body, Response& res, std::string& id) {
  // On either failure the reply is already written, so the caller only has to return.
  if (auto fields = JsonFields(body).Get("id", id).Done(); !fields) {
    writeJSON(res, 400, errObj(fields.error()));
    return false;
  }
  if (!validTarget(id)) {
    writeJSON(res, 400, errObj("配置不存在"));
    return false;
  }
  return true;
}

struct InputFields {
  std::string name, url, ua;
  int interval = 0;
};

// A decode failure writes the 400 reply here. The return value tells the caller whether to go on.
bool inputOf(const Json& body, Response& res, InputFields& in) {
  auto fields = JsonFields(body)
                    .Get("name", in.name)
                    .Get("url", in.url)
                    .Get("ua", in.ua)
                    .Get("interval_hours", in.interval)
                    .Done();
  if (!fields) writeJSON(res, 400, errObj(fields.error()));
  return fields.has_value();
}

}  // namespace

Json createdProfile(manager::Manager& m, const store::Profile& p) {
  // activated compares the profile now active with the new one, so it shows whether the activation
  // actually took effect.
  return Json{{"id", p.id}, {"name", p.name}, {"activated", m.ActiveProfile().id == p.id}};
}

std::optional<Json> profileReq(Request& req, Response& res, manager::Manager& m) {
  // The checks run in a fixed order: method, then body, then sign-in. A malformed body is
  // therefore reported before a missing sign-in, and an oversized body gets a fixed message
  // instead of the decode error.
  if (req.method != "POST") {
    writeJSON(res, 405, errObj("method not allowed"));
    return std::nullopt;
  }
  auto body = readJSON(req);
  if (!body) {
    writeJSON(res, 400, errObj(Is(body.error(), kBodyTooLarge) ? Error("请求过大") : body.error()));
    return std::nullopt;
  }
  if (!m.Store().HasCreds()) {
    writeJSON(res, 400, errObj(manager::kSignInFirst));
    return std::nullopt;
  }
  return std::move(*body);
}

Result<void> registerProfileEndpoints(Server& srv, manager::Manager& m) {
  std::vector<std::pair<const char*, Handler>> routes = {
      {"/api/profiles",
       [&m](Request&, Response& res) {
         auto list = m.Profiles();
         if (!list) return writeJSON(res, 400, errObj(list.error()));
         writeJSON(res, 200, manager::ToJson(*list));
       }},
      {"/api/profiles/add",
       [&srv, &m](Request& req, Response& res) {
         auto body = profileReq(req, res, m);
         if (!body) return;
         InputFields in;
         bool activate = false;
         if (!inputOf(*body, res, in)) return;
         if (auto fields = JsonFields(*body).Get("activate", activate).Done(); !fields) {
           return writeJSON(res, 400, errObj(fields.error()));
         }
         // in and activate are captured by value because the job may outlive this request.
         JobWork work = [&m, in, activate](const ContextPtr& ctx) -> Result<Json> {
           auto added = m.AddURLProfile(ctx, activate, in.name, in.url, in.ua, in.interval);
           if (!added) return Fail(added.error());
           return createdProfile(m, *added);
         };
         srv.jobEndpoint(req, res, "profile_add", kAddLimit, kAddLimit, 400, std::move(work));
       }},
      {"/api/profiles/update",
       [&srv, &m](Request& req, Response& res) {
         auto body = profileReq(req, res, m);
         std::string id;
         if (!body || !targetOf(*body, res, id)) return;
         JobWork work = [&m, id](const ContextPtr& ctx) -> Result<Json> {
           auto changed = m.UpdateProfile(ctx, id);
           if (!changed) return Fail(changed.error());
           return Json{{"id", id}, {"changed", *changed}};
         };
         // The id is part of the job name, so updates of different profiles run under distinct job
         // names. Adding and switching use one fixed name each.
         srv.jobEndpoint(req, res, "profile_update_" + id, kUpdateLimit, kUpdateLimit, 400, std::move(work));
       }},
      {"/api/profiles/activate",
       [&srv, &m](Request& req, Response& res) {
         auto body = profileReq(req, res, m);
         std::string id;
         if (!body || !targetOf(*body, res, id)) return;
         JobWork work = [&m, id](const ContextPtr&) -> Result<Json> {
           if (auto activated = m.ActivateProfile(id); !activated) return Fail(activated.error());
           return Json{{"id", id}};
         };
         srv.jobEndpoint(req, res, "profile_switch", kSwitchLimit, kSwitchLimit, 400, std::move(work));
       }},
      {"/api/profiles/edit",
       [&m](Request& req, Response& res) {
         auto body = profileReq(req, res, m);
         std::string id;
         InputFields in;
         // The checks short-circuit, and each helper writes its own 400, so a request gets at most
         // one error reply.
         if (!body || !targetOf(*body, res, id) || !inputOf(*body, res, in)) return;
         if (auto edited = m.EditProfile(id, in.name, in.url, in.ua, in.interval); !edited) {
           return writeJSON(res, 400, errObj(edited.error()));
         }
         writeJSON(res, 200, Json{{"ok", true}});
       }},
      {"/api/profiles/delete",
       [&m](Request& req, Response& res) {
         auto body = profileReq(req, res, m);
         std::string id;
         if (!body || !targetOf(*body, res, id)) return;
         // Edit and delete run synchronously. Manager errors are answered with 400, not with a
         // job.
         if (auto deleted = m.DeleteProfile(id); !deleted) return writeJSON(res, 400, errObj(deleted.error()));
         writeJSON(res, 200, Json{{"ok", true}});
       }},
  };
  for (auto& [path, handler] : routes) {
    if (auto bound = srv.Bind(path, std::move(handler)); !bound) return bound;
  }
  return {};
}

}  // namespace quorlan::httpapi
