// The service plan's custom lists: /api/rules, /api/groups, /api/providers
// and /api/fake_ip_filter. GET answers the stored list; POST saves a whole
// new list through the manager (job "<name>_save", or ?wait=1) and answers
// the list as stored, re-read after the save.
#include "httpapi/endpoints/endpoints.h"
#include "manager/constants.h"
#include "store/store.h"

namespace quorlan::httpapi {

using namespace std::chrono_literals;

namespace {

template <class T>
Json jsonList(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(store::ToJson(item));
  return list;
}

template <class T, class Parse>
Result<std::vector<T>> listOf(const Json& body, const char* key, Parse parse) {
  std::vector<T> out;
  if (!body.is_object() || !body.contains(key) || body[key].is_null()) return out;
  if (!body[key].is_array()) return Fail("{}: not a list", key);
  for (const auto& entry : body[key]) {
    auto parsed = parse(entry);
    if (!parsed) return Fail(parsed.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

Result<std::string> domainOf(const Json& v) {
  if (!v.is_string()) return Fail("domains: not a string");
  return v.get<std::string>();
}

// One list's route: `read` gives the stored list as JSON, `save` decodes
// the posted list and hands it to the manager; `extra`, when set, adds
// keys to the GET reply.
struct ListRoute {
  const char* path;
  const char* key;
  const char* job;
  std::function<Json()> read;
  std::function<Result<void>(const Json& body)> save;
  std::function<void(Json& reply)> extra = nullptr;
};

Handler listHandler(Server& srv, ListRoute route) {
  return [&srv, route](Request& req, Response& res) {
    auto reply = [&route] { return Json{{route.key, route.read()}}; };
    if (req.method == "GET") {
      Json out = reply();
      if (route.extra) route.extra(out);
      return writeJSON(res, 200, out);
    }
    auto body = readJSON(req);
    if (!body) return writeJSON(res, 400, errObj(body.error()));
    srv.jobEndpoint(req, res, route.job, 120s, 120s, 400, [route, reply, posted = *body](const ContextPtr&) -> Result<Json> {
      if (auto saved = route.save(posted); !saved) return Fail(saved.error());
      return reply();
    });
  };
}

}  // namespace

Result<void> registerCustomListEndpoints(Server& srv, manager::Manager& m) {
  const store::Store& st = m.Store();
  std::vector<ListRoute> routes = {
      {"/api/rules", "rules", "rules_save", [&st] { return jsonList(st.LoadCustomRules()); },
       [&m](const Json& body) -> Result<void> {
         auto rules = listOf<mihomo::CustomRule>(body, "rules", store::CustomRuleFromJson);
         if (!rules) return Fail(rules.error());
         return m.SetCustomRules(std::move(*rules));
       },
       // While an imported profile runs, the rule editor offers the plan's
       // groups as targets, since the running core does not show them.
       [&m](Json& reply) {
         if (m.activeID() != manager::kServicePlan) reply["plan_groups"] = Json(m.PlanGroupNames());
       }},
      {"/api/groups", "groups", "groups_save", [&st] { return jsonList(st.LoadCustomGroups()); },
       [&m](const Json& body) -> Result<void> {
         auto groups = listOf<mihomo::CustomGroup>(body, "groups", store::CustomGroupFromJson);
         if (!groups) return Fail(groups.error());
         return m.SetCustomGroups(std::move(*groups));
       }},
      {"/api/providers", "providers", "providers_save", [&st] { return jsonList(st.LoadCustomProviders()); },
       [&m](const Json& body) -> Result<void> {
         auto providers = listOf<mihomo::CustomProvider>(body, "providers", store::CustomProviderFromJson);
         if (!providers) return Fail(providers.error());
         return m.SetCustomProviders(std::move(*providers));
       }},
      {"/api/fake_ip_filter", "domains", "fake_ip_filter_save", [&st] { return Json(st.LoadFakeIPFilter()); },
       [&m](const Json& body) -> Result<void> {
         auto domains = listOf<std::string>(body, "domains", domainOf);
         if (!domains) return Fail(domains.error());
         return m.SetFakeIPFilter(std::move(*domains));
       }},
  };
  for (auto& route : routes) {
    const char* path = route.path;
    if (auto bound = srv.Bind(path, listHandler(srv, std::move(route))); !bound) return bound;
  }
  return {};
}

}  // namespace quorlan::httpapi
