// The panel and download transport over real loopback sockets: body framings,
// gzip, limits, redirects, pooled connections, the download timers,
// cancellation, dial failures with the DoH fallback, and TLS trust.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "apiclient/doh.h"
#include "apiclient/http.h"
#include "fakes/http_fake.h"
#include "fakes/test_ca.h"
#include "httpclient/raw_server.h"
#include "httpclient/replies.h"
#include "support/ports.h"

namespace quorlan::apiclient {
namespace {

using httpclient::testing::RawServer;
using httpclient::testing::Reply;
using httpclient::testing::Script;
using namespace std::chrono_literals;

// Shorthand for the root context that most calls to Do get; the timer test wraps it in a
// cancellable child instead.
ContextPtr Bg() { return Context::Background(); }

// Builds options from their defaults and lets a lambda set only the fields a case cares about, so
// tweaked options fit inline in case tables and constructor calls.
TransportOptions With(const std::function<void(TransportOptions&)>& set) {
  TransportOptions o;
  set(o);
  return o;
}

// Local forwards to the shared reply builders; chunked passes no extra headers, so its replies
// carry only the Transfer-Encoding header.
std::string gzipped(const std::string& data) { return httpclient::testing::Gzipped(data); }
std::string chunked(const std::vector<std::string>& parts) { return httpclient::testing::Chunked(parts); }

// Empty when the response has no error, so a case can compare against "" to mean success.
std::string errorText(const Response& r) { return r.error ? r.error->what() : ""; }

// Each case gets its own server and Transport, then checks the body, the truncated flag and the
// error prefix, and that exactly one request went out advertising gzip.
TEST(Transport, BodiesAndLimits) {
  const std::string text = "hello, world\n";
  // One MiB of a single byte squeezes to a small gzip body, so the "decoded bytes" case can show
  // the limit of 1000 cutting the decoded output, not the wire bytes.
  const std::string zeros(1 << 20, '0');
  struct Case {
    std::string name;
    Script script;
    size_t limit;
    std::string wantBody;
    bool wantTruncated;
    std::string wantError;  // prefix; "" for success
  } cases[] = {
      {"length", Script::Bytes(Reply(200, text)), 1 << 20, text, false, ""},
      {"chunked", Script::Bytes(chunked({"hello, ", "world\n"})), 1 << 20, text, false, ""},
      {"chunked in pieces",
       Script{{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nhel", 0}, {"lo, \r\n6\r\nworld\n\r", 30},
               {"\n0\r\n\r\n", 30}}},
       1 << 20, text, false, ""},
      {"until close", Script::Bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + text), 1 << 20, text, false,
       ""},
      {"interim reply first", Script::Bytes("HTTP/1.1 100 Continue\r\n\r\n" + Reply(200, text)), 1 << 20, text,
       false, ""},
      {"gzip", Script::Bytes(Reply(200, gzipped(text), "Content-Encoding: gzip\r\n")), 1 << 20, text, false, ""},
      {"gzip chunked", Script::Bytes([&] {
         // The encoded stream is split into a 5-byte chunk and the rest, so the start of the gzip
         // data straddles a chunk boundary and the decoder must join the pieces.
         std::string z = gzipped(text);
         return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", 5, z.substr(0, 5), z.size() - 5, z.substr(5));
       }()),
       1 << 20, text, false, ""},
      {"limit", Script::Bytes(Reply(200, text)), 5, "hello", true, ""},
      {"limit exact", Script::Bytes(Reply(200, text)), text.size(), text, false, ""},
      {"limit counts decoded bytes", Script::Bytes(Reply(200, gzipped(zeros), "Content-Encoding: gzip\r\n")), 1000,
       std::string(1000, '0'), true, ""},
      {"gzip, empty body", Script::Bytes(Reply(200, "", "Content-Encoding: gzip\r\n")), 1 << 20, "", false, ""},
      {"two gzip members", Script::Bytes(Reply(200, gzipped("hello, ") + gzipped("world\n"), "Content-Encoding: gzip\r\n")),
       1 << 20, text, false, ""},
      {"bytes after the gzip member", Script::Bytes(Reply(200, gzipped(text) + "tail", "Content-Encoding: gzip\r\n")),
       1 << 20, text, false, "Error while decoding the gzip body"},
      {"gzip cut short", Script::Bytes(Reply(200, gzipped(text).substr(0, 10), "Content-Encoding: gzip\r\n")),
       1 << 20, "", false, "Error while decoding the gzip body: it ends early"},
      {"bad gzip", Script::Bytes(Reply(200, "not gzip at all", "Content-Encoding: gzip\r\n")), 1 << 20, "", false,
       "Error while decoding the gzip body"},
      {"cut short", Script::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello"), 1 << 20, "hello", false,
       "Transfer closed with outstanding read data remaining"},
      {"empty reply", Script{}, 1 << 20, "", false, "Empty reply from server"},
      {"not HTTP", Script::Bytes("SSH-2.0-OpenSSH\r\n\r\n"), 1 << 20, "", false, "Invalid HTTP reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps Requests() to this case's traffic, which the single-request
    // check below relies on.
    RawServer server([&](int, int, const std::string&) { return c.script; });
    Transport t;
    Request req;
    req.url = server.Base() + "/x";
    req.limit = c.limit;
    Response r = t.Do(Bg(), req);
    // A prefix test alone passes for any error when wantError is "", so the second clause also
    // demands that error presence matches whether an error is expected.
    EXPECT_TRUE(errorText(r).starts_with(c.wantError) && (c.wantError.empty() == !r.error)) << errorText(r);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.truncated, c.wantTruncated);
    // Status is only checked for success cases; error cases are judged by their text, body and
    // flag alone.
    if (c.wantError.empty()) {
      EXPECT_EQ(r.status, 200);
    }
    // Exactly one request means no case, failing or not, is retried by the transport.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_NE(server.Requests()[0].find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos);
  }
}

TEST(Transport, EncodedBytesAreBoundedToo) {
  // Empty gzip members without end: nothing decodes, yet the encoded bytes
  // count against the limit, and the reader stops long before the
  // request's own time limit.
  std::string empties;
  while (empties.size() < 256 * 1024) empties += gzipped("");
  // One chunk carries over 256 KiB of empty gzip members and no closing chunk; Hold then keeps the
  // socket open, so only the byte count can end the read.
  Script endless{{{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
                  {fmt::format("{:x}\r\n{}\r\n", empties.size(), empties), 0}},
                 Script::Then::Hold};
  RawServer server([&](int, int, const std::string&) { return endless; });
  Transport t;
  Request req;
  req.url = server.Base() + "/";
  req.limit = 64 * 1024;
  // The request limit is 3s but the assertion below allows under 2s, so passing shows the 64 KiB
  // encoded-byte limit stopped the read, not this timer.
  req.timeout = 3s;
  auto start = Clock::now();
  Response r = t.Do(Bg(), req);
  EXPECT_FALSE(r.error) << r.error->what();
  EXPECT_TRUE(r.truncated);
  // Empty members decode to nothing, so the body stays empty even though the response is marked
  // truncated.
  EXPECT_EQ(r.body, "");
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Transport, RedirectsThatWouldLeakAreRefused) {
  // Each server redirects "/go?status=N&to=URL" and answers anything else
  // with what it received.
  fakes::TestCA ca;
  // A shared handler for all four fakes: "/go" answers with the status and Location taken from the
  // query, anything else echoes method, path and body.
  auto handler = [](const fakes::HttpRequest& r) {
    if (r.path == "/go") {
      fakes::Reply moved = fakes::Reply::Html(std::stoi(r.Param("status")), "moved");
      moved.headers.emplace_back("Location", r.Param("to"));
      return moved;
    }
    return fakes::Reply::Make(200, r.method + " " + r.path + " " + r.body, "text/plain");
  };
  // Two plain and two TLS servers; both TLS ones use the same test CA, so a TLS-to-TLS hop fails
  // only by policy, never by trust.
  fakes::HttpFake plainA(handler), plainB(handler), tlsA(handler, &ca), tlsB(handler, &ca);
  // The table shows the rules: https to http is refused for every method and status; 302 and 303
  // turn a POST into a bodiless GET, which may cross origins; 307 and 308 keep the body, so they
  // may only stay on the same server.
  struct Case {
    fakes::HttpFake& from;
    fakes::HttpFake& to;  // the same server for a same-origin redirect
    std::string method;
    int status;
    std::string want;  // the final body (what reached `to`), or "error " and the refusal
  } cases[] = {
      {tlsA, plainB, "GET", 302, "error Redirect from https to http refused"},
      {tlsA, plainB, "GET", 301, "error Redirect from https to http refused"},
      {tlsA, plainB, "POST", 302, "error Redirect from https to http refused"},
      {tlsA, plainB, "POST", 307, "error Redirect from https to http refused"},
      {tlsA, plainB, "POST", 308, "error Redirect from https to http refused"},
      {tlsA, tlsB, "GET", 302, "GET /final "},
      {tlsA, tlsB, "POST", 303, "GET /final "},
      {tlsA, tlsB, "POST", 307, "error Redirect of a request body to another origin refused"},
      {tlsA, tlsA, "POST", 307, "POST /final {\"p\":1}"},
      {plainA, tlsB, "POST", 302, "GET /final "},
      {plainA, tlsB, "POST", 308, "error Redirect of a request body to another origin refused"},
      {plainA, plainB, "POST", 307, "error Redirect of a request body to another origin refused"},
      {plainA, plainA, "POST", 308, "POST /final {\"p\":1}"},
      {plainA, plainB, "GET", 307, "GET /final "},
  };
  for (const auto& c : cases) {
    std::string location = c.to.Base() + "/final";
    SCOPED_TRACE(fmt::format("{} {} -> {} {}", c.method, c.from.Base(), location, c.status));
    // Clearing the target's log first makes the count below reflect only this case.
    c.to.ClearRequests();
    TransportOptions options;
    options.caFile = ca.CAFile();
    Transport t(options);
    Request req;
    req.method = c.method;
    req.url = fmt::format("{}/go?status={}&to={}", c.from.Base(), c.status, location);
    // Only POST cases carry a body, which is what the cross-origin body rule looks at.
    if (c.method == "POST") req.body = "{\"p\":1}";
    Response r = t.Do(Bg(), req);
    EXPECT_EQ(r.error ? "error " + r.error->what() : r.body, c.want);
    // A refused redirect must not have reached "/final" at all, while an allowed one reaches it
    // exactly once.
    size_t reached = 0;
    for (const auto& got : c.to.Requests()) reached += got.path == "/final" ? 1 : 0;
    EXPECT_EQ(reached, c.want.starts_with("error") ? 0u : 1u);
  }
}

TEST(Transport, Redirects) {
  // The second server prefixes its echo with "other:", so the cross-origin check below can tell
  // which server answered.
  RawServer other([](int, int, const std::string& req) { return Script::Bytes(Reply(200, "other:" + req)); });
  // Routes on the request line alone; anything unmatched echoes the whole request as its body,
  // which is how the cases see what the last hop sent.
  RawServer server([&](int, int, const std::string& req) {
    std::string line = req.substr(0, req.find("\r\n"));
    auto to = [](int status, const std::string& where) {
      return Script::Bytes(Reply(status, "moved", "Location: " + where + "\r\n"));
    };
    // "next?x=1" is relative to "/a/start", so it resolves to "/a/next?x=1"; that hop then
    // redirects to "/final", giving three requests.
    if (line.starts_with("GET /a/start ")) return to(302, "next?x=1");
    if (line.starts_with("GET /a/next?x=1 ")) return to(301, "/final");
    // "/loop" redirects to itself: with a limit of 3 the server sees the first request plus three
    // followed hops (4) before the error, and with 0 the first 302 is returned as the answer, body
    // "moved".
    if (line.starts_with("GET /loop ")) return to(302, "/loop");
    if (line.starts_with("GET /ftp ")) return to(302, "ftp://127.0.0.1/x");
    if (line.starts_with("POST /post302 ")) return to(302, "/final");
    if (line.starts_with("POST /post303 ")) return to(303, "/final");
    if (line.starts_with("POST /post307 ")) return to(307, "/final");
    if (line.starts_with("GET /away ")) return to(302, other.Base() + "/there");
    return Script::Bytes(Reply(200, req));
  });
  struct Case {
    std::string name;
    std::string method, path;
    long maxRedirects;
    std::string wantStart;  // start of the final body (the request the last server saw) or of the error
    size_t wantRequests;
  } cases[] = {
      {"relative, then absolute path", "GET", "/a/start", 10, "GET /final HTTP/1.1", 3},
      {"limit", "GET", "/loop", 3, "error Maximum (3) redirects followed", 4},
      {"none followed", "GET", "/loop", 0, "moved", 1},
      {"other scheme refused", "GET", "/ftp", 10, "error Redirect to unsupported protocol \"ftp\"", 1},
      {"POST after 302 becomes GET", "POST", "/post302", 10, "GET /final HTTP/1.1", 2},
      {"POST after 303 becomes GET", "POST", "/post303", 10, "GET /final HTTP/1.1", 2},
      {"POST after 307 stays POST", "POST", "/post307", 10, "POST /final HTTP/1.1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared across cases, so request counts are measured as a difference from here.
    size_t before = server.Requests().size();
    // A new Transport per case so each maxRedirects value applies alone.
    Transport t(With([&](auto& o) { o.maxRedirects = c.maxRedirects; }));
    Request req;
    req.method = c.method;
    req.url = server.Base() + c.path;
    req.headers = {"Content-Type: application/json"};
    req.body = c.method == "POST" ? "{\"a\":1}" : "";
    Response r = t.Do(Bg(), req);
    std::string got = r.error ? "error " + r.error->what() : r.body;
    EXPECT_TRUE(got.starts_with(c.wantStart)) << got;
    EXPECT_EQ(server.Requests().size() - before, c.wantRequests);
    // For the POST cases the final body is the echoed request, so the JSON body and Content-Type
    // must appear in it only when the method stayed POST.
    if (c.name.starts_with("POST after 30")) {
      bool kept = c.wantStart.starts_with("POST");
      EXPECT_EQ(got.find("{\"a\":1}") != std::string::npos, kept) << got;
      EXPECT_EQ(got.find("Content-Type:") != std::string::npos, kept) << got;
    }
  }

  // A redirect to another origin does not carry the credentials along.
  Transport t;
  Request req;
  req.url = server.Base() + "/away";
  req.headers = {"Authorization: secret", "X-Other: kept"};
  Response r = t.Do(Bg(), req);
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_TRUE(r.body.starts_with("other:GET /there ")) << r.body;
  EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("X-Other: kept"), std::string::npos) << r.body;
}

// The redirect check is asked about each redirect by name, then with each
// address of the target before it is connected to, kept connections
// included; through a proxy, which connects by itself, by name only.
TEST(Transport, TheRedirectCheckSeesTheAddressesConnectedTo) {
  // Keeps each connection open and names connection and request number in the body, so a test can
  // see which pooled connection served a call.
  RawServer home([](int conn, int req, const std::string&) {
    return Script::Bytes(Reply(200, fmt::format("home c{}r{}", conn, req)), Script::Then::KeepOpen);
  });
  RawServer away([&](int, int, const std::string&) {
    return Script::Bytes(Reply(302, "moved", "Location: " + home.Base() + "/x\r\n"));
  });
  // The proxy gets the absolute URL in the request line; it redirects "a.test/go" to "b.test" and
  // answers everything else "proxied", so neither test name is ever resolved.
  RawServer proxy([](int, int, const std::string& req) {
    if (req.starts_with("GET http://a.test/go ")) {
      return Script::Bytes(Reply(302, "moved", "Location: http://b.test/x\r\n"));
    }
    return Script::Bytes(Reply(200, "proxied"));
  });
  std::vector<std::string> hops;
  bool refuseAddresses = true;
  // Records every ask; when refusing, it lets name-only asks pass and refuses the first ask that
  // carries a target address.
  auto check = [&](const RedirectHop& h) -> std::optional<std::string> {
    hops.push_back(
        fmt::format("{} {} -> {} {} {}", h.firstHost, h.firstAddress, h.nextHost, h.nextAddress, h.followed));
    if (refuseAddresses && !h.nextAddress.empty()) return "no";
    return std::nullopt;
  };
  Transport t(With([&](auto& o) { o.checkRedirect = check; }));
  Request viaAway;
  viaAway.url = away.Base() + "/go";
  Request direct;
  direct.url = home.Base() + "/x";
  // The first ask has an empty next address (the double space), the second carries it; in both the
  // hop is not yet followed.
  const std::vector<std::string> twoAsks = {"127.0.0.1 127.0.0.1 -> 127.0.0.1  0",
                                            "127.0.0.1 127.0.0.1 -> 127.0.0.1 127.0.0.1 0"};

  // A new connection: refused before it is made.
  Response r = t.Do(Bg(), viaAway);
  EXPECT_EQ(errorText(r), "no");
  EXPECT_EQ(hops, twoAsks);
  EXPECT_EQ(home.Connections(), 0);

  // A kept connection to the target: refused before it carries a byte.
  hops.clear();
  // A direct request leaves a kept connection to home and, with no redirect, no asks.
  EXPECT_EQ(t.Do(Bg(), direct).body, "home c0r0");
  EXPECT_TRUE(hops.empty()) << "no redirect, no ask";
  // Even with that kept connection available, the address ask still comes and the refusal leaves
  // home with only the one earlier request.
  r = t.Do(Bg(), viaAway);
  EXPECT_EQ(errorText(r), "no");
  EXPECT_EQ(hops, twoAsks);
  EXPECT_EQ(home.Requests().size(), 1u);

  // Allowed: followed.
  hops.clear();
  refuseAddresses = false;
  r = t.Do(Bg(), viaAway);
  EXPECT_EQ(errorText(r), "");
  // Only the "home c" prefix is checked, since which pooled connection serves this hop is not
  // pinned.
  EXPECT_TRUE(r.body.starts_with("home c")) << r.body;
  EXPECT_EQ(hops, twoAsks);

  // Through a proxy no address of the origin is known.
  hops.clear();
  // Refusal is back on, yet this request succeeds: through the proxy only the name ask arrives,
  // and names alone are never refused.
  refuseAddresses = true;
  Transport proxied(With([&](auto& o) {
    o.checkRedirect = check;
    o.proxy = fmt::format("127.0.0.1:{}", proxy.Port());
  }));
  Request viaProxy;
  viaProxy.url = "http://a.test/go";
  r = proxied.Do(Bg(), viaProxy);
  EXPECT_EQ(errorText(r), "");
  EXPECT_EQ(r.body, "proxied");
  EXPECT_EQ(hops, (std::vector<std::string>{"a.test  -> b.test  0"}));
}

TEST(Transport, PooledConnections) {
  // Connection 0 answers one request and keeps the connection, then drops
  // the second request on it without a word: it is sent again on a new one.
  RawServer server([](int conn, int req, const std::string&) {
    // An empty Close script reads the request, writes nothing and closes, like a peer that dropped
    // the kept connection.
    if (conn == 0 && req == 1) return Script{};
    return Script::Bytes(Reply(200, fmt::format("c{}r{}", conn, req)), Script::Then::KeepOpen);
  });
  Transport t;
  Request req;
  req.url = server.Base() + "/";
  EXPECT_EQ(t.Do(Bg(), req).body, "c0r0");
  // The GET is resent on a new connection, so the caller sees connection 1's first answer and no
  // error.
  Response again = t.Do(Bg(), req);
  ASSERT_FALSE(again.error) << again.error->what();
  EXPECT_EQ(again.body, "c1r0");
  EXPECT_EQ(t.Do(Bg(), req).body, "c1r1") << "the new connection is kept in turn";
  // Two connections in all: the dropped one and its replacement, which served two requests.
  EXPECT_EQ(server.Connections(), 2);

  // The same drop under a POST: it may have been acted on, so it is not
  // sent again.
  RawServer posts([](int conn, int req, const std::string&) {
    if (conn == 0 && req == 1) return Script{};
    return Script::Bytes(Reply(200, fmt::format("c{}r{}", conn, req)), Script::Then::KeepOpen);
  });
  Request post;
  post.method = "POST";
  post.body = "{}";
  post.url = posts.Base() + "/";
  EXPECT_EQ(t.Do(Bg(), post).body, "c0r0");
  Response dropped = t.Do(Bg(), post);
  ASSERT_TRUE(dropped.error);
  EXPECT_EQ(dropped.error->what(), "Empty reply from server");
  // Two calls produced two POSTs: the dropped one was not resent.
  EXPECT_EQ(posts.Requests().size(), 2u) << "two calls, two POSTs";

  // A peer that closes an idle connection: the next request dials anew.
  RawServer closing([](int conn, int req, const std::string&) {
    // The default Close script replies and hangs up, so the pooled connection is already dead by
    // the next call.
    return Script::Bytes(Reply(200, fmt::format("c{}r{}", conn, req)));  // keep-alive reply, then close
  });
  req.url = closing.Base() + "/";
  EXPECT_EQ(t.Do(Bg(), req).body, "c0r0");
  // Gives the server's close time to reach the client before the next request is sent.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.Do(Bg(), req).body, "c1r0");

  // No pool at all: every request dials.
  Transport fresh(With([](auto& o) { o.maxIdle = 0; }));
  RawServer keeping([](int conn, int req, const std::string&) {
    return Script::Bytes(Reply(200, fmt::format("c{}r{}", conn, req)), Script::Then::KeepOpen);
  });
  req.url = keeping.Base() + "/";
  EXPECT_EQ(fresh.Do(Bg(), req).body, "c0r0");
  EXPECT_EQ(fresh.Do(Bg(), req).body, "c1r0");
}

TEST(Transport, TimersAndCancellation) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  // Writes nothing and holds the connection; stalls sends the head and 4 of the 100 promised body
  // bytes, then holds.
  Script silent{{}, Script::Then::Hold};
  Script stalls{{{head + "part", 0}}, Script::Then::Hold};

  struct Case {
    std::string name;
    Script script;
    Clock::duration noResponse, stall, timeout, cancelAfter;
    const Sentinel* wantCause;  // nullptr: a transport error
    std::string wantError;
    std::string wantBody;
  } cases[] = {
      {"no response", silent, 200ms, 50ms, 0s, 0s, &kNoResponse, "context canceled", ""},
      {"stall mid-body", stalls, 0s, 200ms, 0s, 0s, &kStalled, "context canceled", "part"},
      {"whole request limit", stalls, 0s, 0s, 300ms, 0s, nullptr, "Operation timed out after", "part"},
      {"cancel mid-transfer", stalls, 0s, 0s, 0s, 200ms, &kCanceled, "context canceled", "part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](int, int, const std::string&) { return c.script; });
    Transport t;
    Request req;
    req.url = server.Base() + "/";
    req.noResponse = c.noResponse;
    req.stall = c.stall;
    req.timeout = c.timeout;
    // A cancellable child so the test can read the recorded cause, and check Done, afterwards.
    auto ctx = Context::WithCancel(Bg());
    // A jthread joins when it goes out of scope, so the canceller finishes within this iteration,
    // while ctx and c are still alive.
    std::jthread canceller;
    if (c.cancelAfter > 0s) {
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(c.cancelAfter);
        ctx->Cancel();
      });
    }
    auto start = Clock::now();
    Response r = t.Do(ctx, req);
    auto took = Clock::now() - start;
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->what().starts_with(c.wantError)) << r.error->what();
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_LT(took, 2s);
    // Timer and cancel cases record their cause on the context; the whole-request limit instead
    // fails as a non-dial transport error and leaves the context not done.
    if (c.wantCause != nullptr) {
      ASSERT_TRUE(ctx->Cause());
      EXPECT_TRUE(Is(*ctx->Cause(), *c.wantCause)) << ctx->Cause()->what();
    } else {
      ASSERT_NE(As<TransportError>(*r.error), nullptr);
      EXPECT_FALSE(As<TransportError>(*r.error)->dialFailed);
      EXPECT_FALSE(ctx->Done());
    }
  }
}

TEST(Transport, DialFailuresAndTheDoHFallback) {
  // The request to this port is expected to be refused, giving a dial failure before any header
  // arrives.
  int closed = testing::FreeTCPPort();
  Transport t;
  Request req;
  req.url = fmt::format("http://127.0.0.1:{}/", closed);
  Response r = t.Do(Bg(), req);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->what(), fmt::format("Failed to connect to 127.0.0.1 port {}: Connection refused", closed));
  ASSERT_NE(As<TransportError>(*r.error), nullptr);
  EXPECT_TRUE(As<TransportError>(*r.error)->dialFailed);
  EXPECT_FALSE(r.headersDone);

  RawServer server([](int, int, const std::string& req) { return Script::Bytes(Reply(200, req)); });
  std::vector<std::string> asked;
  std::vector<std::string> answer;
  // Swaps in a fake DoH lookup that logs each asked name and returns the current answer; the
  // previous one is put back at the end.
  auto old = SetResolveDoH([&](const ContextPtr&, const std::string& host) {
    asked.push_back(host);
    return answer;
  });
  Transport doh(With([](auto& o) { o.useDoH = true; }));

  // A name only the DoH lookup knows: dialled at the pinned address, with
  // the name kept in the Host header.
  answer = {"127.0.0.1"};
  req.url = fmt::format("http://svc.invalid:{}/p", server.Port());
  r = doh.Do(Bg(), req);
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_NE(r.body.find(fmt::format("Host: svc.invalid:{}", server.Port())), std::string::npos) << r.body;

  // Pinned addresses that cannot be dialled: the system resolver is asked.
  answer = {"127.0.0.2"};
  req.url = fmt::format("http://localhost:{}/q", server.Port());
  r = doh.Do(Bg(), req);
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_TRUE(r.body.starts_with("GET /q ")) << r.body;
  // Both names were first put to the DoH lookup, in request order.
  EXPECT_EQ(asked, (std::vector<std::string>{"svc.invalid", "localhost"}));
  SetResolveDoH(old);
}

TEST(Transport, TLSTrust) {
  fakes::TestCA ca;
  fakes::HttpFake server([](const fakes::HttpRequest& r) { return fakes::Reply::Json(200, "{\"path\":\"" + r.path + "\"}"); },
                         &ca);
  // Uses the name localhost rather than an address, so the certificate's name match is exercised.
  std::string base = fmt::format("https://localhost:{}", server.Port());
  TransportOptions trusted = With([&](auto& o) { o.caFile = ca.CAFile(); });
  TransportOptions routed = With([&](auto& o) {
    o.caFile = ca.CAFile();
    o.connectTo = fmt::format("127.0.0.1:{}", server.Port());
  });
  struct Case {
    std::string name;
    TransportOptions options;
    std::string url;
    std::string wantError;  // prefix; "" for success
  } cases[] = {
      {"unknown CA", {}, base + "/a", "SSL certificate problem: "},
      {"extra roots", trusted, base + "/b", ""},
      {"extra roots, TLS 1.2 at least", With([&](auto& o) {
        // Copies the trusted options first, then adds the minimum TLS version on top.
        o = trusted;
        o.tls12Min = true;
      }), base + "/c", ""},
      {"address in the certificate", trusted, server.Base() + "/d", ""},
      {"wrong host name", routed, "https://wrong.test/e", "SSL certificate problem: "},
      {"connect-to keeps the URL's name", routed, "https://localhost/f", ""},
      {"plain HTTP to a TLS port", {}, fmt::format("http://127.0.0.1:{}/g", server.Port()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport t(c.options);
    Request req;
    req.url = c.url;
    Response r = t.Do(Bg(), req);
    // Only an error is expected here; the row's empty wantError is not used for this case.
    if (c.name == "plain HTTP to a TLS port") {
      EXPECT_TRUE(r.error) << r.body;  // the fake answers nothing HTTP can read
      continue;
    }
    if (c.wantError.empty()) {
      ASSERT_FALSE(r.error) << r.error->what();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.substr(0, 9), "{\"path\":\"");
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_TRUE(r.error->what().starts_with(c.wantError)) << r.error->what();
      // Certificate errors happen after the TCP connect, so they must not be reported as dial
      // failures.
      ASSERT_NE(As<TransportError>(*r.error), nullptr);
      EXPECT_FALSE(As<TransportError>(*r.error)->dialFailed);
    }
  }
}

TEST(Transport, TLSNames) {
  fakes::TestCA ca;
  // This CA's certificate is expected to carry localhost only in the common name, which the last
  // case shows is not accepted.
  fakes::TestCA cnOnly({}, false);
  auto handler = [](const fakes::HttpRequest&) { return fakes::Reply::Json(200, "{}"); };
  fakes::HttpFake server(handler, &ca), cnServer(handler, &cnOnly);
  struct Case {
    std::string name;
    const fakes::TestCA& trust;
    int port;
    std::string url;
    std::string wantError;  // "" for success
  } cases[] = {
      {"name in subjectAltName", ca, server.Port(), "https://localhost/", ""},
      {"trailing dot", ca, server.Port(), "https://localhost./", ""},
      {"two trailing dots", ca, server.Port(), "https://localhost../", "SSL certificate problem: "},
      {"name in the common name only", cnOnly, cnServer.Port(), "https://localhost/", "SSL certificate problem: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport t(With([&](auto& o) {
      o.caFile = c.trust.CAFile();
      o.connectTo = fmt::format("127.0.0.1:{}", c.port);
    }));
    Request req;
    req.url = c.url;
    Response r = t.Do(Bg(), req);
    std::string got = r.error ? r.error->what() : "";
    EXPECT_TRUE(c.wantError.empty() ? got.empty() : got.starts_with(c.wantError)) << got;
  }
}

}  // namespace
}  // namespace quorlan::apiclient

namespace quorlan::apiclient {
namespace {

TEST(Transport, TheConnectTimeoutCoversTheHandshake) {
  // A peer that accepts and never says a word of TLS.
  RawServer mute([](int, int, const std::string&) { return Script{{}, Script::Then::Hold}; });
  Transport t(With([](auto& o) { o.connectTimeout = std::chrono::milliseconds(200); }));
  Request req;
  req.url = fmt::format("https://127.0.0.1:{}/", mute.Port());
  auto start = Clock::now();
  Response r = t.Do(Bg(), req);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->what(), "Connection timed out after 200 milliseconds");
  ASSERT_NE(As<TransportError>(*r.error), nullptr);
  // The TCP connect succeeded, so a timeout during the handshake is not marked as a dial failure.
  EXPECT_FALSE(As<TransportError>(*r.error)->dialFailed) << "the TCP connection was made";
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace quorlan::apiclient
