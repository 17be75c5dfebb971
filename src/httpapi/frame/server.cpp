/*
 * Implements the control API's server: a fixed route table, typed reading of JSON bodies, JSON
 * replies, the per-route checks, background jobs and cookie sessions. Endpoints are registered
 * with Bind or AddRoute into `routes_`, and Handler() then copies them into a lookup map wrapped
 * by logging and `flat=1`. BodyLimitFor runs the same wrapper checks on a request's head, so a
 * body the tree would refuse is never read. Jobs live in a JobTable that the detached job threads
 * share, and sessions sit in `sessions_` under `mu_`, written to `sessPath` after each change.
 */
#include "httpapi/frame/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

#include "base/random.h"
#include "logx/log.h"
#include "logx/own_text.h"
#include "store/store.h"

namespace quorlan::httpapi {

namespace {

constexpr size_t k64K = 64 * 1024;
constexpr size_t k1M = 1024 * 1024;
// 30 days in seconds (2,592,000), used both as the session expiry and as the cookie's Max-Age.
constexpr int64_t kSessionLife = 30LL * 24 * 3600;
constexpr const char* kSessionCookie = "ql_sess";

using M = MethodRule;
using C = CallerClass;

// The web UI's /api/webui/login and /api/webui/logout stand in front of the
// tree and are not part of it.
constexpr std::array<RouteRule, 45> kRoutes{{
    {"/api/login", M::PostOnly, C::Open, k64K},
    {"/api/logout", M::PostOnly, C::Authorized, k64K},
    {"/api/status", M::Any, C::Open, k64K},
    {"/api/connect", M::PostOnly, C::Authorized, k64K},
    {"/api/disconnect", M::PostOnly, C::Authorized, k64K},
    {"/api/update", M::PostOnly, C::Authorized, k64K},
    {"/api/nodes", M::Any, C::Authorized, k64K},
    {"/api/nodes/select", M::PostOnly, C::Authorized, k64K},
    {"/api/nodes/delay", M::PostOnly, C::Authorized, k64K},
    {"/api/nodes/delay_all", M::PostOnly, C::Authorized, k64K},
    {"/api/mode", M::PostOnly, C::Authorized, k64K},
    {"/api/logs", M::Any, C::Authorized, k64K},
    {"/api/reconnect", M::PostOnly, C::Authorized, k64K},
    {"/api/reload", M::PostOnly, C::Authorized, k64K},
    {"/api/firewall", M::PostOnly, C::Authorized, k64K},
    {"/api/traffic", M::Any, C::Authorized, k64K},
    {"/api/ipcheck", M::PostOnly, C::Authorized, k64K},
    {"/api/diagnose", M::PostOnly, C::Authorized, k64K},
    {"/api/update/check", M::GetOrPost, C::Authorized, k64K},
    {"/api/update/apply", M::PostOnly, C::Authorized, k64K},
    {"/api/settings", M::GetOrPost, C::Authorized, k1M},
    {"/api/rules", M::GetOrPost, C::Authorized, kAPIBodyLimit},
    {"/api/fake_ip_filter", M::GetOrPost, C::Authorized, kAPIBodyLimit},
    {"/api/groups", M::GetOrPost, C::Authorized, kAPIBodyLimit},
    {"/api/providers", M::GetOrPost, C::Authorized, kAPIBodyLimit},
    {"/api/profiles", M::Any, C::Authorized, k64K},
    {"/api/profiles/add", M::Any, C::Authorized, k64K},
    {"/api/profiles/upload/begin", M::Any, C::Authorized, k64K},
    {"/api/profiles/upload/chunk", M::Any, C::Authorized, 256 * 1024},
    {"/api/profiles/upload/finish", M::Any, C::Authorized, k64K},
    {"/api/profiles/update", M::Any, C::Authorized, k64K},
    {"/api/profiles/activate", M::Any, C::Authorized, k64K},
    {"/api/profiles/edit", M::Any, C::Authorized, k64K},
    {"/api/profiles/delete", M::Any, C::Authorized, k64K},
    {"/api/override/info", M::PostOnly, C::Authorized, k64K},
    {"/api/override/open", M::PostOnly, C::Authorized, k64K},
    {"/api/override/read", M::PostOnly, C::Authorized, k64K},
    {"/api/override/check", M::PostOnly, C::Authorized, k64K},
    {"/api/override/save", M::PostOnly, C::Authorized, k64K},
    {"/api/override/report", M::PostOnly, C::Authorized, k64K},
    {"/api/override/delete", M::PostOnly, C::Authorized, k64K},
    {"/api/dash/token", M::PostOnly, C::Authorized, k64K},
    {"/api/dash/install", M::PostOnly, C::Authorized, k64K},
    {"/api/tun/confirm", M::PostOnly, C::AuthorizedServer, 1024},
    {"/api/webui", M::Any, C::ServerOnly, k64K},
}};

// Whole Unix seconds; the default for ServerOptions::now.
int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Gives the type words used in the "cannot unmarshal" messages; any other type, null included,
// reads as "null".
const char* jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "null";
  }
}

void notFound(Response& res) { res.Write(404, "text/plain; charset=utf-8", "404 page not found\n"); }

}  // namespace

// A view over kRoutes, so callers can iterate the table without knowing its size.
const std::span<const RouteRule> kRouteTable{kRoutes};

// Linear scan with exact, case-sensitive matching; a trailing slash or a query makes a different
// path, and an unknown path gives nullptr.
const RouteRule* FindRoute(std::string_view path) {
  for (const auto& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

const Sentinel kBodyTooLarge{"http: request body too large"};

// Leaves out empty or zero fields: a job that is running and has no result gives only
// {"running":true,"done":false,"started_at":...}.
Json JobJSON(const JobState& job) {
  Json out = Json::object();
  out["running"] = job.running;
  out["done"] = job.done;
  if (!job.error.empty()) out["error"] = job.error;
  if (job.startedAt != 0) out["started_at"] = job.startedAt;
  if (job.finishedAt != 0) out["finished_at"] = job.finishedAt;
  if (!job.result.is_null()) out["result"] = job.result;
  return out;
}

// ---- JSON ---------------------------------------------------------------

Result<Json> readJSON(const Request& req) {
  // A body cut off at the listener's limit gives the kBodyTooLarge sentinel, so handlers can tell
  // it apart from bad JSON. An empty or whitespace-only body gives "EOF".
  if (req.bodyTooLarge) return Fail(Error(kBodyTooLarge));
  size_t start = req.body.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return Fail("EOF");
  return ParseFirstJson(req.body);
}

// A null body is accepted without error: field() then finds nothing, so every Get leaves its
// output as it was.
JsonFields::JsonFields(const Json& value) : value_(value) {
  if (!value_.is_object() && !value_.is_null()) {
    err_ = Error(fmt::format("json: cannot unmarshal {} into value of type object", jsonTypeName(value_)));
  }
}

// Once an error is recorded, every later Get is a no-op. A key whose value is null counts as
// missing.
const Json* JsonFields::field(std::string_view key) {
  if (err_ || !value_.is_object()) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonFields::typeError(std::string_view key, const Json& got, std::string_view want) {
  // Only the first type error is kept, so Done reports the earliest bad field.
  if (!err_) err_ = Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", jsonTypeName(got), key, want));
}

JsonFields& JsonFields::Get(std::string_view key, bool& out) {
  if (const Json* v = field(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else typeError(key, *v, "bool");
  }
  return *this;
}

JsonFields& JsonFields::Get(std::string_view key, int64_t& out) {
  if (const Json* v = field(key)) {
    // Unsigned values above INT64_MAX are refused (18446744073709551615 is a type error); floats
    // fail is_number_integer and are refused too.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
      out = v->get<int64_t>();
    } else {
      typeError(key, *v, "int64");
    }
  }
  return *this;
}

JsonFields& JsonFields::Get(std::string_view key, int& out) {
  if (const Json* v = field(key)) {
    // Unsigned values must be at most INT32_MAX and signed ones must lie in the int32 range:
    // 3000000000 fails, -5 fits, 1.5 fails because it is not an integer.
    const bool fits = v->is_number_unsigned() ? v->get<uint64_t>() <= INT32_MAX
                                              : v->is_number_integer() && v->get<int64_t>() >= INT32_MIN &&
                                                    v->get<int64_t>() <= INT32_MAX;
    if (fits) {
      out = static_cast<int>(v->get<int64_t>());
    } else {
      typeError(key, *v, "int");
    }
  }
  return *this;
}

JsonFields& JsonFields::Get(std::string_view key, uint64_t& out) {
  if (const Json* v = field(key)) {
    // A negative integer such as -1 is a type error; floats are refused.
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
      out = v->get<uint64_t>();
    } else {
      typeError(key, *v, "uint64");
    }
  }
  return *this;
}

JsonFields& JsonFields::Get(std::string_view key, double& out) {
  if (const Json* v = field(key)) {
    // Integers are accepted too and converted to double.
    if (v->is_number()) out = v->get<double>();
    else typeError(key, *v, "float64");
  }
  return *this;
}

JsonFields& JsonFields::Get(std::string_view key, std::string& out) {
  if (const Json* v = field(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else typeError(key, *v, "string");
  }
  return *this;
}

// All or nothing: on the first non-string item the error names that item's type, and `out` keeps
// its old contents.
JsonFields& JsonFields::Get(std::string_view key, std::vector<std::string>& out) {
  if (const Json* v = field(key)) {
    if (!v->is_array()) {
      typeError(key, *v, "[]string");
      return *this;
    }
    std::vector<std::string> items;
    for (const auto& item : *v) {
      if (!item.is_string()) {
        typeError(key, item, "string");
        return *this;
      }
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
  }
  return *this;
}

// Unlike the typed Gets, this does not go through field(), so an explicit null value is copied
// into `out`, and any type is accepted.
JsonFields& JsonFields::Get(std::string_view key, Json& out) {
  if (err_ || !value_.is_object()) return *this;
  if (auto it = value_.find(key); it != value_.end()) out = *it;
  return *this;
}

Result<void> JsonFields::Done() const {
  if (err_) return std::unexpected(*err_);
  return {};
}

// Replaces any body already written and sets the status; Content-Type is set with Set, so an
// earlier value is overwritten.
void writeJSON(Response& res, int status, const Json& value) {
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  res.body = JsonText(value);
  res.body += '\n';
}

// The message passes through redaction before it reaches the client.
Json errObj(const Error& err) {
  Json out = Json::object();
  out["error"] = logx::RedactError(err);
  return out;
}

Json errObj(std::string_view message) {
  Json out = Json::object();
  out["error"] = logx::Redact(message);
  return out;
}

// The Allow header lists the methods the route admits, for example "GET, POST".
void methodNotAllowed(Response& res, std::string_view allowed) {
  res.headers.Set("Allow", std::string(allowed));
  writeJSON(res, 405, errObj("method not allowed"));
}

bool wantWait(const Request& req) { return req.Query("wait") == "1"; }

// ---- Server -------------------------------------------------------------

Server::Server(ManagerView& mgr, ServerOptions options) : mgr_(mgr), opts_(std::move(options)) {
  // The clock must be set before loadSessions, which uses now() to drop expired entries.
  if (!opts_.now) opts_.now = unixNow;
  loadSessions();
}

// Cancels the jobs and waits up to 10 s; threads still running after that keep only the shared
// JobTable alive.
Server::~Server() { stopJobs(std::chrono::seconds(10)); }

// The method rule, caller class and body limit come from the table entry, not from the caller.
Result<void> Server::Bind(std::string_view path, httpapi::Handler handler) {
  const RouteRule* rule = FindRoute(path);
  if (rule == nullptr) return Fail("route {}: not in the route table", path);
  std::lock_guard lock(routesMu_);
  for (const auto& r : routes_) {
    if (r.path == path) return Fail("route {}: bound twice", path);
  }
  // Held in `routes_` only; trees built before this call do not see it.
  routes_.push_back(Route{std::string(path), rule->method, rule->caller, std::move(handler), rule->maxBody});
  return {};
}

void Server::AddRoute(std::string path, MethodRule method, CallerClass caller, httpapi::Handler handler,
                      size_t maxBody) {
  std::lock_guard lock(routesMu_);
  // Unlike Bind, a path that is already present is replaced instead of refused, and it is not
  // checked against the table.
  std::erase_if(routes_, [&](const Route& r) { return r.path == path; });
  routes_.push_back(Route{std::move(path), method, caller, std::move(handler), maxBody});
}

// Looks at bound routes first, so an AddRoute limit wins over the table. It then tries the table
// and then the path from its "/api/" on, for example "/gw/api/rules" becomes "/api/rules" and gets
// kAPIBodyLimit.
size_t Server::BodyLimit(std::string_view path) const {
  auto lookup = [&](std::string_view p) -> std::optional<size_t> {
    {
      // The lock is released before FindRoute, which reads only the constant table.
      std::lock_guard lock(routesMu_);
      for (const auto& r : routes_) {
        if (r.path == p) return r.maxBody;
      }
    }
    if (const RouteRule* rule = FindRoute(p)) return rule->maxBody;
    return std::nullopt;
  };
  if (auto n = lookup(path)) return *n;
  // `api > 0` skips a second lookup of a path that already starts with "/api/".
  if (size_t api = path.find("/api/"); api != std::string_view::npos && api > 0) {
    if (auto n = lookup(path.substr(api))) return *n;
  }
  return kDefaultBodyLimit;
}

size_t Server::BodyLimitFor(const Request& head) {
  std::optional<Route> route;
  {
    std::lock_guard lock(routesMu_);
    for (const auto& r : routes_) {
      if (r.path == head.path) {
        // Copies the rule fields without the handler, so the checks below run outside `routesMu_`.
        route = Route{{}, r.method, r.caller, nullptr, r.maxBody};
        break;
      }
    }
  }
  // Static files and unknown paths are answered without a body.
  if (!route) return 0;
  // The refusal is thrown away; only the yes or no matters here, and the tree gives the real reply
  // later.
  Response refusal;
  if (!passesWrappers(route->method, route->caller, head, refusal)) return 0;
  // An unauthenticated caller on an Open route such as /api/login (64 KiB) gets min(64 KiB,
  // kUntrustedBodyLimit).
  return authorized(head) ? route->maxBody : std::min(route->maxBody, kUntrustedBodyLimit);
}

// The order decides the reply: an unauthenticated GET to /api/tun/confirm gets 401, not 405, and
// only an authorized POST reaches the edition check and its 404.
bool Server::passesWrappers(MethodRule method, CallerClass caller, const Request& req, Response& res) {
  const bool needsAuth = caller == CallerClass::Authorized || caller == CallerClass::AuthorizedServer;
  const bool serverOnly = caller == CallerClass::AuthorizedServer || caller == CallerClass::ServerOnly;
  if (needsAuth && !authorized(req)) {
    writeJSON(res, 401, errObj("unauthorized"));
    return false;
  }
  if (method == MethodRule::PostOnly && req.method != "POST") {
    methodNotAllowed(res, "POST");
    return false;
  }
  if (method == MethodRule::GetOrPost && req.method != "GET" && req.method != "POST") {
    methodNotAllowed(res, "GET, POST");
    return false;
  }
  if (serverOnly && opts_.edition != platform::Edition::Server) {
    writeJSON(res, 404, errObj("not available on this platform"));
    return false;
  }
  return true;
}

httpapi::Handler Server::wrap(const Route& route) {
  // Copies the rule and handler, but captures `this`, so the Server must outlive every tree built
  // from it.
  return [this, method = route.method, caller = route.caller, handler = route.handler](Request& req, Response& res) {
    if (passesWrappers(method, caller, req, res)) handler(req, res);
  };
}

httpapi::Handler Server::Handler() {
  // A snapshot of `routes_` taken now; the map is shared by the returned lambdas and never changes
  // afterwards.
  auto table = std::make_shared<std::unordered_map<std::string, httpapi::Handler>>();
  {
    std::lock_guard lock(routesMu_);
    for (const auto& r : routes_) (*table)[r.path] = wrap(r);
  }
  const bool files = !opts_.staticDir.empty();
  // Only exact path matches reach a route; every other path goes to the static files, or gets a
  // 404 when there is no `staticDir`.
  httpapi::Handler tree = [this, table, files](Request& req, Response& res) {
    if (auto it = table->find(req.path); it != table->end()) {
      it->second(req, res);
    } else if (files) {
      serveStatic(req, res);
    } else {
      notFound(res);
    }
  };
  // flatten: with flat=1 every status becomes 200; clients look for "error".
  httpapi::Handler flatten = [tree = std::move(tree)](Request& req, Response& res) {
    tree(req, res);
    // Applied after the tree has replied, so 401, 404 and 405 also come back as 200, with the body
    // unchanged.
    if (req.Query("flat") == "1") res.status = 200;
  };
  // logMiddleware: the path only; the query may hold the local key.
  return [flatten = std::move(flatten)](Request& req, Response& res) {
    logx::Debugf("{} {}", req.method, req.path);
    flatten(req, res);
  };
}

void Server::serveStatic(Request& req, Response& res) const {
  // The handler sets Cache-Control itself and passes an empty value to ServeFiles.
  res.headers.Set("Cache-Control", "no-store");
  ServeFiles(opts_.staticDir, req, res, "");
}

// A trusted transport passes without a cookie; otherwise a live session cookie is needed.
bool Server::authorized(const Request& req) { return trustedTransport(req) || validSession(req); }

// ---- jobs ---------------------------------------------------------------

bool Server::startJob(const std::string& name, Clock::duration timeout, JobWork work) {
  // The thread holds its own reference to the table, so it never touches the Server itself.
  auto table = jobs_;
  uint64_t gen;
  ContextPtr ctx;
  {
    std::lock_guard lock(table->mu);
    auto it = table->jobs.find(name);
    // Only a running job blocks a restart; a finished one of the same name is overwritten, result
    // included.
    if (it != table->jobs.end() && it->second.state.running) return false;
    Job& job = table->jobs[name];
    job.state = JobState{};
    job.state.running = true;
    job.state.startedAt = now();
    // Each start gets a fresh generation; the finishing thread writes its outcome only into an
    // entry that still carries that generation.
    job.generation = gen = ++table->generation;
    // Counts the live threads that stopJobs waits on.
    ++table->running;
    // The job outlives the request: its context hangs off the server's.
    ctx = Context::WithTimeout(table->ctx, timeout);
  }
  // Captures a copy of the clock instead of `this`, for the same reason as `table`.
  std::thread([table, clock = opts_.now, name, gen, ctx, work = std::move(work)] {
    Result<Json> out = Result<Json>(Json());
    try {
      // An exception from the work becomes the job's error, so `running` is always decremented.
      out = work(ctx);
    } catch (const std::exception& e) {
      out = Fail("{}", e.what());
    }
    // Ends the timeout context as soon as the work returns.
    ctx->Cancel();
    std::lock_guard lock(table->mu);
    auto it = table->jobs.find(name);
    if (it != table->jobs.end() && it->second.generation == gen) {
      JobState& st = it->second.state;
      st.running = false;
      st.done = true;
      st.finishedAt = clock();
      if (out) {
        st.result = std::move(*out);
      } else {
        // Errors are stored redacted, as the status reply shows them to clients.
        st.error = logx::RedactError(out.error());
      }
    }
    --table->running;
    // Wakes stopJobs, which re-checks `running` under the same mutex.
    table->cv.notify_all();
  }).detach();
  return true;
}

bool Server::stopJobs(Clock::duration limit) {
  // Cancels the parent context first, so waiting below only covers jobs that ignore cancellation.
  jobs_->ctx->Cancel();
  std::unique_lock lock(jobs_->mu);
  if (jobs_->cv.wait_for(lock, limit, [&] { return jobs_->running == 0; })) return true;
  logx::Warnf("api: {} job(s) still running at shutdown", jobs_->running);
  return false;
}

std::map<std::string, JobState> Server::jobsSnapshot() const {
  // Copies the states under the lock, so callers can read them without holding it.
  std::lock_guard lock(jobs_->mu);
  std::map<std::string, JobState> out;
  for (const auto& [name, job] : jobs_->jobs) out.emplace(name, job.state);
  return out;
}

void Server::replyJob(Response& res, const std::string& name, bool started) {
  Json out = Json::object();
  out["ok"] = true;
  out["job"] = name;
  if (!started) out["already_running"] = true;
  writeJSON(res, 200, out);
}

// A zero or negative timeout adds no deadline of its own; the request's context still ends the
// work if the client disconnects.
Result<Json> Server::runWait(const Request& req, Clock::duration timeout, const JobWork& work) {
  ContextPtr ctx = timeout > Clock::duration::zero() ? Context::WithTimeout(req.ctx, timeout)
                                                     : Context::WithCancel(req.ctx);
  auto out = work(ctx);
  ctx->Cancel();
  return out;
}

void Server::jobEndpoint(Request& req, Response& res, const std::string& name, Clock::duration jobLimit,
                         Clock::duration waitLimit, int errStatus, JobWork work,
                         const std::function<void()>& notStarted) {
  if (wantWait(req)) {
    auto out = runWait(req, waitLimit, work);
    if (!out) {
      writeJSON(res, errStatus, errObj(out.error()));
      return;
    }
    // A null result is replied as {"ok":true}.
    writeJSON(res, 200, out->is_null() ? Json{{"ok", true}} : *out);
    return;
  }
  const bool started = startJob(name, jobLimit, std::move(work));
  // Runs before the reply is written, so it may still change `res`.
  if (!started && notStarted) notStarted();
  replyJob(res, name, started);
}

Json Server::bareStatus(const Request& req) {
  // A status that waits for nothing ends before anyone would look at its
  // deadline: a lazy one costs the timer thread nothing.
  return mgr_.Status(Context::WithLazyTimeout(req.ctx, kStatusLimit));
}

Json Server::statusResp(const Request& req) {
  Json out = bareStatus(req);
  // A manager record that is not an object is replaced by an empty object, so the keys below can
  // be added.
  if (!out.is_object()) out = Json::object();
  const bool auth = authorized(req);
  out["authorized"] = auth;
  if (auth) {
    // Job states are shown only to authorized callers, and the key is left out when no job has
    // run.
    auto jobs = jobsSnapshot();
    if (!jobs.empty()) {
      Json j = Json::object();
      for (const auto& [name, st] : jobs) j[name] = JobJSON(st);
      out["jobs"] = std::move(j);
    }
  }
  if (req.markers.webUI) out["webui_session"] = true;
  return out;
}

// ---- API sessions -------------------------------------------------------

void Server::setSession(Response& res) {
  std::string token = randToken();
  {
    std::lock_guard lock(mu_);
    // The file is written while `mu_` is held, so concurrent logins save in order.
    sessions_[token] = now() + kSessionLife;
    saveSessionsLocked();
  }
  // Max-Age equals the server-side expiry, so the cookie and the session end together.
  res.headers.Add("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax", kSessionCookie,
                                            token, kSessionLife));
}

bool Server::validSession(const Request& req) {
  auto token = req.Cookie(kSessionCookie);
  // A missing or empty cookie never matches, even if the map somehow holds an empty token.
  if (!token || token->empty()) return false;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(*token);
  // Expired entries stay in the map but fail here: the expiry must be strictly after now.
  return it != sessions_.end() && now() < it->second;
}

void Server::clearSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
  saveSessionsLocked();
}

size_t Server::sessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// Must be called with `mu_` held. Expired tokens are left out of the file but not removed from the
// map, and sorting keeps the file's order stable.
void Server::saveSessionsLocked() {
  if (opts_.sessPath.empty()) return;
  const int64_t t = now();
  Json out = Json::object();
  std::vector<std::pair<std::string, int64_t>> live;
  for (const auto& [token, exp] : sessions_) {
    if (exp > t) live.emplace_back(token, exp);
  }
  std::sort(live.begin(), live.end());
  for (auto& [token, exp] : live) out[token] = exp;
  size_t slash = opts_.sessPath.find_last_of('/');
  // "/sess.json" gives dir "/" and name "sess.json"; "a/b/c" gives "a/b" and "c"; a bare name goes
  // to ".".
  std::string dir = slash == std::string::npos ? "." : opts_.sessPath.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? opts_.sessPath : opts_.sessPath.substr(slash + 1);
  if (auto w = store::writeFileAtomic(dir, name, JsonText(out), 0600); !w) {
    // A failed write is only logged at debug level; the sessions stay valid in memory.
    logx::Debugf("api sessions: {}", w.error());
  }
}

void Server::loadSessions() {
  if (opts_.sessPath.empty()) return;
  auto text = store::ReadFile(opts_.sessPath);
  // A missing file, unreadable text or a non-object all leave the sessions empty.
  if (!text) return;
  auto parsed = ParseFirstJson(*text);
  if (!parsed || !parsed->is_object()) return;
  std::unordered_map<std::string, int64_t> loaded;
  const int64_t t = now();
  for (const auto& [token, exp] : parsed->items()) {
    // One expiry that is not an int64 abandons the whole load, and no session from the file is
    // kept.
    if (!exp.is_number_integer() || (exp.is_number_unsigned() && exp.get<uint64_t>() > INT64_MAX)) return;
    if (exp.get<int64_t>() > t) loaded[token] = exp.get<int64_t>();
  }
  std::lock_guard lock(mu_);
  sessions_ = std::move(loaded);
}

}  // namespace quorlan::httpapi
