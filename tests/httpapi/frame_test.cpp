// The API frame in process: route table, method and caller wrappers, flat=1,
// jobs and the wait protocol, JSON helpers, API sessions, static files.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "base/random.h"
#include "fixture.h"
#include "httpapi/doors/trust.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace quorlan::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::bodyJSON;
using testing::call;
using testing::Call;
using testing::FakeManager;

namespace fs = std::filesystem;

using quorlan::testing::TempDir;

// A gate a job waits at until the test opens it.
struct Gate {
  // Wait reads open while holding mu, and Open sets it while holding mu. The condition variable
  // only cuts short the 5 ms poll in Wait, which also has to notice a cancelled context that never
  // signals cv.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Atomic because job threads increment it while the test thread reads it. Each job body reports
  // it as "n", so n counts how many times the work was entered.
  std::atomic<int> runs{0};
  // Sets the flag before notify_all, so every current waiter wakes and later Wait calls return at
  // once.
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // runs goes up before blocking, so a body that is still waiting is already counted. The loop
  // ends when the gate opens or the context is done, whichever comes first.
  void Wait(const ContextPtr& ctx) {
    ++runs;
    std::unique_lock l(mu);
    while (!open && !ctx->Done()) cv.wait_for(l, 5ms);
  }
};

// Each test gets its own temp directory, fake manager, options, clock, gate and local key. Servers
// are built only through make() or directly from opts.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::quietLogs();
    // Keeps the session file inside the per-test temp dir, so restarts within one test share it
    // and separate tests never do.
    opts.sessPath = (fs::path(dir.path()) / "sessions.json").string();
    opts.edition = platform::Edition::OpenWrt;
    // The server's clock reads the atomic counter. A test moves time forward by adding seconds to
    // clock, and job timestamps and session expiry follow it.
    opts.now = [this] { return clock.load(); };
  }

  // Registers /t/ routes that mix the method rules and caller classes. Their handlers capture
  // s.get(), so they rely on the returned Server staying alive.
  std::unique_ptr<Server> make() {
    auto s = std::make_unique<Server>(mgr, opts);
    s->AddRoute("/t/status", MethodRule::Any, CallerClass::Open,
                [s = s.get()](Request& req, Response& res) { writeJSON(res, 200, s->statusResp(req)); });
    s->AddRoute("/t/post", MethodRule::PostOnly, CallerClass::Authorized,
                [](Request&, Response& res) { writeJSON(res, 200, Json{{"ok", true}}); });
    s->AddRoute("/t/getpost", MethodRule::GetOrPost, CallerClass::Authorized,
                [](Request&, Response& res) { writeJSON(res, 200, Json{{"ok", true}}); });
    // A route limited to AuthorizedServer. With these options a POST by a trusted caller gets 404
    // "not available on this platform".
    s->AddRoute("/t/server", MethodRule::PostOnly, CallerClass::AuthorizedServer,
                [](Request&, Response& res) { writeJSON(res, 200, Json{{"ok", true}}); });
    // An open route that issues a session cookie through setSession. The session tests use it to
    // get a token without being authorized first.
    s->AddRoute("/t/login", MethodRule::PostOnly, CallerClass::Open, [s = s.get()](Request&, Response& res) {
      s->setSession(res);
      writeJSON(res, 200, Json{{"ok", true}});
    });
    // Runs job "tjob" through jobEndpoint; the duration and number arguments are passed as they
    // stand. The body blocks at the fixture's gate, then fails if the context ended, fails with
    // failWith if it is set, and otherwise returns the run count.
    s->AddRoute("/t/job", MethodRule::PostOnly, CallerClass::Authorized, [this, s = s.get()](Request& req, Response& res) {
      s->jobEndpoint(req, res, "tjob", 5s, 2s, 500, [this](const ContextPtr& ctx) -> Result<Json> {
        gate.Wait(ctx);
        // A cancelled or expired context turns into a job failure carrying the context error's
        // text.
        if (ctx->Done()) return Fail("gave up: {}", ctx->Err()->what());
        if (!failWith.empty()) return Fail("{}", failWith);
        // After one started run this is {"n":1}, even if a duplicate request arrived while it was
        // running.
        return Json{{"n", gate.runs.load()}};
      });
    });
    return s;
  }

  // A trusted caller on the router: loopback with the published key.
  Call trusted(std::string method, std::string target) {
    Call c;
    c.method = std::move(method);
    // Picks "?" or "&" depending on whether a query is already present. For example,
    // "/t/post?flat=1" becomes "/t/post?flat=1&local_key=<key>". Remote and host keep the loopback
    // defaults from Call.
    c.target = target + (target.find('?') == std::string::npos ? "?" : "&") + "local_key=" + key->key();
    return c;
  }
  // A LAN address and the router's host with no key. This caller is refused on authorized routes
  // unless it carries a session cookie.
  Call stranger(std::string method, std::string target) {
    Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.remote = "192.168.1.20:40000";
    c.host = "192.168.1.1:9091";
    return c;
  }

  // Polls jobsSnapshot up to 400 times, 5 ms apart (about 2 s), and returns the first state marked
  // done. On timeout it records a failure and returns a default JobState, so the test goes on.
  JobState waitDone(Server& s, const std::string& name) {
    for (int i = 0; i < 400; ++i) {
      auto jobs = s.jobsSnapshot();
      if (jobs.count(name) && jobs[name].done) return jobs[name];
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "job " << name << " did not finish";
    return {};
  }

  TempDir dir;
  FakeManager mgr;
  ServerOptions opts;
  // Seconds value that the job timestamps echo; see started_at 1700000000 in JobJSON below.
  std::atomic<int64_t> clock{1'700'000'000};
  Gate gate;
  std::string failWith;
  // A fresh random key is published per fixture instance. trusted() appends it, which is how the
  // frame recognises the router's own caller.
  std::shared_ptr<LocalKey> key = [] {
    auto k = std::make_shared<LocalKey>(randToken(), std::vector<std::string>{});
    PublishLocalKey(k);
    return k;
  }();
};

// FindRoute looks up the fixed route table by exact path, so a trailing slash misses. Bind accepts
// only paths in that table, and only once each.
TEST_F(FrameTest, RouteTableFixesMethodCallerAndBodyLimit) {
  auto* status = FindRoute("/api/status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->method, MethodRule::Any);
  EXPECT_EQ(status->caller, CallerClass::Open);
  EXPECT_EQ(FindRoute("/api/connect")->method, MethodRule::PostOnly);
  EXPECT_EQ(FindRoute("/api/settings")->method, MethodRule::GetOrPost);
  EXPECT_EQ(FindRoute("/api/tun/confirm")->caller, CallerClass::AuthorizedServer);
  EXPECT_EQ(FindRoute("/api/profiles/upload/chunk")->maxBody, 256u * 1024);
  EXPECT_EQ(FindRoute("/api/status/"), nullptr);  // exact paths only

  auto s = make();
  EXPECT_FALSE(s->Bind("/api/nope", [](Request&, Response&) {}));
  EXPECT_TRUE(s->Bind("/api/status", [](Request&, Response&) {}));
  EXPECT_FALSE(s->Bind("/api/status", [](Request&, Response&) {}));
  EXPECT_EQ(s->BodyLimit("/api/profiles/upload/chunk"), 256u * 1024);
  // The prefixed path resolves to the /api/tun/confirm limit of 1024 bytes. A non-route path falls
  // back to kDefaultBodyLimit.
  EXPECT_EQ(s->BodyLimit("/app/quorlan/api/tun/confirm"), 1024u);
  EXPECT_EQ(s->BodyLimit("/static/app.js"), kDefaultBodyLimit);
}

// Each case checks status, the Allow header and the JSON error body. The cases pin the wrapper
// order: authorization first, then the method check, then the server-only check.
TEST_F(FrameTest, MethodRulesAndWrapperOrder) {
  auto s = make();
  auto h = s->Handler();
  struct Case {
    Call c;
    int status;
    std::string allow;
    std::string error;
  } cases[] = {
      {trusted("GET", "/t/post"), 405, "POST", "method not allowed"},
      {trusted("DELETE", "/t/getpost"), 405, "GET, POST", "method not allowed"},
      {trusted("GET", "/t/getpost"), 200, "", ""},
      {trusted("POST", "/t/getpost"), 200, "", ""},
      // auth is the outermost wrapper: a stranger's wrong method is 401
      {stranger("GET", "/t/post"), 401, "", "unauthorized"},
      // serverOnly sits inside the method check
      {trusted("POST", "/t/server"), 404, "", "not available on this platform"},
      {trusted("GET", "/t/server"), 405, "POST", "method not allowed"},
      // flat=1 turns any status into 200, body unchanged
      {stranger("POST", "/t/post?flat=1"), 200, "", "unauthorized"},
      {trusted("GET", "/t/post?flat=1"), 200, "POST", "method not allowed"},
      {stranger("POST", "/t/post?flat=2"), 401, "", "unauthorized"},
      // no static directory: the server's plain 404
      {trusted("GET", "/nowhere"), 404, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.c.method + " " + tc.c.target);
    auto res = call(h, tc.c);
    EXPECT_EQ(res.status, tc.status);
    // Cases without a 405 expect no Allow header, compared as an empty string.
    EXPECT_EQ(res.headers.Get("Allow"), tc.allow);
    if (!tc.error.empty()) {
      EXPECT_EQ(bodyJSON(res), Json({{"error", tc.error}}));
      EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
    }
  }
  // An unmatched path with no static directory gets the plain-text 404, not JSON.
  EXPECT_EQ(call(h, trusted("GET", "/nowhere")).body, "404 page not found\n");
}

// The gate opens first, so the job finishes at once. Strangers get the manager fields and
// "authorized": false, but no jobs and no webui_session. Trusted callers also see the jobs map.
TEST_F(FrameTest, StatusShowsJobsOnlyToAuthorizedCallers) {
  auto s = make();
  auto h = s->Handler();
  gate.Open();
  ASSERT_EQ(call(h, trusted("POST", "/t/job")).status, 200);
  waitDone(*s, "tjob");

  auto open = bodyJSON(call(h, stranger("GET", "/t/status")));
  EXPECT_EQ(open["authorized"], false);
  EXPECT_FALSE(open.contains("jobs"));
  EXPECT_EQ(open["platform"], "test");
  EXPECT_FALSE(open.contains("webui_session"));

  auto mine = bodyJSON(call(h, trusted("GET", "/t/status")));
  EXPECT_EQ(mine["authorized"], true);
  EXPECT_EQ(mine["jobs"]["tjob"]["done"], true);
  // manager keys first, then the frame's
  EXPECT_EQ(mine.begin().key(), "platform");
}

// Every status reply builds the record within 8 s, and no longer than the
// request lives.
TEST_F(FrameTest, StatusRecordIsBuiltWithinItsLimit) {
  // Keeps the context handed to Status so the test can inspect its deadline and cancellation
  // afterwards.
  struct Recording : ManagerView {
    ContextPtr ctx;
    Json Status(const ContextPtr& c) override {
      ctx = c;
      return Json::object();
    }
  } rec;
  Server s(rec, opts);
  Request req = testing::makeRequest(trusted("GET", "/api/status"));
  // A cancellable request context, so the test can end the request later and watch the derived
  // context.
  req.ctx = Context::WithCancel(Context::Background());
  // Taken before the call. Together with the check against now() after it, this brackets the
  // deadline to 8 s after the moment Status was called.
  const Clock::time_point before = Clock::now();
  (void)s.statusResp(req);
  ASSERT_TRUE(rec.ctx);
  ASSERT_TRUE(rec.ctx->Deadline().has_value()) << "no limit";
  EXPECT_GE(*rec.ctx->Deadline(), before + 8s);
  EXPECT_LE(*rec.ctx->Deadline(), Clock::now() + 8s);
  EXPECT_FALSE(rec.ctx->Done());
  // Cancelling the request must reach the derived context even though its 8 s have not passed.
  req.ctx->Cancel();
  EXPECT_TRUE(rec.ctx->Done()) << "ends with the request";
}

// The first POST starts the job. A second POST while it runs only reports already_running and
// starts no work.
TEST_F(FrameTest, JobsRunOnceAndStayVisibleUntilRestarted) {
  auto s = make();
  auto h = s->Handler();
  auto first = call(h, trusted("POST", "/t/job"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(bodyJSON(first), Json({{"ok", true}, {"job", "tjob"}}));
  auto second = call(h, trusted("POST", "/t/job"));
  EXPECT_EQ(bodyJSON(second), Json({{"ok", true}, {"job", "tjob"}, {"already_running", true}}));
  auto running = s->jobsSnapshot()["tjob"];
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.startedAt, clock.load());

  // The job is still held at the closed gate. Advancing 7 s first gives finished_at 1700000007
  // against started_at 1700000000.
  clock += 7;
  gate.Open();
  auto done = waitDone(*s, "tjob");
  EXPECT_FALSE(done.running);
  EXPECT_EQ(done.finishedAt, clock.load());
  EXPECT_EQ(done.result, Json({{"n", 1}}));  // the second request's work never ran
  // Pins JobJSON's key names and order exactly.
  EXPECT_EQ(JobJSON(done).dump(), R"({"running":false,"done":true,"started_at":1700000000,"finished_at":1700000007,"result":{"n":1}})");

  // Still there later; a failing rerun replaces result with a redacted error.
  logx::AddSecrets({"vpn-node-17.example"});
  // The gate is still open, so the rerun goes straight to this failure.
  failWith = "dial vpn-node-17.example: refused";
  EXPECT_EQ(s->jobsSnapshot()["tjob"].done, true);
  ASSERT_EQ(call(h, trusted("POST", "/t/job")).status, 200);
  auto failed = waitDone(*s, "tjob");
  // A failed run clears the earlier result, and JobJSON then leaves out "result" entirely.
  EXPECT_TRUE(failed.result.is_null());
  EXPECT_EQ(failed.error, "dial [server]: refused");
  EXPECT_EQ(JobJSON(failed).count("result"), 0u);
}

// With wait=1 the body runs inside the request: its JSON is the reply and no job entry is kept. A
// failure becomes 500 with the redacted error.
TEST_F(FrameTest, WaitRunsInTheRequestAndEndsWithItsContext) {
  auto s = make();
  auto h = s->Handler();
  gate.Open();
  auto ok = call(h, trusted("POST", "/t/job?wait=1"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(bodyJSON(ok), Json({{"n", 1}}));
  EXPECT_TRUE(s->jobsSnapshot().empty());

  logx::AddSecrets({"secret-host.example"});
  failWith = "panel secret-host.example said no";
  auto bad = call(h, trusted("POST", "/t/job?wait=1"));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bodyJSON(bad), Json({{"error", "panel [server] said no"}}));

  // A client that goes away cancels the work.
  Gate blocked;
  // "/x" is no route; runWait is called directly, so only the request's context matters here.
  Request req = testing::makeRequest(trusted("POST", "/x?wait=1"));
  req.ctx = Context::WithCancel(Context::Background());
  // Cancels after 20 ms, as a departing client would. The blocked gate never opens, so only this
  // cancellation ends the body.
  std::thread gone([ctx = req.ctx] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  // The body returns a failure whenever the context is done, so runWait must yield an error.
  auto out = Server::runWait(req, 0s, [&](const ContextPtr& ctx) -> Result<Json> {
    blocked.Wait(ctx);
    return ctx->Done() ? Result<Json>(Fail("canceled")) : Result<Json>(Json(1));
  });
  gone.join();
  EXPECT_FALSE(out);
}

// Trailing data after the first JSON value is accepted, unknown keys such as "extra" are ignored,
// and an absent "list" is not an error. Failing cases are matched by substring of the error text.
TEST_F(FrameTest, ReadJSONAndFields) {
  struct Case {
    std::string body;
    bool tooLarge;
    std::string err;  // "" = decodes
  } cases[] = {
      {R"({"name":"a","on":true,"n":3,"extra":[1]} trailing junk)", false, ""},
      {"", false, "EOF"},
      {"{\"name\":", false, "invalid JSON"},
      {R"({"on":"yes"})", false, "json: cannot unmarshal string into field on of type bool"},
      {R"({"n":1.5})", false, "json: cannot unmarshal number into field n of type int"},
      {R"({"list":["a",2]})", false, "json: cannot unmarshal number into field list of type string"},
      {"[1,2]", false, "json: cannot unmarshal array into value of type object"},
      {"{}", true, "http: request body too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    Request req;
    req.body = tc.body;
    // With the flag set, even a valid "{}" fails with kBodyTooLarge.
    req.bodyTooLarge = tc.tooLarge;
    std::string name = "keep";
    bool on = false;
    int n = -1;
    std::vector<std::string> list;
    auto parsed = readJSON(req);
    Result<void> r = parsed ? JsonFields(*parsed).Get("name", name).Get("on", on).Get("n", n).Get("list", list).Done()
                            : Result<void>(std::unexpected(parsed.error()));
    if (tc.err.empty()) {
      ASSERT_TRUE(r) << r.error().what();
      EXPECT_EQ(name, "a");
      EXPECT_TRUE(on);
      EXPECT_EQ(n, 3);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().what().find(tc.err), std::string::npos) << r.error().what();
    }
    if (tc.tooLarge) {
      EXPECT_TRUE(Is(parsed.error(), kBodyTooLarge));
    }
  }

  Response res;
  writeJSON(res, 201, Json{{"html", "<b>&</b>"}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"html\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");
}

TEST_F(FrameTest, SessionsLastThirtyDaysAndSurviveRestarts) {
  auto s = make();
  auto h = s->Handler();
  auto login = call(h, stranger("POST", "/t/login"));
  std::string cookie = login.headers.Get("Set-Cookie");
  ASSERT_EQ(cookie.rfind("ql_sess=", 0), 0u) << cookie;
  // "ql_sess=" is 8 characters; the token is the next 48.
  std::string token = cookie.substr(8, 48);
  // 2592000 s is 30 days of 86400 s.
  EXPECT_EQ(cookie, "ql_sess=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");

  Call withCookie = stranger("POST", "/t/post");
  // The session cookie is found even when another cookie comes before it.
  withCookie.headers.push_back({"Cookie", "other=1; ql_sess=" + token});
  EXPECT_EQ(call(h, withCookie).status, 200);

  struct stat st{};
  ASSERT_EQ(::stat(opts.sessPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file maps the token to its expiry in seconds: 1700000000 + 2592000 = 1702592000.
  EXPECT_EQ(*store::ReadFile(opts.sessPath), fmt::format(R"({{"{}":{}}})", token, clock.load() + 2592000));

  // A restarted server still knows it.
  s.reset();
  // The new server loads the session from the same file.
  s = make();
  h = s->Handler();
  EXPECT_EQ(call(h, withCookie).status, 200);

  // Expired yesterday: refused although the browser still sends it; the next
  // save drops it.
  clock += 2592000 + 86400;
  EXPECT_EQ(call(h, withCookie).status, 401);
  // The expired entry is refused yet still counted until the next save. The login below saves and
  // drops it.
  EXPECT_EQ(s->sessionCount(), 1u);
  call(h, stranger("POST", "/t/login"));
  EXPECT_EQ(store::ReadFile(opts.sessPath)->find(token), std::string::npos);

  // Clearing rewrites the file as an empty object.
  s->clearSessions();
  EXPECT_EQ(*store::ReadFile(opts.sessPath), "{}");
}

TEST_F(FrameTest, SessionFileThatIsNotAnObjectOfIntegersStartsEmpty) {
  const std::string live = randToken();
  // Each text is malformed somewhere: not an object, a string value, a fractional value, not JSON,
  // or an integer too big. The whole file is discarded even when a valid entry sits beside the bad
  // one.
  for (std::string text : {std::string("[1,2]"), std::string("{\"") + live + "\":\"2000000000\"}",
                           std::string("{\"") + live + "\":2000000000,\"b\":1.5}", std::string("garbage"),
                           std::string("{\"") + live + "\":99999999999999999999}"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(store::WriteFile(opts.sessPath, text, 0600));
    auto s = make();
    EXPECT_EQ(s->sessionCount(), 0u);
  }
  // Both values are integers. Only the live entry counts, not the one expiring at 5.
  ASSERT_TRUE(store::WriteFile(opts.sessPath, "{\"" + live + "\":2000000000,\"old\":5}", 0600));
  EXPECT_EQ(make()->sessionCount(), 1u);
}

// The request line is logged with method and path, while the local_key in the query never reaches
// any log line.
TEST_F(FrameTest, RequestLogShowsThePathNeverTheQuery) {
  auto s = make();
  auto h = s->Handler();
  call(h, trusted("GET", "/t/getpost?x=1"));
  bool seen = false;
  for (const auto& line : logx::Recent()) {
    EXPECT_EQ(line.find(key->key()), std::string::npos) << line;
    if (line.find("GET /t/getpost") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen);
}

// The symlink inside www points at a file outside it. Paths that leave the directory by "..", by
// encoded "..", or through the link all get the plain 404.
TEST_F(FrameTest, StaticFilesStayInsideTheirDirectory) {
  fs::path www = fs::path(dir.path()) / "www";
  fs::create_directories(www / "sub");
  std::ofstream(www / "index.html") << "<h1>home</h1>";
  std::ofstream(www / "app.js") << "let a = 1;";
  std::ofstream(fs::path(dir.path()) / "secret.txt") << "top secret";
  fs::create_symlink(fs::path(dir.path()) / "secret.txt", www / "link.txt");
  opts.staticDir = www.string();
  auto s = make();
  auto h = s->Handler();

  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/", 200, "<h1>home</h1>"},
      {"/app.js", 200, "let a = 1;"},
      {"/../secret.txt", 404, "404 page not found\n"},
      {"/%2e%2e/secret.txt", 404, "404 page not found\n"},
      {"/sub/../../secret.txt", 404, "404 page not found\n"},
      {"/link.txt", 404, "404 page not found\n"},
      {"/missing", 404, "404 page not found\n"},
      {"/sub", 301, ""},
      {"/index.html", 301, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = call(h, trusted("GET", tc.path));
    EXPECT_EQ(res.status, tc.status);
    // Static replies and their 404s all carry Cache-Control: no-store.
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    if (!tc.body.empty()) {
      EXPECT_EQ(res.body, tc.body);
    }
    EXPECT_EQ(res.body.find("top secret"), std::string::npos);
  }
  EXPECT_EQ(call(h, trusted("GET", "/")).headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(call(h, trusted("GET", "/app.js")).headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  // The directory redirect is relative and also served to a stranger, so static files need no
  // authorization.
  EXPECT_EQ(call(h, stranger("GET", "/sub")).headers.Get("Location"), "sub/");
  // Routes still win over files.
  EXPECT_EQ(call(h, trusted("POST", "/t/post")).status, 200);
}

}  // namespace
}  // namespace quorlan::httpapi
