// The command lines' calls to their own daemon: what a failure below HTTP is
// reported as (not running, timed out), over TCP and Unix sockets.
#include <gtest/gtest.h>

#include "cmd/agent/local_http.h"
#include "httpclient/raw_server.h"
#include "support/ports.h"
#include "support/tempdir.h"

namespace quorlan::agent {
namespace {

using httpclient::testing::RawServer;
using httpclient::testing::Reply;
using httpclient::testing::Script;
using namespace std::chrono_literals;

TEST(LocalCall, RepliesOverTCPAndUnixSockets) {
  quorlan::testing::TempDir dir;
  // The reply body is the request's method, the text up to the first space, so the test can see
  // which method arrived.
  auto answer = [](int, int, const std::string& req) { return Script::Bytes(Reply(200, req.substr(0, req.find(' ')))); };
  RawServer tcp(answer);
  RawServer unix(answer, dir / "api.sock");

  LocalRequest req;
  req.method = "DELETE";
  // local_key travels in the query string; FailuresBelowHTTP checks that an error's text never
  // carries it.
  req.url = tcp.Base() + "/api/x?local_key=k";
  auto r = LocalCall(req);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "DELETE");

  req.method = "POST";
  req.url = "http://quorlan/app/quorlan/api/status";
  req.unixSocket = dir / "api.sock";
  req.hasBody = true;
  // A limit of 3 cuts the 4-byte body "POST" to "POS", and the call still succeeds.
  req.limit = 3;
  r = LocalCall(req);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->body, "POS") << "the reply is cut at the limit";
}

TEST(LocalCall, FailuresBelowHTTP) {
  quorlan::testing::TempDir dir;
  // An empty script with Hold accepts the connection and then never answers.
  RawServer silent([](int, int, const std::string&) { return Script{{}, Script::Then::Hold}; });
  struct Case {
    std::string name;
    std::string url, socket;
    // timedOut marks no answer in time; notRunning marks nothing there to connect to, whether a
    // port or a socket file.
    bool timedOut, notRunning;
  } cases[] = {
      {"nothing on the port", "http://127.0.0.1:" + std::to_string(quorlan::testing::FreeTCPPort()) + "/api/status",
       "", false, true},
      {"no socket file", "http://quorlan/api/status", dir / "none.sock", false, true},
      {"no answer", silent.Base() + "/api/status", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRequest req;
    req.url = c.url;
    req.unixSocket = c.socket;
    // With a 1-second timeout each case must end within 3 seconds, including the silent server.
    req.timeout = 1s;
    auto start = std::chrono::steady_clock::now();
    auto r = LocalCall(req);
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r.error().what().find("local_key"), std::string::npos);
    const auto* d = As<LocalCallError>(r.error());
    ASSERT_NE(d, nullptr) << r.error().what();
    EXPECT_EQ(d->timedOut, c.timedOut) << r.error().what();
    EXPECT_EQ(d->notRunning, c.notRunning) << r.error().what();
    // None of these failures is a permission problem.
    EXPECT_FALSE(d->permissionDenied);
  }
}

}  // namespace
}  // namespace quorlan::agent
