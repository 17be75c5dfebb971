// The control API's server record and its handler tree.
//
// One Server per daemon. Endpoints bind their handlers to the paths of the
// route table (kRouteTable), which fixes each path's method rule, caller
// class and body limit; Handler() builds the tree around them: logging,
// `flat=1`, the exact path table and the static files at "/".
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpapi/frame/http.h"
#include "platform/platform.h"

namespace quorlan::httpapi {

// What the frame needs of the manager. The manager implements it; tests
// use a small fake.
class ManagerView {
 public:
  virtual ~ManagerView() = default;
  // The manager's status record as a JSON object (keys in their order),
  // within the limit of `ctx`.
  virtual Json Status(const ContextPtr& ctx) = 0;
};

// Method rule of a route.
enum class MethodRule {
  Any,        // no method check in the frame (the handler may check)
  PostOnly,   // POST
  GetOrPost,  // GET, POST
};

// Caller class of a route.
enum class CallerClass {
  Open,              // no check
  Authorized,        // wrapped by auth
  AuthorizedServer,  // auth, then serverOnly
  ServerOnly,        // serverOnly (the handler admits control-socket callers itself)
};

struct RouteRule {
  std::string_view path;
  MethodRule method;
  CallerClass caller;
  size_t maxBody;  // request body limit at the listener
};

inline constexpr size_t kAPIBodyLimit = 4 * 1024 * 1024;
// How long a status reply may take (the core's version is asked within it).
inline constexpr Clock::duration kStatusLimit = std::chrono::seconds(8);

// The API's route table: every path the tree may serve besides "/".
extern const std::span<const RouteRule> kRouteTable;
const RouteRule* FindRoute(std::string_view path);

// State of one named job, as shown under "jobs" in the status reply.
struct JobState {
  bool running = false;
  bool done = false;
  std::string error;
  int64_t startedAt = 0;
  int64_t finishedAt = 0;
  Json result;  // null when none
};
Json JobJSON(const JobState& job);

// The work of a job: a context (the job's own or the request's) in, the
// result (or an error) out.
using JobWork = std::function<Result<Json>(const ContextPtr&)>;

// Raised by readJSON when the body went over the route's limit.
extern const Sentinel kBodyTooLarge;  // "http: request body too large"

// Decodes the first JSON value of the body; what follows it is ignored.
Result<Json> readJSON(const Request& req);

// Reads fields of a decoded body into plain values: keys the target lacks are
// ignored, missing keys keep their value, a wrong type is an error naming
// the field (null leaves the value as it is).
class JsonFields {
 public:
  explicit JsonFields(const Json& value);
  JsonFields& Get(std::string_view key, bool& out);
  JsonFields& Get(std::string_view key, int& out);
  JsonFields& Get(std::string_view key, int64_t& out);
  JsonFields& Get(std::string_view key, uint64_t& out);
  JsonFields& Get(std::string_view key, double& out);
  JsonFields& Get(std::string_view key, std::string& out);
  JsonFields& Get(std::string_view key, std::vector<std::string>& out);
  JsonFields& Get(std::string_view key, Json& out);
  // The first problem met, if any.
  Result<void> Done() const;

 private:
  const Json* field(std::string_view key);
  void typeError(std::string_view key, const Json& got, std::string_view want);

  const Json& value_;
  std::optional<Error> err_;
};

// Content-Type JSON, the status, then the value and a newline, with <, > and
// & escaped.
void writeJSON(Response& res, int status, const Json& value);
// {"error": <redacted message>}.
Json errObj(const Error& err);
Json errObj(std::string_view message);
void methodNotAllowed(Response& res, std::string_view allowed);

// `wait` is exactly "1".
bool wantWait(const Request& req);

struct ServerOptions {
  std::string staticDir;  // served at "/" when set
  std::string sessPath;   // sessions.json; "" keeps sessions in memory only
  platform::Edition edition = platform::Current();
  // Unix seconds; tests move time.
  std::function<int64_t()> now;
};

class Server {
 public:
  Server(ManagerView& mgr, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds an endpoint to a path of the route table. Fails for a path the
  // table does not have or one already bound.
  Result<void> Bind(std::string_view path, httpapi::Handler handler);
  // Adds a route outside the table (used by tests and by front handlers).
  void AddRoute(std::string path, MethodRule method, CallerClass caller, httpapi::Handler handler,
                size_t maxBody = kAPIBodyLimit);

  // The whole tree; built anew on each call (routes bound later are not in
  // trees built before), all trees share this Server.
  httpapi::Handler Handler();
  // The route table's body limit for a request path. A path with a gateway
  // prefix in front of "/api/" gets its route's limit too.
  size_t BodyLimit(std::string_view path) const;
  // The body the tree lets a request bring, from its head: none for a path
  // outside the routes or a request the route's wrappers refuse; the
  // route's limit for an authorized caller; at most kUntrustedBodyLimit
  // for anyone else.
  size_t BodyLimitFor(const Request& head);
  // BodyLimitFor in the shape of the listener's option.
  httpapi::BodyLimiter BodyLimiter() {
    return [this](const Request& head) { return BodyLimitFor(head); };
  }

  // The doors of the control API (see trust.h for the rules), each with the
  // body limiter that decides as the door does.
  httpapi::Handler GatewayHandler(std::string prefix);
  httpapi::BodyLimiter GatewayBodyLimiter(std::string prefix);
  httpapi::Handler LocalHandler();
  httpapi::BodyLimiter LocalBodyLimiter();

  bool trustedTransport(const Request& req) const;
  bool authorized(const Request& req);

  // Jobs. startJob returns false when a job of the name is still running.
  bool startJob(const std::string& name, Clock::duration timeout, JobWork work);
  std::map<std::string, JobState> jobsSnapshot() const;
  // Replies 200 {"ok":true,"job":name} (plus "already_running":true).
  static void replyJob(Response& res, const std::string& name, bool started);
  // Runs `work` inside the request under `timeout` (zero: no limit of its
  // own); the request's context ends it when the client goes away.
  static Result<Json> runWait(const Request& req, Clock::duration timeout, const JobWork& work);
  // The usual job endpoint: with wait=1 the work runs in the request and its
  // outcome is the reply (errors with `errStatus`); otherwise the job starts.
  // `notStarted` runs when a job of that name is already running.
  void jobEndpoint(Request& req, Response& res, const std::string& name, Clock::duration jobLimit,
                   Clock::duration waitLimit, int errStatus, JobWork work,
                   const std::function<void()>& notStarted = {});

  // The status reply: the manager's record plus authorized, jobs and
  // webui_session.
  Json statusResp(const Request& req);
  // The manager's status record alone, built within kStatusLimit.
  Json bareStatus(const Request& req);

  // API sessions.
  void setSession(Response& res);
  bool validSession(const Request& req);
  void clearSessions();
  size_t sessionCount() const;

  platform::Edition edition() const { return opts_.edition; }
  ManagerView& manager() { return mgr_; }
  int64_t now() const { return opts_.now(); }
  // Cancels every running job's context and waits for their tasks; false
  // when some were still running after `limit`.
  bool stopJobs(Clock::duration limit);

 private:
  struct Route {
    std::string path;
    MethodRule method;
    CallerClass caller;
    httpapi::Handler handler;
    size_t maxBody;
  };
  struct Job {
    JobState state;
    uint64_t generation = 0;
  };
  // Shared with the job tasks, so a job that outlives the server (one that
  // ignored its context at shutdown) touches nothing freed.
  struct JobTable {
    std::mutex mu;
    std::map<std::string, Job> jobs;
    uint64_t generation = 0;
    ContextPtr ctx = Context::WithCancel(Context::Background());
    std::condition_variable cv;
    size_t running = 0;
  };

  httpapi::Handler wrap(const Route& route);
  // The route's wrappers, outermost first: auth, the method rule,
  // serverOnly. True when the request gets through to the handler;
  // otherwise `res` holds the refusal.
  bool passesWrappers(MethodRule method, CallerClass caller, const Request& req, Response& res);
  void serveStatic(Request& req, Response& res) const;
  void saveSessionsLocked();
  void loadSessions();

  ManagerView& mgr_;
  ServerOptions opts_;

  mutable std::mutex routesMu_;
  std::vector<Route> routes_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> sessions_;

  std::shared_ptr<JobTable> jobs_ = std::make_shared<JobTable>();
};

// Serves files below `dir` for `req.path`: never outside it, whatever the
// path holds ("..", "%2e%2e", symbolic links leading out).
void ServeFiles(const std::string& dir, const Request& req, Response& res, std::string_view cacheControl);
// Serves the regular file open as `fd` (`st` its status; `name` gives its
// content type), with its modification time for conditional requests.
void ServeOpenFile(int fd, const struct stat& st, const std::string& name, const Request& req, Response& res);

}  // namespace quorlan::httpapi
