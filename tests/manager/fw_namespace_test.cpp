// Root-only tests of the manager's own firewall behaviour on the router
// edition: a real manager whose firewall runs nft and ip inside a fresh
// network namespace holding an OpenWrt-like `inet fw4` table, and whose core
// (the stand-in) runs inside the same namespace, so its TUN device, its
// table-493 route and its listeners never reach the host.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>

#include "fw/listing.h"
#include "manager/fixture.h"
#include "manager/gate.h"
#include "netns.h"

namespace quorlan::manager {
namespace {

using namespace std::chrono_literals;
using fwtest::NetNs;
using fwtest::NsRunner;
using fwtest::ToolDir;
using testing::Fixture;
using testing::kPlan;

const std::set<std::string> kTunChains = {"quorlan", "quorlan_dns", "quorlan_mark", "quorlan_guard"};
const std::set<std::string> kRedirectChains = {"quorlan_in", "quorlan_redir", "quorlan_tproxy", "quorlan_out",
                                               "quorlan_dns", "quorlan_guard"};

class FwNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = fwtest::RootSkipReason(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<NetNs>("mg");
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    auto built = fwtest::BuildFw4(*ns_);
    ASSERT_TRUE(built) << built.error().what();
    runner_ = std::make_unique<NsRunner>(ns_->name());
    clean_ = ns_->Snapshot();
    // The core enters the namespace before it starts; `ip netns exec` execs
    // it, so the supervisor's signals reach the core itself.
    tools_ = std::make_unique<ToolDir>();
    tools_->Add("mihomo", "exec " + fwtest::Which("ip") + " netns exec " + ns_->name() + " " +
                              QUORLAN_STANDIN_BIN + " \"$@\"");
  }

  // A router-edition manager fixture with a stored plan, the given settings
  // (a JSON object body without braces), its firewall in the namespace. Each
  // lives inside the test body, so its manager and core end before the
  // namespace is deleted.
  std::unique_ptr<Fixture> fixture(const std::string& settings) {
    auto f = std::make_unique<Fixture>(platform::Edition::OpenWrt);
    std::string body = "{\"controller_port\":" + std::to_string(f->port);
    if (!settings.empty()) body += "," + settings;
    EXPECT_TRUE(store::WriteFile(f->dir / "state/settings.json", body + "}", 0600));
    EXPECT_TRUE(f->st->SaveSubscription(kPlan));
    f->seams.fwTools.onPath = {};  // nft and ip from $PATH
    f->seams.fwTools.runner = runner_.get();
    return f;
  }
  Manager& build(Fixture& f) { return f.Build(tools_->path() + "/mihomo"); }

  // The agent's chains present in `inet fw4`.
  std::set<std::string> ours() const {
    std::set<std::string> out;
    std::istringstream in(ns_->Run({"nft", "list", "table", "inet", "fw4"}).out);
    for (std::string line; std::getline(in, line);) {
      auto at = line.find("chain quorlan");
      if (at == std::string::npos) continue;
      std::string name = line.substr(at + 6);
      name = name.substr(0, name.find(' '));
      out.insert(name);
    }
    return out;
  }
  std::string chain(const std::string& name) const {
    return ns_->Run({"nft", "list", "chain", "inet", "fw4", name}).out;
  }
  std::string ipRules() const { return ns_->Run({"ip", "rule", "show"}).out; }

  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<NsRunner> runner_;
  std::unique_ptr<ToolDir> tools_;
  std::string clean_;
};

store::Settings withMode(const Manager& m, const std::string& mode) {
  store::Settings s = m.snapSettings();
  s.Mode = mode;
  return s;
}

// A manager that ended without Shutdown (a crash, a kill) leaves its rules;
// the next daemon's firewall loop removes them before anything else when it
// starts with the core down.
TEST_F(FwNamespace, FirewallLoopRemovesStaleRulesWhenTheCoreIsDown) {
  for (std::string mode : {"tun", "redirect"}) {
    SCOPED_TRACE(mode);
    auto fp = fixture("\"mode\":\"" + mode + "\",\"dns_hijack\":true");
    auto& f = *fp;
    auto& first = build(f);
    auto connected = first.Connect();
    ASSERT_TRUE(connected) << connected.error().what();
    const auto& want = mode == "tun" ? kTunChains : kRedirectChains;
    for (const auto& c : want) EXPECT_TRUE(ours().contains(c)) << c;
    f.m.reset();  // dropped without Shutdown: the core stops, the rules stay
    EXPECT_FALSE(ours().empty());
    EXPECT_NE(ns_->Snapshot(), clean_);

    auto& second = build(f);
    auto stop = Context::WithCancel(Context::Background());
    second.StartFirewallLoop(stop);
    EXPECT_EQ(ns_->Snapshot(), clean_) << "the firewall loop must start by removing stale rules";
    stop->Cancel();
    second.Loops().JoinAll();
    second.Shutdown();
  }
}

// With the core running the loop keeps the rules, and its tick restores a
// chain someone else flushed.
TEST_F(FwNamespace, FirewallLoopKeepsAndRepairsRulesWhileTheCoreRuns) {
  auto fp = fixture("\"mode\":\"tun\"");
  auto& f = *fp;
  testing::Gate gate;
  f.seams.sleep = gate.Fn();
  auto& m = build(f);
  ASSERT_TRUE(m.Connect());
  const std::string forward = chain("quorlan");
  ASSERT_NE(forward.find("oifname \"utun\""), std::string::npos) << forward;

  auto stop = Context::WithCancel(Context::Background());
  m.StartFirewallLoop(stop);
  ASSERT_TRUE(gate.WaitForSleeps(1));
  EXPECT_EQ(chain("quorlan"), forward) << "a running core keeps its rules";

  ns_->Must({"nft", "flush", "chain", "inet", "fw4", "quorlan"});
  ASSERT_EQ(chain("quorlan").find("utun"), std::string::npos);
  gate.Release();
  ASSERT_TRUE(gate.WaitForSleeps(2)) << "the loop's tick did not finish";
  EXPECT_NE(chain("quorlan").find("oifname \"utun\""), std::string::npos) << chain("quorlan");
  stop->Cancel();
  m.Loops().JoinAll();
  m.Shutdown();
  EXPECT_EQ(ns_->Snapshot(), clean_);
  EXPECT_EQ(ns_->failures(), "");
}

// Changing `mode` while connected swaps the capture plane's rules, both ways.
TEST_F(FwNamespace, ModeChangeWhileConnectedSwapsThePlanes) {
  auto fp = fixture("\"mode\":\"tun\",\"dns_hijack\":true");
  auto& f = *fp;
  auto& m = build(f);
  ASSERT_TRUE(m.Connect());
  auto expectTun = [&] {
    EXPECT_EQ(ours(), kTunChains);
    EXPECT_NE(ipRules().find("lookup 493"), std::string::npos) << ipRules();
    EXPECT_EQ(ipRules().find("lookup 494"), std::string::npos) << ipRules();
  };
  expectTun();

  auto r = m.updateSettings(0s, nullptr, withMode(m, "redirect"));
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_TRUE(m.Supervisor().Running());
  EXPECT_EQ(ours(), kRedirectChains);
  EXPECT_NE(ipRules().find("lookup 494"), std::string::npos) << ipRules();
  EXPECT_EQ(ipRules().find("lookup 493"), std::string::npos) << ipRules();
  EXPECT_NE(chain("quorlan_redir").find("redirect to :7892"), std::string::npos);

  r = m.updateSettings(0s, nullptr, withMode(m, "tun"));
  ASSERT_TRUE(r) << r.error().what();
  expectTun();

  m.Shutdown();
  EXPECT_EQ(ns_->Snapshot(), clean_);
}

// Disconnect and Shutdown put the ruleset, the policy rules and the routes
// back as they were before connect, on both planes.
TEST_F(FwNamespace, DisconnectAndShutdownRestoreTheNamespace) {
  for (std::string mode : {"tun", "redirect"}) {
    SCOPED_TRACE(mode);
    auto fp = fixture("\"mode\":\"" + mode + "\",\"dns_hijack\":true");
    auto& f = *fp;
    auto& m = build(f);
    ASSERT_TRUE(m.Connect());
    EXPECT_NE(ns_->Snapshot(), clean_);
    m.Disconnect();
    EXPECT_EQ(ns_->Snapshot(), clean_) << "after Disconnect";

    ASSERT_TRUE(m.Connect());
    EXPECT_NE(ns_->Snapshot(), clean_);
    m.Shutdown();
    EXPECT_EQ(ns_->Snapshot(), clean_) << "after Shutdown";
  }
}

// The settings reach the firewall through the manager's flags.
TEST_F(FwNamespace, SettingsFlagsShapeTheRules) {
  struct Case {
    std::string settings;
    std::string chain;      // "" = check that only the control-port guard exists
    std::string text;       // looked for in the chain
    bool present;
  } cases[] = {
      {R"("mode":"tun","block_ipv6":true,"ipv6":false)", "quorlan", "meta nfproto ipv6", true},
      {R"("mode":"tun","block_ipv6":true,"ipv6":true)", "quorlan", "meta nfproto ipv6", false},
      {R"("mode":"tun","block_quic":true)", "quorlan", "udp dport 443", true},
      {R"("mode":"tun","dns_hijack":true,"port_only":false)", "quorlan_dns", "redirect to :1053", true},
      {R"("mode":"tun","dns_hijack":true,"port_only":true)", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto fp = fixture(c.settings);
    auto& f = *fp;
    auto& m = build(f);
    auto connected = m.Connect();
    ASSERT_TRUE(connected) << connected.error().what();
    if (c.chain.empty()) {
      EXPECT_EQ(ours(), std::set<std::string>{"quorlan_guard"}) << "port only installs no capture rules";
      // The guard names the settings' API port and the controller's.
      const std::string guard = chain("quorlan_guard");
      EXPECT_EQ(fw::countLines(guard, "tcp dport " + std::to_string(f.port)), 2) << guard;
      EXPECT_EQ(fw::countLines(guard, "tcp dport " + std::to_string(m.APIPort())), 2) << guard;
      EXPECT_EQ(ipRules().find("lookup 49"), std::string::npos) << ipRules();
    } else {
      ASSERT_TRUE(ours().contains(c.chain));
      EXPECT_EQ(chain(c.chain).find(c.text) != std::string::npos, c.present) << chain(c.chain);
    }
    m.Shutdown();
    EXPECT_EQ(ns_->Snapshot(), clean_);
  }
}

}  // namespace
}  // namespace quorlan::manager
