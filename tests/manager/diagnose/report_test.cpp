// The report and the exit-address check of a real manager with the stand-in
// core, in known states: core stopped, crash-looping or wedged, connected in
// fake-IP mode with DNS hijack working, a core resolver that answers real
// addresses; and both operations while a connect holds the operation lock.
// The core's fixed ports need the test's own network (private_net_main.cpp).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "endpoints/endpoints.h"
#include "fakes/http_fake.h"
#include "manager/diagnose/private_net.h"
#include "manager/fixture.h"
#include "support/socket_server.h"

namespace quorlan::manager {
namespace {

using namespace std::chrono_literals;
using fakes::HttpFake;
using fakes::HttpRequest;
using fakes::Reply;
using testing::Fixture;
using testing::kPlan;

// Outside tools answered from a table; the command lines are recorded.
class ScriptedRunner : public Runner {
 public:
  // Joins argv with spaces and answers from outputs. The exit code is 1 with no output unless the
  // line starts with a listed prefix, and when several prefixes match, the last one in outputs
  // wins. The lock serialises calls that may arrive from several threads.
  Result<Outcome> Run(const ContextPtr&, const Command& cmd) override {
    std::lock_guard lock(mu);
    std::string line;
    for (const auto& a : cmd.argv) line += (line.empty() ? "" : " ") + a;
    commands.push_back(line);
    Outcome o;
    o.exitCode = 1;
    for (const auto& [prefix, out] : outputs) {
      if (line.starts_with(prefix)) {
        o.exitCode = 0;
        o.out = out;
      }
    }
    return o;
  }
  // A prefix match against every recorded line, under the same lock.
  bool ran(const std::string& prefix) {
    std::lock_guard lock(mu);
    return std::any_of(commands.begin(), commands.end(), [&](const auto& c) { return c.starts_with(prefix); });
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> outputs;
  std::vector<std::string> commands;
};

// n lines from stem0 to stem(n-1), each ending in a newline; lines("rule ", 45) gives rule 0 to
// rule 44.
std::string lines(const std::string& stem, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{}{}\n", stem, i);
  return out;
}

// The top-level keys of a JSON object, for comparing the whole key set.
std::set<std::string> keysOf(const Json& doc) {
  std::set<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.insert(it.key());
  return keys;
}

// The outside world of one test: echo services, a connectivity check and
// TCP probe targets on loopback, named through the endpoints record.
class World {
 public:
  // Members are built in declaration order, so the endpoints record and the counters exist before
  // any fake starts serving and outlive the fakes on destruction.
  World()
      : exit_([this](const HttpRequest& r) {
          // Only /geoip answers, so exit-a supplies the address and exit-b gets a 404 if it is
          // ever asked.
          exitAsked_++;
          return r.path == "/geoip" ? Reply::Json(200, R"({"ip":"203.0.113.4","country_code":"HK"})")
                                    : Reply::Json(404, "{}");
        }),
        check_([](const HttpRequest&) { return Reply::Make(204, "", "text/plain"); }),
        echo_([this](const HttpRequest& r) {
          // The first echoFailures_ requests, counted across both sets, get a 502. After that only
          // /china and /world answer, so c2 and w3 are the services that succeed.
          const int n = ++echoAsked_;
          if (n <= echoFailures_) return Reply::Json(502, "{}");
          if (r.path == "/china") return Reply::Make(200, "203.0.113.10\n", "text/plain");
          if (r.path == "/world") return Reply::Json(200, R"({"ip":"198.51.100.20","country":"SG"})");
          return Reply::Json(404, "{}");
        }),
        tcp_([](int, int) {}) {
    // Every echo, check and TCP target points at loopback fakes, and the IPv6 target at a port
    // with no listener.
    e_ = endpoints::BuiltIn();
    e_.exitEcho = {{"exit-a", exit_.Base() + "/geoip"}, {"exit-b", exit_.Base() + "/json/?fields=query,countryCode"}};
    e_.chinaEcho = {{"c1", echo_.Base() + "/c1"}, {"c2", echo_.Base() + "/china"}, {"c3", echo_.Base() + "/c3"}};
    e_.worldEcho = {{"w1", echo_.Base() + "/w1"}, {"w2", echo_.Base() + "/w2"}, {"w3", echo_.Base() + "/world"}};
    e_.diagCheckURL = check_.Base() + "/generate_204";
    e_.wanIPv4Targets = {fmt::format("127.0.0.1:{}", tcp_.Port())};
    e_.wanIPv6Targets = {"[::1]:9"};  // nobody listens there
    endpoints::Set(e_);
  }
  ~World() { endpoints::Reset(); }
  // Points the connectivity check at a host name, so fetching it needs name resolution in the
  // test's network.
  void CheckHost(const std::string& host) {
    e_.diagCheckURL = "http://" + host + "/generate_204";
    endpoints::Set(e_);
  }
  // n is compared with the running total of echo requests, so failing the next k requests takes
  // EchoAsked() + k.
  void FailEchoes(int n) { echoFailures_ = n; }
  int ExitAsked() const { return exitAsked_; }
  int EchoAsked() const { return echoAsked_; }
  int ExitPort() const { return exit_.Port(); }
  int EchoPort() const { return echo_.Port(); }

 private:
  endpoints::Endpoints e_;
  std::atomic<int> exitAsked_{0};
  std::atomic<int> echoAsked_{0};
  std::atomic<int> echoFailures_{0};
  HttpFake exit_;
  HttpFake check_;
  HttpFake echo_;
  quorlan::testing::SocketServer tcp_;
};

class DiagReport : public ::testing::Test {
 protected:
  // The core's fixed ports need the private namespaces set up by the test main, so without root
  // these tests are skipped.
  void SetUp() override {
    if (!manager::diagtest::InPrivateNetwork()) GTEST_SKIP() << "needs root for a network namespace of its own";
  }

  // A router (or other edition) fixture with the plan stored, extra lines for
  // the stand-in's directives file and extra settings.
  std::unique_ptr<Fixture> fixture(platform::Edition edition, const std::string& directives = "",
                                   const std::string& settings = "") {
    auto f = std::make_unique<Fixture>(edition);
    std::string body = "{\"controller_port\":" + std::to_string(f->port);
    if (!settings.empty()) body += "," + settings;
    EXPECT_TRUE(store::WriteFile(f->dir / "state/settings.json", body + "}", 0600));
    EXPECT_TRUE(store::WriteFile(f->dir / "state/standin.env", "MIHOMO_STANDIN_NO_TUN=1\n" + directives, 0600));
    EXPECT_TRUE(f->st->SaveSubscription(kPlan));
    // Outside tools go to the scripted runner unless a test resets this seam.
    f->seams.runner = &tools;
    return f;
  }

  // Connects and waits for the controller to answer.
  static void connect(Manager& m) {
    // Polls up to 100 times at 50 ms intervals for a live supervisor and an answer to the version
    // request, each request limited to 1 s.
    ASSERT_TRUE(m.Connect());
    for (int i = 0; i < 100; ++i) {
      if (m.Supervisor().Alive() && m.Controller().Version(Context::WithTimeout(Context::Background(), 1s))) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the core never answered";
  }

  // What the stand-in's listeners saw (destinations), from its controller.
  static std::string seenByCore(Manager& m) {
    apiclient::Transport client;
    apiclient::Request req;
    req.url = "http://" + m.Controller().Addr + "/standin/seen";
    req.headers = {"Authorization: Bearer " + m.Controller().Secret};
    req.timeout = 5s;
    return client.Do(Context::Background(), req).body;
  }

  ScriptedRunner tools;
};

TEST_F(DiagReport, CoreStoppedEveryKey) {
  World world;
  // Five default routes and 45 policy rules feed the truncation checks, and the sh prefixes match
  // the shell command lines the report runs.
  tools.outputs = {{"ip route show default", lines("default via 10.0.0.", 5)},
                   {"ip rule show", lines("rule ", 45)},
                   {"sh -c ip route show table all", "default dev utun table 493\n"},
                   {"sh -c iptables -t mangle", "-P PREROUTING ACCEPT\n"},
                   {"sh -c for t in 16800 9910", "table 16800:\ntable 9910:\n"}};
  auto f = fixture(platform::Edition::OpenWrt);
  // An expired session, so the report still shows its e-mail while signed out.
  ASSERT_TRUE(f->st->SaveSessionExpired("old@example.com", 1765000000));
  auto& m = f->Build();
  const auto before = Clock::now();
  // The core is stopped and nothing is connected, yet the whole report must finish in under 10 s.
  Json doc = ToJson(m.Diagnose(Context::Background()));
  EXPECT_LT(Clock::now() - before, 10s);

  // The exact key set for a stopped core, so keys such as core_version, core_error and
  // active_nodes must be absent.
  EXPECT_EQ(keysOf(doc),
            (std::set<std::string>{"time", "agent_version", "arch", "platform", "email", "mode", "proxy_mode",
                                   "wan_guard", "connected", "core_running", "has_subscription", "tun_present",
                                   "fw_backend", "fw_forward_packets", "fw_dns_packets", "fw_mark_packets",
                                   "fw_steered_packets", "fw_before_flow_offload", "dns_resolved", "dns_hijacked",
                                   "core_dns_ok", "probe_204_ok", "wan_ipv4_ok", "wan_ipv6_ok", "wan_ipv6_error",
                                   "exit_ip", "exit_country", "default_route", "ip_rules", "tun_routes",
                                   "mangle_rules", "vendor_tables", "profile"}))
      << doc.dump();
  EXPECT_EQ(doc["platform"], "openwrt");
  EXPECT_EQ(doc["agent_version"], platform::kVersion);
  EXPECT_EQ(doc["email"], "old@example.com") << "signed out: the e-mail of the expired sign-in";
  EXPECT_EQ(doc["connected"], false);
  EXPECT_EQ(doc["has_subscription"], true);
  EXPECT_EQ(doc["dns_resolved"], "127.0.0.1");
  EXPECT_EQ(doc["dns_hijacked"], false);
  EXPECT_EQ(doc["core_dns_ok"], false) << "no core DNS check without a core";
  EXPECT_EQ(doc["probe_204_ok"], true);
  EXPECT_EQ(doc["wan_ipv4_ok"], true);
  EXPECT_EQ(doc["wan_ipv6_error"], "dial tcp [::1]:9: connect: Connection refused");
  EXPECT_EQ(doc["exit_ip"], "203.0.113.4") << "looked up directly";
  EXPECT_EQ(doc["exit_country"], "HK");
  // One request only: exit-a answered, so exit-b was never needed.
  EXPECT_EQ(world.ExitAsked(), 1);
  EXPECT_TRUE(std::regex_match(doc["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  const std::string rules = doc["ip_rules"];
  // 45 lines become the first 40 plus an ellipsis line: 40 newlines, with rule 39 as the last full
  // line.
  EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 40) << "40 lines and a 41st";
  EXPECT_TRUE(rules.ends_with("rule 39\n…")) << rules;
  // The default route is cut sooner: its 5 lines become 3 plus an ellipsis.
  EXPECT_EQ(doc["default_route"], "default via 10.0.0.0\ndefault via 10.0.0.1\ndefault via 10.0.0.2\n…");
  // The trailing newline of the vendor listing is dropped.
  EXPECT_EQ(doc["vendor_tables"], "table 16800:\ntable 9910:");
  EXPECT_TRUE(tools.ran("sh -c iptables -t mangle -S PREROUTING")) << "no nft backend: the iptables listing";
  // The profile entry begins with the plan's id, name and kind, compared on its first 44
  // characters.
  EXPECT_EQ(JsonText(doc["profile"]).substr(0, 44), R"({"id":"quorlan","name":"Quorlan","kind":"quo)");
  EXPECT_GT(doc["profile"]["size"].get<int64_t>(), 0);
  EXPECT_GT(doc["profile"]["updated_at"].get<int64_t>(), 0);
}

// What each edition reports: the capture mode in force (the server's TUN
// switch, not the router's `mode` setting it ignores), the firewall only
// where the agent runs one, the router listings only on routers and the NAS.
TEST_F(DiagReport, WhatEachEditionReports) {
  World world;
  struct Case {
    const char* name;
    platform::Edition edition;
    const char* settings;
    const char* mode;
    bool firewall;        // the fw_* keys and wan_guard
    bool routerListings;  // the mangle listing and the vendor tables
  };
  const Case cases[] = {
      {"router", platform::Edition::OpenWrt, R"("mode":"redirect")", "redirect", true, true},
      {"NAS", platform::Edition::FnOS, "", "tun", true, true},
      {"server, TUN off", platform::Edition::Server, R"("mode":"tun","host_tun":false)", "port", false, false},
      {"server, TUN on", platform::Edition::Server, R"("mode":"redirect","host_tun":true)", "tun", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one runner, so the earlier commands are cleared before ran() is asked.
    tools.commands.clear();
    auto f = fixture(c.edition, "", c.settings);
    auto& m = f->Build();
    Json doc = ToJson(m.Diagnose(Context::Background()));
    EXPECT_EQ(doc["platform"], platform::Name(c.edition));
    // The router's redirect setting is reported as given, and the NAS reports tun without any
    // setting. A server reports tun or port from host_tun, whatever its mode setting says.
    EXPECT_EQ(doc["mode"], c.mode);
    for (const char* key : {"fw_backend", "fw_forward_packets", "fw_dns_packets", "fw_mark_packets",
                            "fw_steered_packets", "fw_before_flow_offload", "wan_guard"}) {
      EXPECT_EQ(doc.contains(key), c.firewall) << key;
    }
    // The tun_present key and the route and rule listings appear for every edition.
    EXPECT_TRUE(doc.contains("tun_present"));
    EXPECT_TRUE(tools.ran("ip route show default"));
    EXPECT_TRUE(tools.ran("ip rule show"));
    EXPECT_TRUE(tools.ran("sh -c ip route show table all | grep utun"));
    EXPECT_EQ(tools.ran("sh -c iptables -t mangle -S PREROUTING"), c.routerListings);
    EXPECT_EQ(tools.ran("sh -c for t in 16800 9910"), c.routerListings);
    EXPECT_FALSE(doc.contains("port_only"));
  }
}

// The real `ip` and `sh` of the test's network: 42 policy rules of our own
// beside the 3 every namespace has make 45 lines, cut to 40 and "…".
TEST_F(DiagReport, RealPolicyRulesAreCutAtFortyLines) {
  World world;
  SystemRunner system;
  // 42 rules with prefs 1000 to 1041, added in the test's own network namespace.
  for (int i = 0; i < 42; ++i) {
    Command add;
    add.argv = {"ip", "rule", "add", "pref", std::to_string(1000 + i), "from", fmt::format("10.77.{}.0/24", i),
                "lookup", "100"};
    auto added = system.Run(Context::Background(), add);
    ASSERT_TRUE(added && added->Success()) << (added ? added->err : added.error().what());
  }
  auto f = fixture(platform::Edition::OpenWrt);
  // A null runner seam makes the manager run the real tools.
  f->seams.runner = nullptr;  // the system's tools
  auto& m = f->Build();
  Json doc = ToJson(m.Diagnose(Context::Background()));
  const std::string rules = doc.value("ip_rules", "");
  // The listing starts with the namespace's pref 0 rule and then ours, so the 40 lines kept are
  // pref 0 and prefs 1000 to 1038.
  EXPECT_TRUE(rules.starts_with("0:\tfrom all lookup local\n1000:\tfrom 10.77.0.0/24 lookup 100")) << rules;
  EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 40);
  EXPECT_TRUE(rules.ends_with("1038:\tfrom 10.77.38.0/24 lookup 100\n…")) << rules;
  EXPECT_FALSE(doc.contains("default_route")) << "no default route in the test's network";
  EXPECT_FALSE(doc.contains("tun_routes")) << "grep finds no utun route and fails without output";
  // The real vendor listing still yields both table headers.
  EXPECT_EQ(doc.value("vendor_tables", ""), "table 16800:\ntable 9910:");
}

TEST_F(DiagReport, ConnectedFakeIPWithHijack) {
  if (!manager::diagtest::DNSHijacked()) GTEST_SKIP() << "nft could not redirect DNS in the test's network";
  World world;
  // The check URL names a host, so its lookup goes through the redirected port 53 to the core's
  // resolver, which answers in the 198.18. range.
  world.CheckHost("check.test");
  auto f = fixture(platform::Edition::OpenWrt);
  auto& m = f->Build();
  connect(m);
  Json doc = ToJson(m.Diagnose(Context::Background()));
  EXPECT_EQ(doc["connected"], true);
  EXPECT_EQ(doc["core_running"], true);
  EXPECT_EQ(doc["core_version"], "v1.19.2");
  EXPECT_FALSE(doc.contains("core_error"));
  const std::string resolved = doc.value("dns_resolved", "");
  EXPECT_TRUE(resolved.starts_with("198.18.")) << resolved;
  EXPECT_EQ(doc["dns_hijacked"], true);
  EXPECT_EQ(doc["core_dns_ok"], true);
  EXPECT_FALSE(doc.contains("core_dns_error"));
  // active_nodes names each group with the node selected in it.
  EXPECT_NE(doc.value("active_nodes", "").find("Proxy -> 香港 01"), std::string::npos) << doc.dump();
  EXPECT_EQ(doc["exit_ip"], "203.0.113.4");
  EXPECT_NE(seenByCore(m).find(fmt::format("127.0.0.1:{}", world.ExitPort())), std::string::npos)
      << "the exit address is asked through the core's proxy";
}

TEST_F(DiagReport, CoreResolverAnsweringRealAddresses) {
  if (!manager::diagtest::DNSHijacked()) GTEST_SKIP() << "nft could not redirect DNS in the test's network";
  struct Case {
    const char* dnsMode;
    bool wantOK;
    const char* wantError;
  };
  const Case cases[] = {
      {"fake-ip", false, "answered without fake-ip: 203.0.113.9"},
      {"redir-host", true, nullptr},
  };
  for (const auto& c : cases) {
    World world;
    world.CheckHost("check.test");
    auto f = fixture(platform::Edition::OpenWrt, "MIHOMO_STANDIN_DNS_ANSWER=203.0.113.9\n",
                     fmt::format("\"dns_mode\":\"{}\"", c.dnsMode));
    auto& m = f->Build();
    connect(m);
    Json doc = ToJson(m.Diagnose(Context::Background()));
    EXPECT_EQ(doc["core_dns_ok"], c.wantOK) << c.dnsMode;
    if (c.wantError) {
      EXPECT_EQ(doc.value("core_dns_error", ""), c.wantError) << c.dnsMode;
    } else {
      EXPECT_FALSE(doc.contains("core_dns_error")) << c.dnsMode;
    }
    // In both modes the check host resolves to that real address, and dns_hijacked stays false.
    EXPECT_EQ(doc["dns_resolved"], "203.0.113.9") << c.dnsMode;
    EXPECT_EQ(doc["dns_hijacked"], false) << c.dnsMode;
  }
}

TEST_F(DiagReport, CrashLoopingCoreShowsTheSupervisorsError) {
  World world;
  auto f = fixture(platform::Edition::OpenWrt, "MIHOMO_STANDIN_EXIT=bind: address already in use\n");
  auto& m = f->Build();
  (void)m.Connect();
  // Waits up to 5 s for the supervisor to record the first failure.
  for (int i = 0; i < 100 && m.Supervisor().LastError().empty(); ++i) std::this_thread::sleep_for(50ms);
  Json doc = ToJson(m.Diagnose(Context::Background()));
  // connected follows the request to connect, while core_running reflects that no core is alive.
  EXPECT_EQ(doc["connected"], true);
  EXPECT_EQ(doc["core_running"], false);
  EXPECT_FALSE(doc.contains("core_version"));
  EXPECT_NE(doc.value("core_error", "").find("address already in use"), std::string::npos) << doc.dump();
  EXPECT_EQ(doc["core_dns_ok"], false);
  EXPECT_FALSE(doc.contains("core_dns_error")) << "no core DNS check without a live core";
  EXPECT_EQ(doc["exit_ip"], "203.0.113.4") << "looked up directly";
}

TEST_F(DiagReport, WedgedCoreKeepsTheReportWithinItsLimits) {
  World world;
  auto f = fixture(platform::Edition::OpenWrt);
  auto& m = f->Build();
  connect(m);
  // From now on the controller reads requests and never answers.
  ASSERT_TRUE(store::WriteFile(f->dir / "state/standin.env", "MIHOMO_STANDIN_NO_TUN=1\nMIHOMO_STANDIN_CONTROLLER_LIMIT=0\n", 0600));
  m.Disconnect();
  (void)m.Connect();
  // The new core's controller accepts connections (and then says nothing).
  bool listening = false;
  // Up to 100 tries, 50 ms apart: the supervisor must report the core alive and a TCP connect to
  // the controller port must succeed.
  for (int i = 0; i < 100 && !listening; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(f->port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening = m.Supervisor().Alive() && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening);
  const auto before = Clock::now();
  Json doc = ToJson(m.Diagnose(Context::Background()));
  const auto took = Clock::now() - before;
  // The lower bound shows that the version request is made and waits out its limit; the upper
  // bound shows that no step waits without a limit.
  EXPECT_GE(took, 3s) << "the version request waits out its limit";
  EXPECT_LT(took, 20s) << "and the node list its own: nothing waits longer";
  EXPECT_EQ(doc["core_running"], true);
  EXPECT_FALSE(doc.contains("core_version"));
  EXPECT_FALSE(doc.contains("active_nodes"));
}

TEST_F(DiagReport, NeitherWaitsForARunningConnect) {
  World world;
  // Makes the connect's configuration test take 8 s, during which the connect holds the operation
  // lock.
  auto f = fixture(platform::Edition::OpenWrt, "MIHOMO_STANDIN_TEST_DELAY_MS=8000\n");
  auto& m = f->Build();
  std::atomic<bool> connectDone{false};
  // This jthread is declared after the fixture, so it is joined at the end of the test, once the
  // connect returns, and before the fixture it uses is destroyed.
  std::jthread connecting([&] {
    (void)m.Connect();
    connectDone = true;
  });
  std::this_thread::sleep_for(500ms);  // the connect is testing the configuration, holding the operation lock
  ASSERT_FALSE(connectDone);
  const auto before = Clock::now();
  Json doc = ToJson(m.Diagnose(Context::Background()));
  IPCheckResult check = m.IPCheck(Context::Background());
  EXPECT_FALSE(connectDone) << "both finished while the connect still held the lock";
  // Both calls must finish in under 6 s, well before the 8 s delay ends.
  EXPECT_LT(Clock::now() - before, 6s);
  EXPECT_EQ(doc["exit_ip"], "203.0.113.4");
  EXPECT_EQ(check.china.ip, "203.0.113.10");
}

TEST_F(DiagReport, IPCheckDirectWithoutCoreAndThroughCoreWithWarmupRetry) {
  World world;
  auto f = fixture(platform::Edition::OpenWrt);
  auto& m = f->Build();

  // Core stopped: both sets go direct, a failure is not retried.
  world.FailEchoes(1000);
  // Core stopped: each set runs once, direct, all three of its services fail, and each error names
  // the last service tried.
  IPCheckResult check = m.IPCheck(Context::Background());
  EXPECT_EQ(check.world.error, "w3: HTTP 502");
  EXPECT_EQ(check.china.error, "c3: HTTP 502");
  EXPECT_EQ(world.EchoAsked(), 6) << "one run of each set";

  // Right after a connect a failing set runs again every 3 s.
  connect(m);
  // Only the next 6 requests fail, which is one run of both sets, so the retry 3 s later succeeds.
  world.FailEchoes(world.EchoAsked() + 6);  // the first run of both sets fails
  const auto before = Clock::now();
  check = m.IPCheck(Context::WithTimeout(Context::Background(), 25s));
  const auto took = Clock::now() - before;
  EXPECT_EQ(check.world.ip, "198.51.100.20");
  EXPECT_EQ(check.world.source, "w3");
  EXPECT_EQ(check.world.location, "SG");
  EXPECT_EQ(check.china.ip, "203.0.113.10");
  EXPECT_EQ(check.china.source, "c2");
  // At least one 3 s wait, and far less than the 25 s limit.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 12s);
  EXPECT_NE(seenByCore(m).find(fmt::format("127.0.0.1:{}", world.EchoPort())), std::string::npos)
      << "the world set goes through the core's proxy";
}

TEST_F(DiagReport, IPCheckGivesUpWhenTheCallersTimeIsNearlyUp) {
  World world;
  auto f = fixture(platform::Edition::OpenWrt);
  auto& m = f->Build();
  connect(m);
  world.FailEchoes(1000);
  const auto before = Clock::now();
  // Every request fails, so the run only ends because the retries stop short of the deadline.
  IPCheckResult check = m.IPCheck(Context::WithTimeout(Context::Background(), 14s));
  // 14 s leaves room for one wait: below 8 s + 5 s the retries stop.
  EXPECT_LT(Clock::now() - before, 9s);
  // The error from the last run is kept.
  EXPECT_EQ(check.world.error, "w3: HTTP 502");
}

}  // namespace
}  // namespace quorlan::manager
