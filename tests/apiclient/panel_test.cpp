// Sign-in and get-subscription against loopback fakes of the panel.
#include <gtest/gtest.h>

#include <thread>

#include "common.h"
#include "fakes/panel_fake.h"
#include "logx/log.h"

namespace quorlan::apiclient {
namespace {

using fakes::PanelFake;
using fakes::Reply;
using Route = PanelFake::Route;
using namespace testing;

// Drives Client::Login and Client::GetSubscribe against PanelFake servers. It checks the request
// each method sends, how replies are parsed, and which failures move on to the next configured
// base and which end the walk. Bases are tried in the configured order, and the result carries the
// base that answered, spelled as it was configured. GetSubscribe has three extra paths: a
// session-rejection path that asks the same base again after a delay, a per-base deadline, and
// caller cancellation or deadlines that stop fail-over. Errors and logs are checked through
// LogsFreeOf for leaked secrets and addresses.
TEST(LoginTest, SendsTheCredentialsAndReturnsTheIssuingBaseAsConfigured) {
  PanelFake panel;
  auto client = QuickClient(ConfigOf({panel.Base() + "/"}));
  auto r = client.Login(Bg(), panel.Opts().email, panel.Opts().password);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->token, panel.Opts().sessionToken);  // auth_data wins over token
  // The base comes back with its trailing slash, exactly as written in the config.
  EXPECT_EQ(r->base, panel.Base() + "/");
  auto reqs = panel.Requests(Route::Login);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/passport/auth/login");
  // The body is compact JSON with email first, then password.
  EXPECT_EQ(reqs[0].body, R"({"email":"user@example.com","password":"correct horse"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), userAgent());

  // An empty auth_data falls back to the token field.
  panel.Push(Route::Login, Reply::Json(200, R"({"data":{"auth_data":"","token":"tok-2"}})"));
  r = client.Login(Bg(), "a", "b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "tok-2");
}

// Each case: the replies of two bases and what the sign-in ends with.
TEST(LoginTest, FailureShapesDecideBetweenNextBaseAndStop) {
  // secondCalls counts login requests that reached the second base. It is 0 when the first base's
  // reply ends the sign-in.
  struct Case {
    const char* name;
    std::optional<Reply> first;  // nullopt: the first base refuses connections
    std::optional<Reply> second;  // nullopt: the default (success)
    std::string wantError;        // "" for success from the second base
    size_t secondCalls;
  };
  // A 500 or 403 carrying a message stops at once with that message. A 422 with a message moves
  // on, and the last base's message wins. Non-JSON 200s, empty tokens, status pages without a
  // message, and refused connections all move on.
  const std::vector<Case> cases = {
      {"500 with message stops", Reply::Json(500, R"({"message":"服务器维护中"})"), std::nullopt, "服务器维护中", 0},
      {"403 with message stops", Reply::Json(403, R"({"message":"账户已封禁"})"), std::nullopt, "账户已封禁", 0},
      {"422 on every base gives the last message", Reply::Json(422, R"({"message":"first"})"),
       Reply::Json(422, R"({"message":"second"})"), "second", 1},
      {"200 not JSON goes on", Reply::Html(200, "<html>hi</html>"), std::nullopt, "", 1},
      {"200 without token goes on", Reply::Json(200, R"({"data":{"token":""}})"),
       Reply::Json(200, R"({"data":null})"), "login: empty token (wrong credentials?)", 1},
      {"502 page goes on", Reply::Html(502, "<html>bad gateway</html>"), Reply::Html(503, "<html/>"),
       "login http 503", 1},
      {"refused connection goes on", std::nullopt, std::nullopt, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PanelFake a, b;
    // When first is nullopt, the first base is ClosedBase(), so that case exercises a refused
    // connection.
    std::string firstBase = c.first ? a.Base() : ClosedBase();
    if (c.first) a.Push(Route::Login, *c.first);
    if (c.second) b.Push(Route::Login, *c.second);
    auto client = QuickClient(ConfigOf({firstBase, b.Base()}));
    auto r = client.Login(Bg(), a.Opts().email, a.Opts().password);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().what();
      // Every success here comes from the second base, because the first one either fails or is
      // closed.
      EXPECT_EQ(r->base, b.Base());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().what(), c.wantError);
    }
    EXPECT_EQ(b.Count(Route::Login), c.secondCalls);
  }
}

TEST(LoginTest, ParseFailureAndNoBases) {
  PanelFake panel;
  // A JSON-typed 200 whose body does not parse gives an error starting with 'login parse: '. With
  // only one base, there is no next base to try.
  panel.Push(Route::Login, Reply::Json(200, "{broken"));
  auto r = QuickClient(ConfigOf({panel.Base()})).Login(Bg(), "a", "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("login parse: ")) << r.error().what();

  // An empty base list fails before any request is sent.
  r = QuickClient(ConfigOf({})).Login(Bg(), "a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "no API base configured");
}

TEST(LoginTest, NoSecretOrAddressInErrorsOrLogs) {
  PanelFake panel;
  const std::string password = "pw-0123456789-secret";
  // The first base refuses connections and carries a path and a query, and the second answers 422,
  // so the sign-in passes through both. Neither the password, nor an http URL, nor a loopback
  // address with a port may appear in the error or the logs.
  auto client = QuickClient(ConfigOf({ClosedBase() + "/x?k=sess", panel.Base()}));
  panel.Push(Route::Login, Reply::Json(422, R"({"message":"邮箱或密码错误"})"));
  auto r = client.Login(Bg(), "user@example.com", password);
  ASSERT_FALSE(r);
  for (const std::string& secret : {password, std::string("http://"), std::string("127.0.0.1:")}) {
    EXPECT_EQ(r.error().what().find(secret), std::string::npos) << r.error().what();
    EXPECT_TRUE(LogsFreeOf(secret));
  }
  // GetSubscribe with an unknown session token fails, and that token must appear neither in the
  // logs nor in the error.
  auto sub = client.GetSubscribe(Bg(), "", "sess-token-that-is-secret");
  ASSERT_FALSE(sub);
  EXPECT_TRUE(LogsFreeOf("sess-token-that-is-secret"));
  EXPECT_EQ(sub.error().what().find("sess-token-that-is-secret"), std::string::npos);
}

TEST(GetSubscribeTest, ReturnsTokenFiguresAndAnsweringBase) {
  PanelFake panel;
  auto client = QuickClient(ConfigOf({panel.Base()}));
  // The preferred base has a trailing slash, while the config lists the same base without one.
  // They count as one base, it is asked once, and the result keeps the preferred spelling.
  auto r = client.GetSubscribe(Bg(), panel.Base() + "/", panel.Opts().sessionToken);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->token, panel.Opts().subToken);
  EXPECT_EQ(r->info, (UserInfo{100, 200, 1073741824, 1767225600}));
  EXPECT_EQ(r->base, panel.Base() + "/");
  auto reqs = panel.Requests(Route::GetSubscribe);
  ASSERT_EQ(reqs.size(), 1u);  // the preferred base and its configured twin are one base
  EXPECT_EQ(reqs[0].method, "GET");
  // The session token is sent in Authorization as it is, with no scheme prefix.
  EXPECT_EQ(reqs[0].Header("Authorization"), panel.Opts().sessionToken);
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
}

TEST(GetSubscribeTest, ReplyShapes) {
  struct Case {
    std::string body;
    std::string wantToken;
    std::optional<UserInfo> wantInfo;
    std::string wantError;
  };
  // With an empty token, the token is the last path segment of subscribe_url with the query
  // dropped; for example, .../s/abc123?flag=x gives abc123. info is nullopt only when no figure
  // key appears, and keys present as null count as 0. A string in a number field is a parse error,
  // and a URL ending in a slash yields no token.
  const std::vector<Case> cases = {
      {R"({"data":{"token":"","subscribe_url":"https://h.example/s/abc123?flag=x"}})", "abc123", std::nullopt, ""},
      {R"({"data":{"subscribe_url":"https://h.example/s/abc?x","u":0,"d":null,"transfer_enable":null,"expired_at":null}})",
       "abc", UserInfo{}, ""},
      {R"({"data":{"token":"t","u":1,"expired_at":9}})", "t", UserInfo{1, 0, 0, 9}, ""},
      {R"({"data":{"subscribe_url":"https://h.example/s/"}})", "", std::nullopt,
       "getSubscribe: no subscription token in reply"},
      {R"({"data":{"token":"t","u":"many"}})", "", std::nullopt, "getSubscribe parse: "},
      {"<html></html>", "", std::nullopt, "getSubscribe parse: "},
      // Only "data" is read: a "message" of any shape beside it is ignored.
      {R"({"data":{"token":"t"},"message":0})", "t", std::nullopt, ""},
      {R"({"data":{"token":"t"},"message":{"text":"ok"}})", "t", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    PanelFake panel;
    panel.Push(Route::GetSubscribe, Reply::Json(200, c.body));
    auto r = QuickClient(ConfigOf({panel.Base()})).GetSubscribe(Bg(), "", "tok");
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().what();
      EXPECT_EQ(r->token, c.wantToken);
      EXPECT_EQ(r->info, c.wantInfo);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().what().starts_with(c.wantError)) << r.error().what();
    }
  }
}

TEST(GetSubscribeTest, RepliesBeyondOneMiBAreCut) {
  PanelFake panel;
  std::string body = R"({"data":{"token":"t"}})";
  // Padding with kPanelReplyLimit spaces after the opening brace pushes the reply past the limit.
  // The cut body is no longer valid JSON, so the error is a parse error rather than a size error.
  body.insert(1, std::string(kPanelReplyLimit, ' '));
  panel.Push(Route::GetSubscribe, Reply::Json(200, body));
  auto r = QuickClient(ConfigOf({panel.Base()})).GetSubscribe(Bg(), "", "tok");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("getSubscribe parse: ")) << r.error().what();
}

// Each case: the first base's reply, whether the second base is asked, and
// the outcome text ("" when the second base answers).
TEST(GetSubscribeTest, FailureShapesDecideBetweenNextBaseAndStop) {
  // nextTried says whether the second base received a GetSubscribe request.
  struct Case {
    const char* name;
    Reply first;
    bool nextTried;
    std::string wantError;
  };
  // A 403 HTML page, a 401 with a success member, a 500 with a message, a plain 502, and a 200
  // without a token all move on. A 404 or 429 with a message stops, and the text holds the status
  // and the message.
  const std::vector<Case> cases = {
      {"403 HTML page", Reply::Html(403, "<html>Forbidden</html>"), true, ""},
      {"401 with success member", Reply::Json(401, R"({"success":false,"message":"x"})"), true, ""},
      {"500 with message", Reply::Json(500, R"({"message":"db down"})"), true, ""},
      {"502 plain", Reply::Html(502, "bad gateway"), true, ""},
      {"200 without token", Reply::Json(200, R"({"data":{}})"), true, ""},
      {"404 with message stops", Reply::Json(404, R"({"message":"套餐不存在"})"), false,
       "getSubscribe http 404: 套餐不存在"},
      {"429 with message stops", Reply::Json(429, R"({"message":"slow down"})"), false,
       "getSubscribe http 429: slow down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PanelFake a, b;
    a.Always(Route::GetSubscribe, c.first);
    auto client = QuickClient(ConfigOf({a.Base(), b.Base()}));
    auto r = client.GetSubscribe(Bg(), "", a.Opts().sessionToken);
    EXPECT_EQ(b.Count(Route::GetSubscribe), c.nextTried ? 1u : 0u);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().what();
      EXPECT_EQ(r->base, b.Base());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().what(), c.wantError);
      // These stops are panelError results and never the session-expired error.
      EXPECT_FALSE(Is(r.error(), ErrSessionExpired));
      ASSERT_NE(As<panelError>(r.error()), nullptr);
    }
  }
}

TEST(GetSubscribeTest, RejectedSessionIsReCheckedOnTheSameBaseOnly) {
  PanelFake a, b;
  // The same 403 answers every request, so the check on the same base repeats the rejection and
  // the session counts as expired.
  a.Always(Route::GetSubscribe, Reply::Json(403, R"({"message":"未登录或登陆已过期"})"));
  auto client = QuickClient(ConfigOf({a.Base(), b.Base()}));
  auto r = client.GetSubscribe(Bg(), "", "tok");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSessionExpired));
  EXPECT_EQ(r.error().what(), "getSubscribe http 403: 未登录或登陆已过期");
  const auto* se = As<SessionError>(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Status, 403);
  EXPECT_EQ(se->Message, "未登录或登陆已过期");
  // The first base is asked twice, once for the request and once for the check, and the second
  // base is never asked.
  EXPECT_EQ(a.Count(Route::GetSubscribe), 2u);
  EXPECT_EQ(b.Count(Route::GetSubscribe), 0u);

  // A rejection that does not repeat keeps the session.
  a.Clear();
  // After Clear, only one 401 is queued. The check on the same base gets the default reply, so the
  // call succeeds there.
  a.Push(Route::GetSubscribe, Reply::Json(401, R"({"message":"expired"})"));
  r = client.GetSubscribe(Bg(), "", a.Opts().sessionToken);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->base, a.Base());
}

TEST(GetSubscribeTest, ReCheckAbortedByTheCallerKeepsTheSession) {
  PanelFake panel;
  panel.Always(Route::GetSubscribe, Reply::Json(403, R"({"message":"expired"})"));
  auto client = QuickClient(ConfigOf({panel.Base()}));
  // The 30 s check delay leaves the cancel, sent 200 ms in from another thread, to end the wait.
  // The base is asked only once.
  client.Timers().recheckDelay = std::chrono::seconds(30);
  auto ctx = Context::WithCancel(Bg());
  // std::jthread joins when it is destroyed, so the test cannot return while the thread still uses
  // ctx.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->Cancel();
  });
  auto start = Clock::now();
  auto r = client.GetSubscribe(ctx, "", "tok");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  // The error joins the 403 text with the cancellation. It matches kCanceled and is not a session
  // expiry.
  EXPECT_EQ(r.error().what(), "getSubscribe http 403: expired; re-check aborted: context canceled");
  EXPECT_FALSE(Is(r.error(), ErrSessionExpired));
  EXPECT_TRUE(Is(r.error(), kCanceled));
  EXPECT_EQ(panel.Count(Route::GetSubscribe), 1u);
}

TEST(GetSubscribeTest, SilentBaseGetsItsOwnDeadlineThenTheNextAnswers) {
  PanelFake a, b;
  Reply silent;
  silent.noAnswer = true;
  a.Always(Route::GetSubscribe, silent);
  auto client = QuickClient(ConfigOf({a.Base(), b.Base()}));
  auto start = Clock::now();
  auto r = client.GetSubscribe(Bg(), "", a.Opts().sessionToken);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->base, b.Base());
  // The first base never answers, so the call lasts at least its per-base deadline before the
  // second base replies.
  EXPECT_GE(Clock::now() - start, client.Timers().perBase);
  bool warned = false;
  // The log names the answering host's position and the number of failures before it: host 2/2
  // after 1 failure.
  for (const auto& line : logx::Recent()) warned = warned || line.find("panel API: host 2/2 answered after 1 failure(s)") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(GetSubscribeTest, LastBaseHasNoOwnDeadlineAndCallerEndStopsFailOver) {
  PanelFake a, b;
  Reply silent;
  silent.noAnswer = true;
  a.Always(Route::GetSubscribe, silent);
  auto client = QuickClient(ConfigOf({a.Base(), b.Base()}));
  auto ctx = Context::WithTimeout(Bg(), std::chrono::milliseconds(150));  // shorter than the per-base limit
  auto r = client.GetSubscribe(ctx, "", "tok");
  ASSERT_FALSE(r);
  // The 150 ms deadline ends the call while it waits on the first base, so the caller's deadline
  // is the error and the second base is never asked.
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().what();
  EXPECT_EQ(b.Count(Route::GetSubscribe), 0u);

  // With no bases configured, GetSubscribe fails with the same text as Login.
  EXPECT_EQ(QuickClient(ConfigOf({})).GetSubscribe(Bg(), "", "t").error().what(), "no API base configured");
}

}  // namespace
}  // namespace quorlan::apiclient
