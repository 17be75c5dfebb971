// DNS-over-HTTPS lookups against a loopback resolver fake, and the dialers'
// use of them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "apiclient/doh.h"
#include "common.h"
#include "endpoints/endpoints.h"
#include "fakes/doh_fake.h"
#include "fakes/panel_fake.h"
#include "fakes/test_ca.h"
#include "support/socket_server.h"

namespace quorlan::apiclient {
namespace {

using fakes::DohFake;
using fakes::PanelFake;
using fakes::Reply;
using namespace testing;

// Checks DNS-over-HTTPS lookups with queryDoH against a DohFake served over TLS, then
// defaultResolveDoH across a list of providers, then how the client transport uses the addresses
// it returns. The fixture makes a TestCA whose certificate covers both the resolver name and the
// panel host, and starts doh_ with it. SetUp installs an endpoints configuration with one provider
// and points caFile at that CA, so every handshake in these tests is checked against it. Tests
// that need several providers call use() again, which replaces that list. TearDown resets the
// endpoints so the configuration does not carry over to later tests.
constexpr const char* kSNI = "doh.resolver.test";
constexpr const char* kPanelHost = "panel.service.test";

class DoHTest : public ::testing::Test {
 protected:
  // ca_ is declared before doh_, so it is built first and the DohFake can serve with a certificate
  // issued by it.
  DoHTest() : ca_({kSNI, kPanelHost}), doh_(ca_) {}
  void SetUp() override { use({provider(doh_.Port())}); }
  void TearDown() override { endpoints::Reset(); }

  // Every provider dials the loopback address but presents kSNI, so the certificate name check
  // does not depend on the address that is dialled.
  endpoints::DoHProvider provider(int port, std::string path = "/dns-query") {
    return {"127.0.0.1", port, kSNI, std::move(path)};
  }
  // Starts from the built-in endpoints and overrides only the provider list and the CA file. The
  // result then becomes the configuration that defaultResolveDoH and the transport read.
  void use(std::vector<endpoints::DoHProvider> providers) {
    auto e = endpoints::BuiltIn();
    e.dohProviders = std::move(providers);
    e.caFile = ca_.CAFile();
    endpoints::Set(e);
  }
  // Takes the digits after the last colon of ClosedBase(); for example, a base ending in ':40123'
  // gives 40123. That port refuses connections, so a provider on it fails at connect.
  static int closedPort() { return std::stoi(ClosedBase().substr(ClosedBase().rfind(':') + 1)); }

  fakes::TestCA ca_;
  DohFake doh_;
};

TEST_F(DoHTest, QueryKeepsOnlyARecordsInReplyOrder) {
  // Only type 1 entries holding a valid IPv4 address survive. The type 5 and type 28 entries and
  // the type 1 entry 'bogus' are dropped, and the two that remain keep the order they had in the
  // reply.
  doh_.Set("sub.example.net", {{5, "edge.cdn.test."}, {1, "203.0.113.5"}, {28, "2001:db8::1"}, {1, "bogus"},
                               {1, "198.51.100.7"}});
  auto ips = queryDoH(Bg(), provider(doh_.Port()), "sub.example.net");
  ASSERT_TRUE(ips) << ips.error().what();
  EXPECT_EQ(*ips, (std::vector<std::string>{"203.0.113.5", "198.51.100.7"}));
  auto reqs = doh_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The name and type=A travel in the query string on the provider's path. Host carries the SNI
  // rather than the dialled IP.
  EXPECT_EQ(reqs[0].target, "/dns-query?name=sub.example.net&type=A");
  EXPECT_EQ(reqs[0].Header("Host"), kSNI);
  EXPECT_EQ(reqs[0].Header("Accept"), "application/dns-json");
}

TEST_F(DoHTest, QueryFailures) {
  // Each reply shape here gives an error result. A non-200 status has its own text. A body that is
  // not JSON fails, and so does an answer whose type is the string "A" instead of a number.
  doh_.Override(Reply::Json(503, "{}"));
  EXPECT_EQ(queryDoH(Bg(), provider(doh_.Port()), "a.test").error().what(), "doh: bad status");
  doh_.Override(Reply::Json(200, "not json"));
  EXPECT_FALSE(queryDoH(Bg(), provider(doh_.Port()), "a.test"));
  doh_.Override(Reply::Json(200, R"({"Answer":[{"type":"A","data":"1.2.3.4"}]})"));
  EXPECT_FALSE(queryDoH(Bg(), provider(doh_.Port()), "a.test"));
  // Clearing the override brings back the normal answers, so the last case fails only because of
  // the server name.
  doh_.Override(std::nullopt);
  // A server name the certificate does not carry is refused.
  auto wrongName = provider(doh_.Port());
  wrongName.sni = "other.test";
  EXPECT_FALSE(queryDoH(Bg(), wrongName, "a.test"));
}

TEST_F(DoHTest, ProvidersAreAskedInOrderUntilOneGivesAddresses) {
  DohFake empty(ca_);  // answers NXDOMAIN for everything
  doh_.Set("h.test", {{1, "192.0.2.1"}});
  // The first provider refuses connections and the second answers with no addresses, so only the
  // third can produce a result.
  use({provider(closedPort()), provider(empty.Port(), "/resolve"), provider(doh_.Port())});
  EXPECT_EQ(defaultResolveDoH(Bg(), "h.test"), std::vector<std::string>{"192.0.2.1"});
  // The empty provider was asked once, at its own path, so an empty answer counts as a miss and
  // the search moves on.
  EXPECT_EQ(empty.Names(), std::vector<std::string>{"h.test"});
  EXPECT_EQ(empty.Requests()[0].path, "/resolve");
  // When no provider knows the name, the result is an empty list, not an error.
  EXPECT_TRUE(defaultResolveDoH(Bg(), "unknown.test").empty());
}

TEST_F(DoHTest, ClientDialsTheAddressesDoHGives) {
  PanelFake panel(PanelFake::Options{.tls = &ca_});
  // The panel host name resolves only through DoH, to 127.0.0.1.
  doh_.Set(kPanelHost, {{1, "127.0.0.1"}});
  std::string base = fmt::format("https://{}:{}", kPanelHost, panel.Port());
  auto client = QuickClient(ConfigOf({base}), /*useDoH=*/true);
  auto r = client.Login(Bg(), panel.Opts().email, panel.Opts().password);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(doh_.Names(), std::vector<std::string>{kPanelHost});
  // The DoH address is dialled, yet the Host header keeps the name and port from the base.
  EXPECT_EQ(panel.Requests(PanelFake::Route::Login)[0].Header("Host"), fmt::format("{}:{}", kPanelHost, panel.Port()));
  // IP literals never go through DoH.
  auto literal = QuickClient(ConfigOf({panel.Base()}), true);
  ASSERT_TRUE(literal.Login(Bg(), panel.Opts().email, panel.Opts().password));
  // The count stays at one: logging in through the IP-literal base sent no lookup.
  EXPECT_EQ(doh_.Names().size(), 1u);
}

TEST_F(DoHTest, UnreachableAddressesFallBackToTheSystemResolver) {
  PanelFake sub;
  // The download still succeeds after the DoH address fails to connect, so the client goes on to
  // the address the system resolver gives for localhost.
  doh_.Set("localhost", {{1, "127.0.0.9"}});  // nothing listens there
  auto client = QuickClient(ConfigOf({}, {fmt::format("http://localhost:{}", sub.Port())}), true);
  auto plan = client.DownloadClash(Bg(), "", sub.Opts().subToken);
  ASSERT_TRUE(plan) << plan.error().what();
  EXPECT_EQ(doh_.Names(), std::vector<std::string>{"localhost"});
}

TEST_F(DoHTest, UnreachableProvidersLeaveTheSystemResolver) {
  PanelFake sub;
  // Both providers refuse connections, so DoH yields nothing and localhost is resolved by the
  // system.
  use({provider(closedPort()), provider(closedPort())});
  auto client = QuickClient(ConfigOf({}, {fmt::format("http://localhost:{}", sub.Port())}), true);
  auto plan = client.DownloadClash(Bg(), "", sub.Opts().subToken);
  ASSERT_TRUE(plan) << plan.error().what();
}

TEST_F(DoHTest, TheLookupRunsWithinTheRequestsTimeLimit) {
  // Providers that take the connection and never answer the handshake.
  auto silent = [](int fd, int) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  };
  quorlan::testing::SocketServer a(silent), b(silent), c(silent);
  use({provider(a.Port()), provider(b.Port()), provider(c.Port())});
  TransportOptions options;
  options.useDoH = true;
  Transport t(options);
  Request req;
  req.url = "http://unknown.service.test/";
  // The 500 ms request limit must also bound the three stalled lookups. The request ends with the
  // transport's timeout text in under 2 s.
  req.timeout = std::chrono::milliseconds(500);
  auto start = Clock::now();
  Response r = t.Do(Bg(), req);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->what().starts_with("Operation timed out after ")) << r.error->what();
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(DoHTest, ResolverIsReplaceable) {
  PanelFake sub;
  std::vector<std::string> asked;
  auto old = SetResolveDoH([&](const ContextPtr&, const std::string& host) {
    asked.push_back(host);
    return std::vector<std::string>{"127.0.0.1"};
  });
  auto client = QuickClient(ConfigOf({}, {fmt::format("http://plan.service.test:{}", sub.Port())}), true);
  auto plan = client.DownloadClash(Bg(), "", sub.Opts().subToken);
  // The resolver is reset before the assertions, because a failing ASSERT returns early and would
  // otherwise skip this reset.
  SetResolveDoH(nullptr);
  ASSERT_TRUE(plan) << plan.error().what();
  EXPECT_EQ(asked, std::vector<std::string>{"plan.service.test"});
}

}  // namespace
}  // namespace quorlan::apiclient
