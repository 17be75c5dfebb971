// Probe sets against loopback address-echo services that misbehave: private
// addresses, HTML, errors, nothing at all, slow answers; plus the direct TCP
// probes and the DNS exchange with a resolver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "endpoints/endpoints.h"
#include "fakes/http_fake.h"
#include "fakes/test_ca.h"
#include "manager/diagnose/diagnose.h"
#include "support/socket_server.h"

namespace quorlan::manager::diag {
namespace {

using namespace std::chrono_literals;
using fakes::HttpFake;
using fakes::HttpRequest;
using fakes::Reply;

// One probe-set run. Each reply is served by its own fake, in the order the services are tried,
// and the expected fields are compared with the merged result. An empty string means that field
// must be empty.
struct EchoCase {
  const char* name;
  std::vector<Reply> replies;  // one service per reply, in order
  std::vector<EchoFormat> formats;
  std::string wantIP;
  std::string wantSource;
  std::string wantLocation;
  std::string wantError;
  size_t wantAsked;  // services that saw a request
};

// Reply builders: plain text with status 200, JSON with status 200, and a copy of any reply
// answered after ms milliseconds.
Reply text(std::string body) { return Reply::Make(200, std::move(body), "text/plain"); }
Reply json(std::string body) { return Reply::Json(200, std::move(body)); }
Reply slow(Reply r, int ms) {
  r.delayMs = ms;
  return r;
}

TEST(DiagProbes, ProbeSetTable) {
  const auto kChina = std::vector<EchoFormat>{EchoFormat::DataJSON, EchoFormat::PlainText, EchoFormat::CityJSON};
  // A private or non-public answer is skipped and the next service is asked. Once one service
  // answers, the later ones are not asked, so the first case asks 2 of 3. When none answers, the
  // error is the last service's, labelled with its name, as in svc2: HTTP 500. A 300 ms delay
  // still counts, and the world case trims the address and joins country, region and city with
  // spaces.
  const EchoCase cases[] = {
      {"private answer skipped",
       {json(R"({"data":{"ip":"10.0.0.5","location":["局域网"]}})"), text("203.0.113.7\n"), text("")},
       kChina, "203.0.113.7", "svc1", "", "", 2},
      {"html and private everywhere",
       {Reply::Html(200, "<html>ok</html>"), text("192.168.1.2"), text("var x = {};")},
       kChina, "", "", "", "svc2: no cip in response", 3},
      {"non-public answer quoted",
       {json(R"({"data":{"ip":"fd00::1"}})"), text("<html>"), json("{}")},
       kChina, "", "", "", "svc2: no cip in response", 3},
      {"status errors",
       {Reply::Json(502, "{}"), Reply::Make(404, "203.0.113.7", "text/plain"), Reply::Json(500, "")},
       kChina, "", "", "", "svc2: HTTP 500", 3},
      {"slow but in time, cityjson",
       {Reply::Json(503, "{}"), text("127.0.0.1"), slow(text(R"(var c = {"cip": "203.0.113.8", "cname": "北京市"};)"), 300)},
       kChina, "203.0.113.8", "svc2", "北京市", "", 3},
      {"world formats",
       {json(R"({"ip":"10.1.1.1"})"), json(R"({"ip":" 198.51.100.2 ","country":"JP","region":"Tokyo","city":"Chiyoda"})"),
        json("{}")},
       {EchoFormat::GeoIP, EchoFormat::IPInfo, EchoFormat::CountryIs}, "198.51.100.2", "svc1", "JP Tokyo Chiyoda", "", 2},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<HttpFake>> servers;
    std::vector<ProbeService> services;
    // Each reply gets its own loopback server, and the services are named svc0, svc1 and so on by
    // position.
    for (size_t i = 0; i < c.replies.size(); ++i) {
      Reply r = c.replies[i];
      servers.push_back(std::make_unique<HttpFake>([r](const HttpRequest&) { return r; }));
      services.push_back({{fmt::format("svc{}", i), servers.back()->Base() + "/probe"}, c.formats[i]});
    }
    IPEntry got = runIPProbes(Context::Background(), services, "");
    EXPECT_EQ(got.ip, c.wantIP) << c.name;
    EXPECT_EQ(got.source, c.wantSource) << c.name;
    EXPECT_EQ(got.location, c.wantLocation) << c.name;
    EXPECT_EQ(got.error, c.wantError) << c.name;
    size_t asked = 0;
    // Counts the servers that saw at least one request, not the number of requests.
    for (const auto& s : servers) asked += s->RequestCount() > 0 ? 1 : 0;
    EXPECT_EQ(asked, c.wantAsked) << c.name;
    // The first service is asked in every case, so its first request is always there for checking
    // the User-Agent sent.
    EXPECT_EQ(servers[0]->Requests()[0].Header("User-Agent"), "curl/8") << c.name;
  }
}

TEST(DiagProbes, NonPublicAnswerIsQuotedAndTheNextAsked) {
  HttpFake priv([](const HttpRequest&) { return text("10.0.0.5"); });
  HttpFake html([](const HttpRequest&) { return Reply::Html(200, "<html>"); });
  std::vector<ProbeService> services = {{{"first", priv.Base() + "/"}, EchoFormat::PlainText},
                                        {{"second", html.Base() + "/"}, EchoFormat::CountryIs}};
  // The private answer is passed over and the HTML answer fails, so the error reported is the
  // second service's.
  IPEntry got = runIPProbes(Context::Background(), services, "");
  EXPECT_EQ(html.RequestCount(), 1u);
  EXPECT_TRUE(got.error.starts_with("second: ")) << got.error;
  services.pop_back();
  // With the private service alone, its answer is quoted in the error. With no services at all,
  // the error is fixed text.
  EXPECT_EQ(runIPProbes(Context::Background(), services, "").error, "first: non-public answer \"10.0.0.5\"");
  EXPECT_EQ(runIPProbes(Context::Background(), {}, "").error, "all probes failed");
}

TEST(DiagProbes, AServiceThatSaysNothingEndsWithTheCallersTime) {
  Reply silent;
  silent.noAnswer = true;
  HttpFake mute([silent](const HttpRequest&) { return silent; });
  HttpFake good([](const HttpRequest&) { return text("203.0.113.9"); });
  std::vector<ProbeService> services = {{{"mute", mute.Base() + "/"}, EchoFormat::PlainText},
                                        {{"good", good.Base() + "/"}, EchoFormat::PlainText}};
  // The mute service holds the run until the caller's 1 s limit, and 5 s leaves a margin above it.
  const auto start = Clock::now();
  // The caller's deadline ends the mute request, and no later service is tried after it.
  IPEntry got = runIPProbes(Context::WithTimeout(Context::Background(), 1s), services, "");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(got.ip.empty());
  EXPECT_TRUE(got.error.starts_with("mute: ")) << got.error;
  EXPECT_EQ(good.RequestCount(), 0u) << "no service is asked once the caller's time is up";
}

TEST(DiagProbes, HttpsServiceWithTheRunTimeRoots) {
  fakes::TestCA ca;
  HttpFake tls([](const HttpRequest&) { return json(R"({"ip":"198.51.100.7","country":"SG"})"); }, &ca);
  // The built-in endpoints with the test CA's file as roots, so the fake's certificate verifies
  // for this run.
  auto e = endpoints::BuiltIn();
  e.caFile = ca.CAFile();
  endpoints::Set(e);
  IPEntry got = runIPProbes(Context::Background(), {{{"tls", tls.Base() + "/"}, EchoFormat::CountryIs}}, "");
  // Reset right after the run, so later tests see the built-in endpoints again.
  endpoints::Reset();
  EXPECT_EQ(got.ip, "198.51.100.7");
  EXPECT_EQ(got.location, "SG");
  EXPECT_EQ(got.source, "tls");
}

TEST(DiagProbes, ExitAddressTriesTheNextService) {
  HttpFake broken([](const HttpRequest&) { return Reply::Html(200, "<html>see https://panel.example/x</html>"); });
  // Answers only at the exact target that service b uses; any other target gets a 404 with an
  // empty object.
  HttpFake ipapi([](const HttpRequest& r) {
    return r.target == "/json/?fields=query,countryCode" ? json(R"({"query":"203.0.113.4","countryCode":"HK"})")
                                                          : Reply::Json(404, "{}");
  });
  auto e = endpoints::BuiltIn();
  e.exitEcho = {{"a", broken.Base() + "/geoip"}, {"b", ipapi.Base() + "/json/?fields=query,countryCode"}};
  endpoints::Set(e);
  // Service a's HTML answer fails, so the address and country come from b's query and countryCode
  // fields.
  ExitAddress got = lookupExitAddress(Context::Background(), "");
  EXPECT_EQ(got.ip, "203.0.113.4");
  EXPECT_EQ(got.country, "HK");

  e.exitEcho[1].url = ipapi.Base() + "/other";  // answers 404 {}: no address, no error
  endpoints::Set(e);
  got = lookupExitAddress(Context::Background(), "");
  endpoints::Reset();
  EXPECT_TRUE(got.ip.empty());
  EXPECT_FALSE(got.error.empty()) << "the HTML answer's error is kept";
}

// What the report says when no service names the exit address: the
// service's label and what was wrong with its answer, in words, never the
// JSON parser's own text.
TEST(DiagProbes, ExitAddressErrorsAreReadable) {
  struct Case {
    const char* name;
    Reply first;
    std::string error;
  };
  // Each first answer fails in its own way, and the second always says status fail. The error
  // expected is still exit-a's, in words, with the HTTP status appended only when it is not 200.
  const Case cases[] = {
      {"an HTML page", Reply::Html(200, "<!DOCTYPE html><p>see https://portal.example/login</p>"),
       "exit-a: answer is not JSON"},
      {"a refusal page", Reply::Html(403, "<html>blocked</html>"), "exit-a: answer is not JSON (HTTP 403)"},
      {"an empty answer", text(""), "exit-a: answer is not JSON"},
      {"a JSON list", json(R"(["203.0.113.4"])"), "exit-a: answer is not a JSON object"},
  };
  HttpFake second([](const HttpRequest&) { return Reply::Json(200, R"({"status":"fail"})"); });
  for (const auto& c : cases) {
    // A fresh first service per case, capturing the case by reference; it lives only for that
    // iteration.
    HttpFake first([&c](const HttpRequest&) { return c.first; });
    auto e = endpoints::BuiltIn();
    e.exitEcho = {{"exit-a", first.Base() + "/geoip"}, {"exit-b", second.Base() + "/json/?fields=query,countryCode"}};
    endpoints::Set(e);
    ExitAddress got = lookupExitAddress(Context::Background(), "");
    EXPECT_EQ(got.ip, "") << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
  // Reset once after all cases, so later tests get the built-in endpoints.
  endpoints::Reset();
}

TEST(DiagProbes, TCPProbeTakesTheFirstTargetThatAnswers) {
  quorlan::testing::SocketServer listening([](int, int) {});
  const std::string open = fmt::format("127.0.0.1:{}", listening.Port());
  // A port nobody listens on: bound but never listening.
  const int closedFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname reads it back.
  ASSERT_EQ(::bind(closedFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(closedFd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string closed = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));

  // The refused first target is not reported once the second one answers.
  WanProbe p = probeTCP(Context::Background(), {closed, open});
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.error, "");
  p = probeTCP(Context::Background(), {closed});
  EXPECT_FALSE(p.ok);
  // With only the refused target, the error takes the form dial tcp host:port: connect: Connection
  // refused.
  EXPECT_EQ(p.error, "dial tcp " + closed + ": connect: Connection refused");
  ::close(closedFd);
}

// A resolver on loopback that answers each question with `answer`, or not at all.
class TinyDNS {
 public:
  // Binds an ephemeral loopback port, which Port reports. The serving thread starts last, after
  // fd_ and port_ are set.
  explicit TinyDNS(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // Stops and joins the thread before closing the socket, so the thread never polls a closed
  // descriptor.
  ~TinyDNS() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  // Polls with a 50 ms limit, so a stop request is noticed within about that time.
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Datagrams shorter than a 12-byte DNS header are dropped. The silent resolver drops every
      // datagram, which lets the caller's timeout run out.
      if (n < 12 || answer_ == "silent") continue;
      std::string q(buf, static_cast<size_t>(n));
      // The reply begins as a copy of the question with two header bytes changed, so its id and
      // question section match what was asked.
      std::string r = q;
      r[2] = static_cast<char>(0x81);
      r[3] = static_cast<char>(0x80);
      const bool isA = q[static_cast<size_t>(n) - 3] == 1;
      in_addr ip{};
      // An address is given only for the question type checked above, and only when answer_ parses
      // as IPv4. "none" never parses, which yields an empty answer.
      const bool give = isA && ::inet_pton(AF_INET, answer_.c_str(), &ip) == 1;
      // Set to 1 only when the record below is appended, otherwise 0.
      r[7] = give ? 1 : 0;
      if (give) {
        r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        r.append(reinterpret_cast<const char*>(&ip), 4);
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(DiagProbes, DNSExchange) {
  TinyDNS fake("198.18.0.7");
  // Asks the fake directly on its port with a 2 s limit.
  auto got = resolveVia(Context::Background(), "check.test", "127.0.0.1", fake.Port(), 2s);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, std::vector<std::string>{"198.18.0.7"});
  EXPECT_TRUE(isFakeIP((*got)[0]));

  TinyDNS empty("none");
  got = resolveVia(Context::Background(), "check.test", "127.0.0.1", empty.Port(), 2s);
  ASSERT_FALSE(got);
  // An answer with no records reads as no such host, naming the server and port that were asked.
  EXPECT_EQ(got.error().what(), fmt::format("lookup check.test on 127.0.0.1:{}: no such host", empty.Port()));

  TinyDNS silent("silent");
  const auto start = Clock::now();
  // The silent fake never answers, so the 300 ms limit gives an i/o timeout well under 2 s.
  got = resolveVia(Context::Background(), "check.test", "127.0.0.1", silent.Port(), 300ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().what().ends_with(": i/o timeout")) << got.error().what();
  EXPECT_LT(Clock::now() - start, 2s);

  EXPECT_FALSE(isFakeIP("198.20.0.1"));
  EXPECT_TRUE(isFakeIP("198.19.255.1"));
}

}  // namespace
}  // namespace quorlan::manager::diag
