/*
 * Sends each request the HttpFake receives to one of four routes by its path, then answers with
 * the oldest queued reply for that route, else its Always reply, else a default built from the
 * configured account. Queued replies, Always replies and the plan are shared with test code under
 * mu_. The default replies chain together: the login reply hands out the session token, the
 * get-subscription reply checks that token and returns a URL on this same server, and that URL's
 * plan request is checked against the subscription token.
 */
#include "fakes/panel_fake.h"

#include <nlohmann/json.hpp>

namespace quorlan::fakes {

PanelFake::PanelFake(Options options) : opts_(std::move(options)) {
  if (opts_.plan.empty()) opts_.plan = DefaultPlan();
  // The server is made last, once opts_ has its plan, because its handler captures this; as
  // server_ is declared last it is also destroyed first, so the server goes before the maps and
  // mutex its handler uses.
  server_ = std::make_unique<HttpFake>([this](const HttpRequest& req) { return handle(req); }, opts_.tls, opts_.port);
}

std::string PanelFake::DefaultPlan() {
  return "proxies:\n"
         "  - {name: node-a, type: ss, server: 192.0.2.10, port: 8388, cipher: aes-128-gcm, password: pw}\n"
         "proxy-groups:\n"
         "  - {name: Proxy, type: select, proxies: [node-a]}\n"
         "rules:\n"
         "  - MATCH,Proxy\n";
}

// The prefix is 13 bytes, so size 20 gives the prefix, 6 'x' and a newline, 20 bytes in all; any
// size under 14 returns the 11-byte "proxies: []" instead.
std::string PanelFake::PlanOfSize(size_t size) {
  std::string plan = "proxies: []\n#";
  if (size < plan.size() + 1) return "proxies: []";
  plan.append(size - plan.size() - 1, 'x');
  plan += '\n';
  return plan;
}

void PanelFake::Push(Route route, Reply reply) {
  std::lock_guard lock(mu_);
  // Each route keeps a FIFO queue; handle takes from the front, so pushes are answered in push
  // order.
  queued_[route].push_back(std::move(reply));
}

void PanelFake::Always(Route route, Reply reply) {
  std::lock_guard lock(mu_);
  // A later Always call replaces the earlier reply for the route; queued replies still come first.
  always_[route] = std::move(reply);
}

void PanelFake::Clear() {
  std::lock_guard lock(mu_);
  queued_.clear();
  // The plan set by SetPlan is kept.
  always_.clear();
}

void PanelFake::SetPlan(std::string plan) {
  std::lock_guard lock(mu_);
  // Locked because defaultReply reads opts_.plan under the same mutex while serving.
  opts_.plan = std::move(plan);
}

PanelFake::Route PanelFake::RouteOf(const HttpRequest& req) const {
  auto endsWith = [&](const std::string& suffix) {
    // Suffix matches let any prefix stand before the API path. The plan test matches
    // "/<subscribePath>/" anywhere in the path and runs only after both API suffixes fail.
    return req.path.size() >= suffix.size() && req.path.compare(req.path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (endsWith("/api/v1/passport/auth/login")) return Route::Login;
  if (endsWith("/api/v1/user/getSubscribe")) return Route::GetSubscribe;
  if (req.path.find("/" + opts_.subscribePath + "/") != std::string::npos) return Route::Plan;
  return Route::Other;
}

std::vector<HttpRequest> PanelFake::Requests(Route route) const {
  std::vector<HttpRequest> out;
  // Filters a copy of the server's record, so each call sees every request made so far.
  for (auto& r : server_->Requests()) {
    if (RouteOf(r) == route) out.push_back(std::move(r));
  }
  return out;
}

Reply PanelFake::handle(const HttpRequest& req) {
  Route route = RouteOf(req);
  {
    std::lock_guard lock(mu_);
    if (auto it = queued_.find(route); it != queued_.end() && !it->second.empty()) {
      Reply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (auto it = always_.find(route); it != always_.end()) return it->second;
  }
  return defaultReply(route, req);
}

Reply PanelFake::defaultReply(Route route, const HttpRequest& req) {
  using nlohmann::json;
  std::lock_guard lock(mu_);
  switch (route) {
    case Route::Login: {
      // With exceptions off, bad JSON parses to a discarded value, which is not an object, so it
      // gets the 400.
      json body = json::parse(req.body, nullptr, false);
      if (req.method != "POST" || !body.is_object()) return Reply::Json(400, R"({"message":"bad request"})");
      if (body.value("email", "") != opts_.email || body.value("password", "") != opts_.password) {
        return Reply::Json(422, R"({"message":"邮箱或密码错误"})");
      }
      // The token carries a "plain-" prefix while auth_data is the bare session token, and only
      // the bare token passes the Authorization check below.
      json reply = {{"data", {{"token", "plain-" + opts_.sessionToken}, {"auth_data", opts_.sessionToken}}}};
      return Reply::Json(200, reply.dump());
    }
    case Route::GetSubscribe: {
      if (req.Header("Authorization") != opts_.sessionToken) {
        return Reply::Json(403, R"({"message":"未登录或登陆已过期"})");
      }
      // The URL is built from this server's own Base, so a client that follows it comes back as
      // the Plan route.
      json data = {{"subscribe_url", server_->Base() + "/" + opts_.subscribePath + "/" + opts_.subToken},
                   {"token", opts_.subToken},
                   {"u", 100},
                   {"d", 200},
                   {"transfer_enable", 1073741824},
                   {"expired_at", 1767225600}};
      return Reply::Json(200, json{{"data", data}}.dump());
    }
    case Route::Plan: {
      // Plan routing guarantees a '/', so the token is the text after the last one.
      std::string token = req.path.substr(req.path.rfind('/') + 1);
      if (token != opts_.subToken) return Reply::Html(404, "<html><body>not found</body></html>");
      Reply r = Reply::Make(200, opts_.plan, "text/yaml; charset=utf-8");
      // The header is left out when userInfo is empty.
      if (!opts_.userInfo.empty()) r.headers.emplace_back("subscription-userinfo", opts_.userInfo);
      return r;
    }
    case Route::Other:
      break;
  }
  return Reply::Html(404, "<html><body>not found</body></html>");
}

}  // namespace quorlan::fakes
