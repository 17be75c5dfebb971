// One exchange over a dialled connection: Unix sockets, a receiver that stops
// at the first line of an endless stream, the header-section bound, and the
// dial failures the callers tell apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "httpclient/dial.h"
#include "httpclient/exchange.h"
#include "httpclient/raw_server.h"
#include "support/ports.h"
#include "support/tempdir.h"

namespace quorlan::httpclient {
namespace {

using testing::RawServer;
using testing::Script;
using namespace std::chrono_literals;

// status stays 0 when the dial or the exchange fails before any headers arrive.
struct Got {
  int status = 0;
  std::string body;
  Outcome outcome;
};

// A dial failure ends the helper early with the error in outcome.error. onBody, when given,
// receives the body gathered so far and returns false to stop reading.
Got exchange(const std::string& url, const DialOptions& dial, const Outgoing& out, const Watch& watch = {},
             std::function<bool(std::string&, std::string_view)> onBody = nullptr) {
  Got got;
  auto u = ParseUrl(url);
  EXPECT_TRUE(u) << url;
  auto conn = Dial(watch, *u, dial);
  if (!conn) {
    got.outcome.error = conn.error();
    return got;
  }
  Receiver rx;
  rx.onHeaders = [&](int status, const Fields&) {
    got.status = status;
    return true;
  };
  rx.onBody = [&](std::string_view chunk) {
    if (onBody) return onBody(got.body, chunk);
    got.body.append(chunk);
    return true;
  };
  got.outcome = Exchange(watch, **conn, *u, out, rx);
  return got;
}

TEST(Exchange, OverAUnixSocket) {
  quorlan::testing::TempDir dir;
  std::string path = dir.path() + "/api.sock";
  RawServer server(
      [](int, int, const std::string& req) {
        // Replies 201 with the request's own head as the body, up to the blank line, so the test
        // sees exactly what was sent.
        return Script::Bytes(testing::Reply(201, req.substr(0, req.find("\r\n\r\n"))));
      },
      path);
  DialOptions dial;
  dial.unixSocket = path;
  Outgoing out;
  out.method = "PATCH";
  out.headers = {"X-Test: 1"};
  out.body = "{}";
  Got got = exchange("http://quorlan/app/api?x=1", dial, out);
  ASSERT_FALSE(got.outcome.error) << got.outcome.error->what();
  EXPECT_EQ(got.status, 201);
  // The Host comes from the URL even over a Unix socket. Accept and a Content-Length of 2 for "{}"
  // are added, and the custom header keeps its place between them.
  EXPECT_EQ(got.body,
            "PATCH /app/api?x=1 HTTP/1.1\r\nHost: quorlan\r\nAccept: */*\r\nX-Test: 1\r\nContent-Length: 2");
  EXPECT_TRUE(got.outcome.complete);
}

TEST(Exchange, ReceiverStopsAtTheFirstLineOfAnEndlessStream) {
  Script endless;
  // The first chunk is 0x10 = 16 bytes, the JSON up to and including the 2. The second chunk's
  // three bytes close it, add the newline and begin a next object. Hold then keeps the connection
  // open with no end to the stream.
  endless.pieces.push_back({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0});
  endless.pieces.push_back({"10\r\n{\"up\":1,\"down\":2\r\n", 0});
  endless.pieces.push_back({"3\r\n}\n{\r\n", 50});
  endless.then = Script::Then::Hold;
  RawServer server([&](int, int, const std::string&) { return endless; });
  auto start = Clock::now();
  // Appends up to and including the first newline and returns false at that point, which ends the
  // exchange as stopped rather than complete.
  Got got = exchange(server.Base() + "/traffic", {}, {}, {}, [](std::string& body, std::string_view chunk) {
    size_t nl = chunk.find('\n');
    body.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
    return nl == std::string_view::npos;
  });
  ASSERT_FALSE(got.outcome.error) << got.outcome.error->what();
  EXPECT_TRUE(got.outcome.stopped);
  // The body was not read to its end, so the connection cannot serve another request.
  EXPECT_FALSE(got.outcome.reusable);
  EXPECT_EQ(got.body, "{\"up\":1,\"down\":2}\n");
  // The reply must come long before any wait on the held stream could end.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Exchange, HeaderSectionIsBounded) {
  std::string big(kMaxHeaderSection + 10, 'a');
  RawServer server([&](int, int, const std::string&) {
    // The server holds the connection open instead of closing it, so the error can only come from
    // the header bound, not from end of input.
    return Script::Bytes("HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 0\r\n\r\n", Script::Then::Hold);
  });
  Got got = exchange(server.Base(), {}, {});
  ASSERT_TRUE(got.outcome.error);
  EXPECT_EQ(got.outcome.error->what(), "Reply header section larger than 64 KiB");

  // Just below the bound is fine.
  std::string fits(kMaxHeaderSection - 200, 'a');
  RawServer ok([&](int, int, const std::string&) {
    return Script::Bytes("HTTP/1.1 200 OK\r\nX-Big: " + fits + "\r\nContent-Length: 2\r\n\r\nok");
  });
  got = exchange(ok.Base(), {}, {});
  ASSERT_FALSE(got.outcome.error) << got.outcome.error->what();
  EXPECT_EQ(got.body, "ok");
}

TEST(Exchange, RequestsWithLineBreaksAreRefused) {
  Outgoing out;
  out.headers = {"X-A: b\r\nX-Injected: 1"};
  // A CR LF in a header line would start a new header, so it is refused; so are a header without a
  // colon and a method carrying a line break. An empty value after the colon is accepted.
  EXPECT_FALSE(CheckOutgoing(out));
  out.headers = {"No colon"};
  EXPECT_FALSE(CheckOutgoing(out));
  out.headers = {"Expect:"};
  EXPECT_TRUE(CheckOutgoing(out));
  out.method = "GET /x HTTP/1.1\r\n";
  EXPECT_FALSE(CheckOutgoing(out));
}

TEST(Dial, FailuresCarryTheirCause) {
  quorlan::testing::TempDir dir;
  // FreeTCPPort gives a port with nothing listening, so connecting to it is refused.
  int closed = quorlan::testing::FreeTCPPort();
  DialOptions none, viaSocket, viaConnectTo;
  viaSocket.unixSocket = dir.path() + "/none.sock";
  // connectTo replaces the URL's host, so the svc.test case fails with the address actually
  // dialled in its text.
  viaConnectTo.connectTo = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::string name;
    std::string url;
    DialOptions dial;
    std::string want;
    int wantErrno;
  } cases[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(closed) + "/", none,
       "Failed to connect to 127.0.0.1 port " + std::to_string(closed) + ": Connection refused", ECONNREFUSED},
      {"no socket file", "http://quorlan/", viaSocket,
       "Failed to connect to " + dir.path() + "/none.sock: No such file or directory", ENOENT},
      {"connect-to a closed port", "http://svc.test/", viaConnectTo,
       "Failed to connect to 127.0.0.1 port " + std::to_string(closed) + ": Connection refused", ECONNREFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseUrl(c.url);
    ASSERT_TRUE(u);
    auto conn = Dial({}, *u, c.dial);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().what(), c.want);
    const auto* d = As<DialError>(conn.error());
    ASSERT_NE(d, nullptr);
    // A failure to reach the host carries dialFailed and the system errno, so callers can tell it
    // from other errors.
    EXPECT_TRUE(d->dialFailed);
    EXPECT_EQ(d->sysErrno, c.wantErrno);
  }
}

// The address check sees each address before a connection to it is tried:
// a refused one is never connected to, the next one is, and when all are
// refused the dial fails with the check's text.
TEST(Dial, TheAddressCheckVetoesAddressesBeforeConnecting) {
  // The refused cases run first, so Connections() is still 0 while they are checked.
  RawServer server([](int, int, const std::string&) { return Script::Bytes("HTTP/1.1 204 X\r\n\r\n"); });
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> pinned;
    std::vector<std::string> refuse;
    std::vector<std::string> wantSeen;
    std::string wantPeer;  // "" for a refused dial
  } cases[] = {
      // The refused dials first: the server has accepted nothing yet.
      {"literal refused", "http://127.0.0.1:" + port + "/", {}, {"127.0.0.1"}, {"127.0.0.1"}, ""},
      {"zone dropped, mapped form kept", "http://svc.test:" + port + "/", {"fe80::1%1", "::ffff:127.0.0.1"},
       {"fe80::1", "::ffff:127.0.0.1"}, {"fe80::1", "::ffff:127.0.0.1"}, ""},
      {"pinned, first refused", "http://svc.test:" + port + "/", {"127.0.0.2", "127.0.0.1"}, {"127.0.0.2"},
       {"127.0.0.2", "127.0.0.1"}, "127.0.0.1"},
      {"allowed", "http://127.0.0.1:" + port + "/", {}, {}, {"127.0.0.1"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    DialOptions dial;
    dial.pinned = c.pinned;
    // Returning nullopt lets the address be connected to; a string refuses it and becomes the
    // error text.
    dial.checkAddress = [&](const std::string& address) -> std::optional<std::string> {
      seen.push_back(address);
      if (std::find(c.refuse.begin(), c.refuse.end(), address) == c.refuse.end()) return std::nullopt;
      return "refused " + address;
    };
    // Pinned addresses replace name resolution. The zone in fe80::1%1 is dropped before the check,
    // while the mapped form is passed as written.
    auto conn = Dial({}, *ParseUrl(c.url), dial);
    EXPECT_EQ(seen, c.wantSeen);
    if (c.wantPeer.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().what(), "refused " + c.wantSeen.back());
      const auto* d = As<DialError>(conn.error());
      ASSERT_NE(d, nullptr);
      // A vetoed address counts as refused, not unreachable, so dialFailed stays false.
      EXPECT_FALSE(d->dialFailed) << "a refusal is no failure to reach the host";
      EXPECT_EQ(server.Connections(), 0);
    } else {
      ASSERT_TRUE(conn) << conn.error().what();
      EXPECT_EQ(PeerAddress(**conn), c.wantPeer);
    }
  }
}

TEST(Dial, ASocketPathTooLongIsAnError) {
  DialOptions dial;
  // 205 characters exceed the path room of a Unix socket address (108 bytes on Linux), so the
  // connect cannot even be tried.
  dial.unixSocket = "/tmp/" + std::string(200, 's');
  auto conn = Dial({}, *ParseUrl("http://quorlan/"), dial);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().what().starts_with("cannot connect: ")) << conn.error().what();
}

TEST(Dial, AnEndedContextDialsNothing) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  // Port 1 is never contacted: the cancelled context ends the dial first with kCanceled.
  auto u = ParseUrl("http://127.0.0.1:1/");
  Watch watch;
  watch.ctx = ctx;
  auto conn = Dial(watch, *u, {});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), kCanceled)) << conn.error().what();
}

}  // namespace
}  // namespace quorlan::httpclient
