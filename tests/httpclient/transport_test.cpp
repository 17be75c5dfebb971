// The panel and download transport over real loopback sockets: body framings,
// gzip, limits, redirects, pooled connections, the download timers,
// cancellation, dial failures with the DoH fallback, and TLS trust.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <thread>

#include "apiclient/doh.h"
#include "apiclient/http.h"
#include "fakes/http_fake.h"
#include "fakes/test_ca.h"
#include "httpclient/raw_server.h"
#include "support/ports.h"

namespace quorlan::apiclient {
namespace {

using httpclient::testing::RawServer;
using httpclient::testing::Reply;
using httpclient::testing::Script;
using namespace std::chrono_literals;

ContextPtr Bg() { return Context::Background(); }

TransportOptions With(const std::function<void(TransportOptions&)>& set) {
  TransportOptions o;
  set(o);
  return o;
}

std::string gzipped(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string chunked(const std::vector<std::string>& parts) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& p : parts) out += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
  return out + "0\r\n\r\n";
}

std::string errorText(const Response& r) { return r.error ? r.error->what() : ""; }

TEST(Transport, BodiesAndLimits) {
  const std::string text = "hello, world\n";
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
    RawServer server([&](int, int, const std::string&) { return c.script; });
    Transport t;
    Request req;
    req.url = server.Base() + "/x";
    req.limit = c.limit;
    Response r = t.Do(Bg(), req);
    EXPECT_TRUE(errorText(r).starts_with(c.wantError) && (c.wantError.empty() == !r.error)) << errorText(r);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.truncated, c.wantTruncated);
    if (c.wantError.empty()) {
      EXPECT_EQ(r.status, 200);
    }
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_NE(server.Requests()[0].find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos);
  }
}

TEST(Transport, Redirects) {
  RawServer other([](int, int, const std::string& req) { return Script::Bytes(Reply(200, "other:" + req)); });
  RawServer server([&](int, int, const std::string& req) {
    std::string line = req.substr(0, req.find("\r\n"));
    auto to = [](int status, const std::string& where) {
      return Script::Bytes(Reply(status, "moved", "Location: " + where + "\r\n"));
    };
    if (line.starts_with("GET /a/start ")) return to(302, "next?x=1");
    if (line.starts_with("GET /a/next?x=1 ")) return to(301, "/final");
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
    size_t before = server.Requests().size();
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

TEST(Transport, PooledConnections) {
  // Connection 0 answers one request and keeps the connection, then drops
  // the second request on it without a word: it is sent again on a new one.
  RawServer server([](int conn, int req, const std::string&) {
    if (conn == 0 && req == 1) return Script{};
    return Script::Bytes(Reply(200, fmt::format("c{}r{}", conn, req)), Script::Then::KeepOpen);
  });
  Transport t;
  Request req;
  req.url = server.Base() + "/";
  EXPECT_EQ(t.Do(Bg(), req).body, "c0r0");
  Response again = t.Do(Bg(), req);
  ASSERT_FALSE(again.error) << again.error->what();
  EXPECT_EQ(again.body, "c1r0");
  EXPECT_EQ(t.Do(Bg(), req).body, "c1r1") << "the new connection is kept in turn";
  EXPECT_EQ(server.Connections(), 2);

  // A peer that closes an idle connection: the next request dials anew.
  RawServer closing([](int conn, int req, const std::string&) {
    return Script::Bytes(Reply(200, fmt::format("c{}r{}", conn, req)));  // keep-alive reply, then close
  });
  req.url = closing.Base() + "/";
  EXPECT_EQ(t.Do(Bg(), req).body, "c0r0");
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
    auto ctx = Context::WithCancel(Bg());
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
  EXPECT_EQ(asked, (std::vector<std::string>{"svc.invalid", "localhost"}));
  SetResolveDoH(old);
}

TEST(Transport, TLSTrust) {
  fakes::TestCA ca;
  fakes::HttpFake server([](const fakes::HttpRequest& r) { return fakes::Reply::Json(200, "{\"path\":\"" + r.path + "\"}"); },
                         &ca);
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
      ASSERT_NE(As<TransportError>(*r.error), nullptr);
      EXPECT_FALSE(As<TransportError>(*r.error)->dialFailed);
    }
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
  EXPECT_FALSE(As<TransportError>(*r.error)->dialFailed) << "the TCP connection was made";
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace quorlan::apiclient
