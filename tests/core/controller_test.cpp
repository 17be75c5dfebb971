#include "core/controller.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "fake_http.h"
#include "helpers.h"

namespace quorlan::core {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeHTTP;
using testing::SeenRequest;

ContextPtr Bg() { return Context::Background(); }

// A complete response whose body the fake server sends with a Content-Length.
Answer Reply(int status, std::string body) { return {Answer::Kind::Reply, status, std::move(body)}; }

// ---------------------------------------------------------------- encoding

TEST(ControllerEncoding, PathSegmentAndQuery) {
  // A path segment encodes space, slash and every byte of non-ASCII UTF-8 and keeps $&+:=@
  // literal, yet encodes ; , ? # and %. A query writes space as + and encodes :, /, ? and =.
  EXPECT_EQ(PathSegmentEscape("a b/c 香港"), "a%20b%2Fc%20%E9%A6%99%E6%B8%AF");
  EXPECT_EQ(PathSegmentEscape("A-z_0.9~$&+:=@"), "A-z_0.9~$&+:=@");
  EXPECT_EQ(PathSegmentEscape(";,?#%"), "%3B%2C%3F%23%25");
  EXPECT_EQ(QueryEscape("http://h.test/generate_204?a=b c"), "http%3A%2F%2Fh.test%2Fgenerate_204%3Fa%3Db+c");
}

TEST(ControllerJson, ProxyOmitsEmptyFields) {
  // Empty now, all and history are left out. The group shows they appear in the order name, type,
  // now, all, history once set.
  Proxy node{"n", "Shadowsocks", "", {}, {}};
  EXPECT_EQ(JsonText(ToJson(node)), R"({"name":"n","type":"Shadowsocks"})");
  Proxy group{"g", "Selector", "n", {"n", "DIRECT"}, {{"2026-01-01T00:00:00Z", 12}}};
  EXPECT_EQ(JsonText(ToJson(group)),
            R"({"name":"g","type":"Selector","now":"n","all":["n","DIRECT"],"history":[{"time":"2026-01-01T00:00:00Z","delay":12}]})");
}

// ---------------------------------------------------------------- scripted server

TEST(ControllerRequests, HeadersPathsAndBodies) {
  // Answers by method first, then by target prefix, so one server serves all six calls below.
  FakeHTTP server([](const SeenRequest& r) {
    if (r.method == "PUT" || r.method == "PATCH" || r.method == "DELETE") return Reply(204, "");
    if (r.target.starts_with("/proxies/")) return Reply(200, R"({"delay":87})");
    if (r.target.starts_with("/group/")) return Reply(200, R"({"a":1,"b":2})");
    if (r.target == "/connections") return Reply(200, R"({"downloadTotal":5,"uploadTotal":7,"connections":[{},{},{}]})");
    return Reply(200, R"({"version":"v1.18.9"})");
  });
  Controller noSecret(server.Addr(), "");
  Controller withSecret(server.Addr(), "s3");
  // The name holds a space, a slash and non-ASCII text, yet must travel as one encoded segment, as
  // seen[0] checks.
  auto d = noSecret.Delay(Bg(), "a b/c 香港");
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ(*d, 87);
  auto g = withSecret.GroupDelayAll(Bg(), "Auto 1");
  ASSERT_TRUE(g) << g.error().what();
  EXPECT_EQ((*g), (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(withSecret.Select(Bg(), "Proxy/x", "node \"<1>\""));
  ASSERT_TRUE(withSecret.SetMode(Bg(), "global"));
  ASSERT_TRUE(withSecret.CloseAllConnections(Bg()));
  auto sum = withSecret.ConnectionsSummary(Bg());
  ASSERT_TRUE(sum) << sum.error().what();
  EXPECT_EQ(sum->Count, 3);
  EXPECT_EQ(sum->UploadTotal, 7);
  EXPECT_EQ(sum->DownloadTotal, 5);

  // Each request is recorded before its answer, so six calls give six entries in call order.
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 6u);
  // Both delay kinds add a 5000 ms timeout and a fixed test URL, query-escaped.
  const std::string query = "/delay?timeout=5000&url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204";
  EXPECT_EQ(seen[0].target, "/proxies/a%20b%2Fc%20%E9%A6%99%E6%B8%AF" + query);
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u) << "no Authorization with an empty secret";
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[1].target, "/group/Auto%201" + query);
  EXPECT_EQ(seen[1].headers["authorization"], "Bearer s3");
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].target, "/proxies/Proxy%2Fx");
  EXPECT_EQ(seen[2].body, R"({"name":"node \"\u003c1\u003e\""})");
  EXPECT_EQ(seen[3].method, "PATCH");
  EXPECT_EQ(seen[3].target, "/configs");
  EXPECT_EQ(seen[3].body, R"({"mode":"global"})");
  EXPECT_EQ(seen[4].method, "DELETE");
  EXPECT_EQ(seen[4].target, "/connections");
  EXPECT_EQ(seen[5].method, "GET");
  // Every request, even a GET or DELETE with no body, carries the JSON content type.
  for (const auto& r : seen) EXPECT_EQ(r.headers.at("content-type"), "application/json") << r.target;
}

// One operation's outcome as text: "ok <value>" or "error <text>".
using Op = std::function<std::string(const Controller&)>;

// Flattens a Result into one comparable string; the template's show turns the value into text.
std::string Outcome(const Result<void>& r) { return r ? "ok" : "error " + r.error().what(); }
template <class T>
std::string Outcome(const Result<T>& r, std::function<std::string(const T&)> show) {
  return r ? "ok " + show(*r) : "error " + r.error().what();
}

Op DelayOp() {
  return [](const Controller& c) { return Outcome<int64_t>(c.Delay(Bg(), "n"), [](auto v) { return std::to_string(v); }); };
}
Op GroupOp() {
  return [](const Controller& c) {
    return Outcome<std::map<std::string, int64_t>>(c.GroupDelayAll(Bg(), "g"),
                                                   [](auto& m) { return std::to_string(m.size()); });
  };
}
Op ProxiesOp() {
  return [](const Controller& c) {
    return Outcome<std::map<std::string, Proxy>>(c.Proxies(Bg()), [](auto& m) { return std::to_string(m.size()); });
  };
}
Op VersionOp() {
  return [](const Controller& c) { return Outcome<std::string>(c.Version(Bg()), [](auto& v) { return "[" + v + "]"; }); };
}
Op TrafficOp() {
  return [](const Controller& c) {
    return Outcome<TrafficRates>(c.Traffic(Bg()),
                                 [](auto& t) { return std::to_string(t.Up) + "/" + std::to_string(t.Down); });
  };
}

TEST(ControllerRequests, ErrorShapes) {
  // Per the table, delay and group delay use a non-empty message from the body as the whole error,
  // else a fixed text with the status. Proxies adds the trimmed body, cut to kSmallBody bytes when
  // endless. Version turns any HTTP answer into an empty version, and Traffic reads only the first
  // line of its stream.
  struct Case {
    const char* name;
    Answer answer;
    Op op;
    std::string want;  // exact, or a prefix when it ends with '*'
  } cases[] = {
      {"delay message", Reply(503, R"({"message":"Timeout"})"), DelayOp(), "error Timeout"},
      {"delay empty 503", Reply(503, ""), DelayOp(), "error delay test failed: http 503"},
      {"delay empty message", Reply(504, R"({"message":""})"), DelayOp(), "error delay test failed: http 504"},
      {"delay non-JSON 200", Reply(200, "pong"), DelayOp(), "error invalid JSON*"},
      {"delay float", Reply(200, R"({"delay":1.5})"), DelayOp(), "error invalid JSON*"},
      {"delay endless 200", {Answer::Kind::Endless, 200, "{\"delay\":1,"}, DelayOp(), "error invalid JSON*"},
      {"group message", Reply(503, R"({"message":"all proxies timeout"})"), GroupOp(), "error all proxies timeout"},
      {"group empty 503", Reply(503, ""), GroupOp(), "error group delay test failed: http 503"},
      {"proxies 401", Reply(401, "  {\"message\":\"Unauthorized\"}\n"), ProxiesOp(),
       "error controller: http 401: {\"message\":\"Unauthorized\"}"},
      {"proxies non-JSON", Reply(200, "<html>"), ProxiesOp(), "error invalid JSON*"},
      {"proxies endless error", {Answer::Kind::Endless, 500, "x"}, ProxiesOp(),
       "error controller: http 500: " + std::string(kSmallBody, 'x')},
      {"proxies null", Reply(200, R"({"proxies":null})"), ProxiesOp(), "ok 0"},
      {"version 401", Reply(401, R"({"message":"Unauthorized"})"), VersionOp(), "ok []"},
      {"version non-JSON", Reply(200, "v1"), VersionOp(), "ok []"},
      {"version endless", {Answer::Kind::Endless, 200, "x"}, VersionOp(), "ok []"},
      {"version", Reply(200, R"({"meta":true,"version":"v1.19.2"})"), VersionOp(), "ok [v1.19.2]"},
      {"traffic 500", Reply(500, "nope"), TrafficOp(), "error traffic: http 500"},
      {"traffic empty", Reply(200, ""), TrafficOp(), "error EOF"},
      {"traffic first line", {Answer::Kind::LineThenHold, 200, "{\"up\":10,\"down\":20}\n{\"up\""}, TrafficOp(),
       "ok 10/20"},
      {"traffic endless line", {Answer::Kind::Endless, 200, "xxxxxxxx"}, TrafficOp(), "error invalid JSON*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, so no connection or recorded request carries over.
    FakeHTTP server([&](const SeenRequest&) { return c.answer; });
    Controller ctl(server.Addr(), "");
    std::string got = c.op(ctl);
    // A trailing * marks a prefix match, for errors that end in parser detail.
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got.substr(0, 200);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ControllerRequests, StatusOnlyErrorsAndPlainBodies) {
  FakeHTTP server([](const SeenRequest& r) {
    if (r.method == "PUT") return Reply(400, " bad member \n");
    if (r.method == "PATCH") return Reply(400, " bad mode \n");
    if (r.method == "DELETE") return Reply(500, "x");
    return Reply(503, "busy");
  });
  Controller c(server.Addr(), "");
  // Select keeps the body exactly, spaces and newline included, while SetMode trims it. The DELETE
  // and the connections GET report only the status.
  EXPECT_EQ(Outcome(c.Select(Bg(), "g", "n")), "error select: http 400:  bad member \n");
  EXPECT_EQ(Outcome(c.SetMode(Bg(), "x")), "error set mode: http 400: bad mode");
  EXPECT_EQ(Outcome(c.CloseAllConnections(Bg())), "error close connections: http 500");
  auto sum = c.ConnectionsSummary(Bg());
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().what(), "connections: http 503");
}

TEST(ControllerRequests, SilentControllerEndsWithTheContext) {
  FakeHTTP server([](const SeenRequest&) { return Answer{Answer::Kind::Silent, 0, ""}; });
  Controller c(server.Addr(), "");
  auto started = Clock::now();
  // A Silent server keeps the connection open without replying, so only the 300 ms deadline ends
  // the call, and Is must find kDeadlineExceeded.
  auto r = c.Proxies(Context::WithTimeout(Bg(), 300ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().what();
  EXPECT_LT(Clock::now() - started, 5s);

  auto ctx = Context::WithCancel(Bg());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  // Cancelled from another thread after 200 ms; the error must be kCanceled, not a deadline.
  auto v = c.Version(ctx);
  canceller.join();
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), kCanceled)) << v.error().what();

  auto ended = Context::WithCancel(Bg());
  // A context already cancelled fails Traffic without waiting.
  ended->Cancel();
  EXPECT_TRUE(Is(c.Traffic(ended).error(), kCanceled));

  // The controller's own limit also ends the call, but is not reported as the context's deadline.
  c.Timeout = 300ms;  // the client's own per-request limit
  auto t = c.Traffic(Bg());
  ASSERT_FALSE(t);
  EXPECT_FALSE(Is(t.error(), kDeadlineExceeded));
}

TEST(ControllerRequests, NothingListening) {
  // Nothing listens on the free port, so even Version fails, and the message names the GET and its
  // URL.
  Controller c("127.0.0.1:" + std::to_string(testing::FreePort()), "");
  auto r = c.Version(Bg());
  ASSERT_FALSE(r) << "only a transport error fails Version";
  EXPECT_NE(r.error().what().find("GET \"http://127.0.0.1:"), std::string::npos) << r.error().what();
}

// ---------------------------------------------------------------- the stand-in core

class ControllerStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::FreePort();
    config_ = dir_ / "config.yaml";
    testing::WriteText(config_, testing::StandinConfig(port_, "sekret"));
    SetUpCore("");
  }

  void SetUpCore(const std::string& directives) {
    testing::WriteText(dir_ / "standin.env", directives);
    SpawnSpec spec;
    spec.argv = {testing::StandinBin(), "-d", dir_.path(), "-f", config_};
    spec.captureOutput = false;
    auto child = Spawn(spec);
    ASSERT_TRUE(child) << child.error().what();
    pid_ = child->pid;
    ASSERT_TRUE(testing::WaitUntil([&] { return testing::CanConnect(port_); }));
  }

  void TearDown() override {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(testing::LiveWithArg(config_).empty());
  }

  Controller Ctl(const std::string& secret = "sekret") { return Controller("127.0.0.1:" + std::to_string(port_), secret); }

  testing::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string config_;
};

TEST_F(ControllerStandinTest, EveryOperation) {
  Controller c = Ctl();
  auto proxies = c.Proxies(Bg());
  ASSERT_TRUE(proxies) << proxies.error().what();
  ASSERT_TRUE(proxies->count("a b/c 香港"));
  EXPECT_EQ(proxies->at("a b/c 香港").Type, "Shadowsocks");
  EXPECT_EQ(proxies->at("Proxy").Type, "Selector");
  EXPECT_EQ(proxies->at("Proxy").Now, "a b/c 香港");
  EXPECT_EQ(proxies->at("Proxy").All, (std::vector<std::string>{"a b/c 香港", "slow", "fast", "DIRECT"}));

  // The name travels as one segment, so the core finds the node.
  auto d = c.Delay(Bg(), "a b/c 香港");
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_GT(*d, 0);
  // fast answers 42 and slow fails with the core's own Timeout text. The group result lists only
  // fast, and its delay appears at the end of fast's history.
  EXPECT_EQ(c.Delay(Bg(), "fast").value_or(-1), 42);
  auto slow = c.Delay(Bg(), "slow");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().what(), "Timeout");
  auto group = c.GroupDelayAll(Bg(), "Auto");
  ASSERT_TRUE(group) << group.error().what();
  EXPECT_EQ(*group, (std::map<std::string, int64_t>{{"fast", 42}}));
  auto hist = c.Proxies(Bg());
  ASSERT_TRUE(hist);
  ASSERT_FALSE(hist->at("fast").History.empty());
  EXPECT_EQ(hist->at("fast").History.back().Delay, 42);

  ASSERT_TRUE(c.Select(Bg(), "Proxy", "fast"));
  EXPECT_EQ(c.Proxies(Bg())->at("Proxy").Now, "fast");
  // An unknown member or mode fails with the core's 400 body kept in full.
  EXPECT_EQ(Outcome(c.Select(Bg(), "Proxy", "nope")),
            R"(error select: http 400: {"message":"Selector update error: Proxy does not exist"})");
  ASSERT_TRUE(c.SetMode(Bg(), "global"));
  EXPECT_EQ(Outcome(c.SetMode(Bg(), "sideways")), R"(error set mode: http 400: {"message":"Body invalid"})");

  // /traffic is endless; one line is enough.
  auto t = c.Traffic(Context::WithTimeout(Bg(), 5s));
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ(t->Up, 1200);
  EXPECT_EQ(t->Down, 3400);

  auto sum = c.ConnectionsSummary(Bg());
  ASSERT_TRUE(sum) << sum.error().what();
  EXPECT_EQ(sum->Count, 0);
  ASSERT_TRUE(c.CloseAllConnections(Bg()));
  EXPECT_EQ(c.Version(Bg()).value_or("?"), "v1.19.2");
}

TEST_F(ControllerStandinTest, WrongSecret) {
  Controller c = Ctl("wrong");
  // A wrong secret gives 401 with the body for Proxies and an empty version for Version. Traffic
  // gets a status-only 401, with no secret as well.
  EXPECT_EQ(c.Proxies(Bg()).error().what(), R"(controller: http 401: {"message":"Unauthorized"})");
  auto v = c.Version(Bg());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "");
  EXPECT_EQ(Ctl("").Traffic(Bg()).error().what(), "traffic: http 401");
}

TEST_F(ControllerStandinTest, CoreThatStopsAnswering) {
  TearDown();
  SetUpCore("MIHOMO_STANDIN_CONTROLLER_LIMIT=1\n");
  Controller c = Ctl();
  ASSERT_TRUE(c.Version(Bg()));
  auto r = c.Proxies(Context::WithTimeout(Bg(), 300ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().what();
}

}  // namespace
}  // namespace quorlan::core
