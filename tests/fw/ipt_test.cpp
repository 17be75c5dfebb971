// Root-only tests of the iptables rule sets: each test builds a namespace
// whose firewall is iptables alone (no `inet fw4` table, so the manager
// picks the iptables backend) and runs the real iptables, ip6tables and ip
// there. The rule sets are read back from the kernel with `-S`.
#include <algorithm>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fw/fw.h"
#include "fw/listing.h"
#include "logwatch.h"
#include "netns.h"

namespace quorlan::fw {
namespace {

using fwtest::LogWatch;
using fwtest::NetNs;
using fwtest::NsRunner;
using fwtest::ToolDir;

// The TUN plane with DNS capture and the side-router setting on "auto"; the damage cases and the
// plane-switch test rebuild their flags from this one, so each difference they check comes from
// the fields they change.
Flags tunFlags() {
  Flags f;
  f.DataPlane = "tun";
  f.DNSRedirect = true;
  f.SideRouter = "auto";
  return f;
}

// Differs from tunFlags only in DataPlane, so a switch between the two planes changes nothing but
// the plane.
Flags redirectFlags() {
  Flags f = tunFlags();
  f.DataPlane = "redirect";
  return f;
}

// The "-A" lines of a `-S` listing.
std::vector<std::string> appends(const std::string& listing) {
  // A `-S` listing also prints the chain's "-N" or "-P" line; keeping only "-A" lines lets a test
  // compare a chain's rules, in order, against an exact vector.
  std::vector<std::string> out;
  for (auto line : Lines(listing)) {
    if (line.starts_with("-A ")) out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> reservedReturns(const std::string& chain) {
  std::vector<std::string> out = {"-A " + chain + " -m addrtype --dst-type LOCAL -j RETURN"};
  for (const char* net : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                          "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4"}) {
    out.push_back(fmt::format("-A {} -d {} -j RETURN", chain, net));
  }
  return out;
}

// `a` is taken by value, so a braced list or another concat can be passed straight in and extended
// without a named temporary.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fails the Nth iptables or ip6tables command (counting from 1) as a tool
// that broke mid-sync would; everything else goes through to the namespace.
class FailNthRunner : public Runner {
 public:
  explicit FailNthRunner(Runner& inner) : inner_(inner) {}
  // Resets the count as well, so n counts from the next iptables call; FailAt(0) turns failure
  // off, because seen_ starts at 0 and only grows past it.
  void FailAt(int n) {
    failAt_ = n;
    seen_ = 0;
  }
  // The number of iptables and ip6tables calls since the last FailAt, the failed one included; a
  // pass run after FailAt(0) gives its total call count.
  int Seen() const { return seen_; }
  // Only commands whose first word is iptables or ip6tables are counted, so ip and other tools
  // never shift which call fails.
  Result<Outcome> Run(const ContextPtr& ctx, const Command& cmd) override {
    if (cmd.argv[0] == "iptables" || cmd.argv[0] == "ip6tables") {
      if (++seen_ == failAt_) {
        // The failure comes back as an Outcome with exit code 4 and the message on both streams,
        // not as an error Result, so the manager sees a command that ran and failed.
        Outcome o;
        o.exitCode = 4;
        o.err = "iptables: Resource temporarily unavailable.";
        o.out = o.err;
        return o;
      }
    }
    return inner_.Run(ctx, cmd);
  }

 private:
  // Held by reference, so the wrapped runner must outlive this object; in the tests it is the
  // fixture's recording runner.
  Runner& inner_;
  int failAt_ = 0;
  int seen_ = 0;
};

class IptTest : public ::testing::Test {
 public:
  // Also called again, directly, once per damage case: each call replaces the namespace and
  // runner, while legacy_ is created only on the first call and kept.
  void SetUp() override {
    if (auto why = fwtest::RootSkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (fwtest::Which("iptables").empty() || fwtest::Which("ip6tables").empty()) GTEST_SKIP() << "needs iptables";
    if (legacy()) std::cout << "iptables in this test: legacy\n";
    ns_ = std::make_unique<NetNs>("ipt");
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    runner_ = std::make_unique<NsRunner>(ns_->name());
    // The legacy binaries go first on the PATH of both the namespace's own commands and the
    // manager's runner; legacy and nf_tables iptables keep separate rule sets, so both sides must
    // use the same one for the read-back to see the manager's rules.
    if (legacy()) {
      if (!legacy_) legacy_ = std::make_unique<fwtest::LegacyIptables>();
      if (!legacy_->ok()) GTEST_SKIP() << "no iptables-legacy here";
      ns_->PrependPath(legacy_->path());
      runner_->PrependPath(legacy_->path());
    }
    auto built = fwtest::BuildIptablesFirewall(*ns_);
    ASSERT_TRUE(built) << built.error().what();
    // Taken after the base firewall is built, so expectRestored checks that Remove returns to this
    // state, not to an empty ruleset.
    before_ = fwtest::IptSnapshot(*ns_);
  }

  // Run with the legacy iptables instead of the one Debian's `iptables` is.
  virtual bool legacy() const { return false; }

  // The runner defaults to the fixture's recording runner and is not owned; the manager comes back
  // already enabled, so a test can call Ensure at once.
  std::unique_ptr<Manager> makeManager(const Flags& flags, Runner* runner = nullptr,
                                       std::function<bool(const std::string&)> onPath = {}) {
    Tools tools;
    tools.runner = runner ? runner : runner_.get();
    tools.onPath = std::move(onPath);
    auto m = std::make_unique<Manager>(kDevice, kDNSPort, kTunTable, tools);
    m->SetFlags(flags);
    m->Enable();
    return m;
  }

  std::string S(const std::string& tool, const std::string& table, const std::string& chain) {
    return ns_->Run({tool, "-t", table, "-S", chain}).out;
  }
  std::vector<std::string> rulesOf(const std::string& table, const std::string& chain, const std::string& tool = "iptables") {
    return appends(S(tool, table, chain));
  }
  // A chain that does not exist makes `-S` exit non-zero, so the exit status alone answers the
  // question.
  bool hasChain(const std::string& tool, const std::string& table, const std::string& chain) {
    return ns_->Run({tool, "-t", table, "-S", chain}).Success();
  }
  std::string ipRules() { return ns_->Run({"ip", "rule", "show"}).out; }

  // Recorded commands that append or insert a rule, or flush one of
  // `chains` (removing the other plane's chains is expected on every pass).
  std::vector<std::string> writes(const std::vector<std::string>& chains) {
    // Walks every command the runner recorded since its last Clear.
    std::vector<std::string> out;
    for (const auto& argv : runner_->Commands()) {
      std::string line = fmt::format("{}", fmt::join(argv, " "));
      // Policy-rule additions count as writes too.
      if (argv[0] == "ip" && argv.size() > 2 && argv[1] == "rule" && argv[2] == "add") out.push_back(line);
      if (argv[0] != "iptables" && argv[0] != "ip6tables") continue;
      // The verb is searched for anywhere in argv because "-t table" comes before it.
      auto verb = std::find_if(argv.begin(), argv.end(), [](const std::string& a) {
        return a == "-A" || a == "-I" || a == "-F";
      });
      if (verb == argv.end()) continue;
      // The chain is the word after the verb; a verb with nothing after it is never ours.
      bool ours = verb + 1 != argv.end() && std::find(chains.begin(), chains.end(), *(verb + 1)) != chains.end();
      // Appends and inserts always count; a flush counts only for the listed chains; deletes, -N
      // and -X are never counted.
      if (*verb != "-F" || ours) out.push_back(line);
    }
    return out;
  }

  void expectRestored() {
    EXPECT_EQ(fwtest::IptSnapshot(*ns_), before_) << "Remove must leave the namespace as it found it";
  }

  // Replaced on each SetUp.
  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<NsRunner> runner_;
  // Kept across SetUp calls, so the legacy binaries are looked up once per test.
  std::unique_ptr<fwtest::LegacyIptables> legacy_;
  // The snapshot expectRestored compares with; a test that adds its own rules first takes it
  // again.
  std::string before_;
};

// The tests below run with both iptables backends: the one Debian's
// `iptables` command is (nf_tables, see BackendIsIptables) and legacy.
class IptFlavourTest : public IptTest, public ::testing::WithParamInterface<std::string> {
 public:
  // The "nft" parameter keeps the default iptables command; "legacy" switches both runners to the
  // legacy binaries.
  bool legacy() const override { return GetParam() == "legacy"; }
};

// Passed to writes(): flushes of these chains count as writes on a second TUN pass, while flushes
// of the redirect plane's chains do not.
const std::vector<std::string> kTunIptChains = {"QUORLAN", "QUORLAN_DNS", "QUORLAN_MARK", "QUORLAN_WAN",
                                                "QUORLAN_GUARD"};
// QUORLAN_DNS, QUORLAN_WAN and QUORLAN_GUARD are in both lists because both planes install them.
const std::vector<std::string> kRedirectIptChains = {"QUORLAN_IN",  "QUORLAN_REDIR", "QUORLAN_TPROXY", "QUORLAN_REDIR_OUT",
                                                     "QUORLAN_DNS", "QUORLAN_WAN",   "QUORLAN_GUARD"};

// Not parameterised: runs only with the default iptables command.
TEST_F(IptTest, BackendIsIptables) {
  // Debian's `iptables` command: the nf_tables backend ("iptables-nft")
  // unless the alternatives were switched to legacy.
  std::cout << "iptables here: " << fwtest::IptablesVersion() << "\n";
  // The version string shows "(nf_tables)" when the nf_tables backend is in use.
  EXPECT_NE(fwtest::IptablesVersion().find("(nf_tables)"), std::string::npos)
      << "Debian's iptables has been switched to another backend";
  auto m = makeManager(tunFlags());
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  EXPECT_EQ(m->Backend(), "iptables");
  m->Remove();
}

TEST_P(IptFlavourTest, TunPlaneInstallsOnceAndRemovesCleanly) {
  auto m = makeManager(tunFlags());
  LogWatch log;
  ASSERT_TRUE(m->Ensure()) << m->LastError();

  // The same two rules are expected from both iptables and ip6tables.
  const std::vector<std::string> tun = {"-A QUORLAN -o utun -j ACCEPT", "-A QUORLAN -i utun -j ACCEPT"};
  EXPECT_EQ(rulesOf("filter", "QUORLAN"), tun);
  EXPECT_EQ(rulesOf("filter", "QUORLAN", "ip6tables"), tun);
  for (const char* tool : {"iptables", "ip6tables"}) {
    std::string fwd = S(tool, "filter", "FORWARD");
    EXPECT_TRUE(firstIptAppendIs(fwd, "-j QUORLAN")) << tool << "\n" << fwd;
    EXPECT_TRUE(jumpBeforeFlow(fwd, "-j QUORLAN")) << fwd;
    // Exactly one jump, so a pass never adds a second hook.
    EXPECT_EQ(countLines(fwd, "-j QUORLAN"), 1);
    EXPECT_TRUE(firstIptAppendIs(S(tool, "nat", "PREROUTING"), "-j QUORLAN_DNS")) << tool;
  }
  std::vector<std::string> dns4;
  for (const char* net : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}) {
    for (const char* p : {"udp", "tcp"}) {
      dns4.push_back(fmt::format("-A QUORLAN_DNS -s {} -p {} -m {} --dport 53 -j REDIRECT --to-ports 1053", net, p, p));
    }
  }
  EXPECT_EQ(rulesOf("nat", "QUORLAN_DNS"), dns4);
  // Protocol-major order for IPv6: per protocol the two networks and then a rule for local
  // destinations, six rules, the udp three first.
  std::vector<std::string> dns6;
  for (const char* p : {"udp", "tcp"}) {
    for (const char* net : {"fc00::/7", "fe80::/10"}) {
      dns6.push_back(fmt::format("-A QUORLAN_DNS -s {} -p {} -m {} --dport 53 -j REDIRECT --to-ports 1053", net, p, p));
    }
    dns6.push_back(fmt::format("-A QUORLAN_DNS -p {} -m addrtype --dst-type LOCAL -m {} --dport 53 -j REDIRECT --to-ports 1053", p, p));
  }
  EXPECT_EQ(rulesOf("nat", "QUORLAN_DNS", "ip6tables"), dns6);
  // One utun return, the ten reserved returns, a reply-direction return and the final MARK,
  // thirteen rules in all.
  std::vector<std::string> mark = concat({"-A QUORLAN_MARK -i utun -j RETURN"}, reservedReturns("QUORLAN_MARK"));
  mark.push_back("-A QUORLAN_MARK -m conntrack --ctdir REPLY -j RETURN");
  mark.push_back("-A QUORLAN_MARK -j MARK --set-xmark 0x1ed/0xffffffff");
  EXPECT_EQ(rulesOf("mangle", "QUORLAN_MARK"), mark);
  EXPECT_TRUE(firstIptAppendIs(S("iptables", "mangle", "PREROUTING"), "-j QUORLAN_MARK"));
  EXPECT_NE(ipRules().find("1890:\tfrom all fwmark 0x1ed/0xfff lookup 493"), std::string::npos) << ipRules();
  // This namespace has no default route, so no masquerade chain is built.
  EXPECT_FALSE(hasChain("iptables", "nat", "QUORLAN_POST")) << "no default route through a LAN bridge here";
  // The control-port guard, first in OUTPUT (the firewall's own rules there
  // accept what goes to lo): the API port, no controller port in these flags.
  for (const char* tool : {"iptables", "ip6tables"}) {
    // Each family's guard matches its own loopback range.
    const std::string loopback = tool == std::string("iptables") ? "127.0.0.0/8" : "::1/128";
    EXPECT_EQ(rulesOf("filter", "QUORLAN_GUARD", tool),
              std::vector<std::string>{"-A QUORLAN_GUARD -d " + loopback +
                                       " -p tcp -m tcp --dport 9091 -m mark --mark 0x1ee/0xfff -j REJECT --reject-with "
                                       "tcp-reset"})
        << tool;
    EXPECT_TRUE(firstIptAppendIs(S(tool, "filter", "OUTPUT"), "-j QUORLAN_GUARD")) << tool;
  }
  EXPECT_EQ(log.Count("[INFO] firewall: rules applied for utun via iptables"), 1);

  // A second pass on the intact set writes nothing and logs nothing.
  std::string intact = fwtest::IptSnapshot(*ns_);
  // Clearing the recorder and the log here leaves only the second pass's commands and messages for
  // the checks below.
  runner_->Clear();
  log.Reset();
  ASSERT_TRUE(m->Ensure());
  // On failure the full command list of the second pass is printed.
  EXPECT_EQ(writes(kTunIptChains), std::vector<std::string>{}) << fmt::format("{}", fmt::join(runner_->Lines(), "\n"));
  EXPECT_EQ(log.Since(), std::vector<std::string>{});
  EXPECT_EQ(fwtest::IptSnapshot(*ns_), intact);

  Inspection ins = m->Inspect();
  EXPECT_EQ(ins.Backend, "iptables");
  EXPECT_TRUE(ins.BeforeFlowOffload);
  m->Remove();
  EXPECT_EQ(log.Count("[INFO] firewall: rules removed"), 1);
  expectRestored();
}

TEST_P(IptFlavourTest, RedirectPlaneInstallsOnceAndRemovesCleanly) {
  // Skips the whole test when the kernel or iptables has no TPROXY target.
  if (!fwtest::Features().iptTproxy) GTEST_SKIP() << "iptables lacks the TPROXY target here";
  auto m = makeManager(redirectFlags());
  LogWatch log;
  ASSERT_TRUE(m->Ensure()) << m->LastError();

  EXPECT_EQ(rulesOf("filter", "QUORLAN_IN"),
            (std::vector<std::string>{"-A QUORLAN_IN -p tcp -m tcp --dport 7892 -j ACCEPT",
                                      "-A QUORLAN_IN -m mark --mark 0x1ed/0xfff -j ACCEPT"}));
  // Ten reserved returns and then the TCP redirect, eleven rules.
  EXPECT_EQ(rulesOf("nat", "QUORLAN_REDIR"),
            concat(reservedReturns("QUORLAN_REDIR"), {"-A QUORLAN_REDIR -p tcp -j REDIRECT --to-ports 7892"}));
  EXPECT_EQ(rulesOf("mangle", "QUORLAN_TPROXY"),
            concat(reservedReturns("QUORLAN_TPROXY"),
                   {"-A QUORLAN_TPROXY -p udp -m udp --dport 53 -j RETURN",
                    "-A QUORLAN_TPROXY -m conntrack --ctdir REPLY -j RETURN",
                    "-A QUORLAN_TPROXY -p udp -j TPROXY --on-port 7895 --on-ip 0.0.0.0 --tproxy-mark 0x1ed/0xfff"}));
  // The mark return comes first, ahead of the reserved returns, then the TCP redirect.
  EXPECT_EQ(rulesOf("nat", "QUORLAN_REDIR_OUT"),
            concat(concat({"-A QUORLAN_REDIR_OUT -m mark --mark 0x1ee/0xfff -j RETURN"}, reservedReturns("QUORLAN_REDIR_OUT")),
                   {"-A QUORLAN_REDIR_OUT -p tcp -j REDIRECT --to-ports 7892"}));
  // Hooks: first in INPUT, mangle PREROUTING and nat OUTPUT; appended in nat
  // PREROUTING, where the DNS hijack's jump is inserted first.
  EXPECT_TRUE(firstIptAppendIs(S("iptables", "filter", "INPUT"), "-j QUORLAN_IN"));
  EXPECT_TRUE(firstIptAppendIs(S("iptables", "mangle", "PREROUTING"), "-j QUORLAN_TPROXY"));
  EXPECT_TRUE(firstIptAppendIs(S("iptables", "nat", "OUTPUT"), "-j QUORLAN_REDIR_OUT"));
  auto pre = appends(S("iptables", "nat", "PREROUTING"));
  // Exactly these two appends in this order: the DNS jump ahead of the redirect jump.
  EXPECT_EQ(pre, (std::vector<std::string>{"-A PREROUTING -j QUORLAN_DNS", "-A PREROUTING -j QUORLAN_REDIR"}));
  // QUORLAN lives in filter and QUORLAN_MARK in mangle; neither TUN chain may exist on this plane.
  for (const char* c : {"QUORLAN", "QUORLAN_MARK"}) {
    EXPECT_FALSE(hasChain("iptables", c == std::string("QUORLAN") ? "filter" : "mangle", c)) << c;
  }
  EXPECT_NE(ipRules().find("1890:\tfrom all fwmark 0x1ed/0xfff lookup 494"), std::string::npos) << ipRules();
  // Table 494 must hold a local default route on lo.
  EXPECT_NE(ns_->Run({"ip", "route", "show", "table", "494"}).out.find("local default dev lo"), std::string::npos);
  EXPECT_EQ(log.Count("[INFO] firewall: redirect+tproxy rules applied via iptables"), 1);

  std::string intact = fwtest::IptSnapshot(*ns_);
  runner_->Clear();
  log.Reset();
  ASSERT_TRUE(m->Ensure());
  EXPECT_EQ(writes(kRedirectIptChains), std::vector<std::string>{}) << fmt::format("{}", fmt::join(runner_->Lines(), "\n"));
  EXPECT_EQ(log.Since(), std::vector<std::string>{});
  EXPECT_EQ(fwtest::IptSnapshot(*ns_), intact);

  m->Remove();
  expectRestored();
}

// Damage done to an installed rule set by hand, and what the next pass
// must show.
struct IptDamage {
  // Shown by SCOPED_TRACE so a failing check names its case.
  const char* name;
  // Chooses the redirect flags; such cases are skipped where TPROXY is missing.
  bool redirect;
  std::vector<std::vector<std::string>> commands;  // run in the namespace
  std::function<void(Manager&)> edit;               // or done through the manager
  // Runs after the repairing pass, on the fixture, to read back the chains.
  std::function<void(IptTest&)> check;
};

TEST_P(IptFlavourTest, EnsureRepairsDamage) {
  const bool tproxy = fwtest::Features().iptTproxy;
  std::vector<IptDamage> cases = {
      {"an extra rule in QUORLAN", false,
       {{"iptables", "-A", "QUORLAN", "-p", "tcp", "--dport", "80", "-j", "RETURN"}},
       {},
       [](IptTest& t) {
         // Exact equality: the extra rule must be gone and the two utun rules kept in order.
         EXPECT_EQ(t.rulesOf("filter", "QUORLAN"),
                   (std::vector<std::string>{"-A QUORLAN -o utun -j ACCEPT", "-A QUORLAN -i utun -j ACCEPT"}));
       }},
      {"the forward hook moved behind the offload rule", false,
       {{"iptables", "-D", "FORWARD", "-j", "QUORLAN"}, {"iptables", "-A", "FORWARD", "-j", "QUORLAN"}},
       {},
       [](IptTest& t) {
         auto fwd = t.S("iptables", "filter", "FORWARD");
         EXPECT_TRUE(firstIptAppendIs(fwd, "-j QUORLAN")) << fwd;
         // The hook is moved to the front, not duplicated.
         EXPECT_EQ(countLines(fwd, "-j QUORLAN"), 1) << fwd;
       }},
      {"the marking chain deleted whole and its hook not first", false,
       {{"iptables", "-t", "mangle", "-D", "PREROUTING", "-j", "QUORLAN_MARK"},
        {"iptables", "-t", "mangle", "-F", "QUORLAN_MARK"},
        {"iptables", "-t", "mangle", "-X", "QUORLAN_MARK"},
        {"iptables", "-t", "mangle", "-N", "QUORLAN_MARK"},
        {"iptables", "-t", "mangle", "-A", "PREROUTING", "-p", "icmp", "-j", "RETURN"},
        {"iptables", "-t", "mangle", "-A", "PREROUTING", "-j", "QUORLAN_MARK"}},
       {},
       [](IptTest& t) {
         EXPECT_TRUE(firstIptAppendIs(t.S("iptables", "mangle", "PREROUTING"), "-j QUORLAN_MARK"));
         // The recreated empty chain must be refilled up to its final MARK rule.
         EXPECT_EQ(t.rulesOf("mangle", "QUORLAN_MARK").back(), "-A QUORLAN_MARK -j MARK --set-xmark 0x1ed/0xffffffff");
       }},
      {"a DNS rule deleted", false,
       {{"iptables", "-t", "nat", "-D", "QUORLAN_DNS", "-s", "192.168.0.0/16", "-p", "udp", "--dport", "53", "-j",
         "REDIRECT", "--to-ports", "1053"}},
       {},
       [](IptTest& t) { EXPECT_EQ(t.rulesOf("nat", "QUORLAN_DNS").size(), 6u); }},
      {"BlockQUIC and BlockIPv6 switched on", false, {},
       [](Manager& m) {
         // The damage is a flag change made through the manager between the two passes.
         Flags f = tunFlags();
         f.BlockQUIC = true;
         f.BlockIPv6 = true;
         m.SetFlags(f);
       },
       [](IptTest& t) {
         // The QUIC reject is placed ahead of the utun accepts.
         EXPECT_EQ(t.rulesOf("filter", "QUORLAN"),
                   (std::vector<std::string>{
                       "-A QUORLAN -p udp -m udp --dport 443 -j REJECT --reject-with icmp-port-unreachable",
                       "-A QUORLAN -o utun -j ACCEPT", "-A QUORLAN -i utun -j ACCEPT"}));
         // With BlockIPv6, ip6tables QUORLAN holds a single reject-all rule and no utun accepts.
         EXPECT_EQ(t.rulesOf("filter", "QUORLAN", "ip6tables"),
                   (std::vector<std::string>{"-A QUORLAN -j REJECT --reject-with icmp6-port-unreachable"}));
       }},
      {"two INPUT hooks of QUORLAN_IN from an older run", true,
       {{"iptables", "-A", "INPUT", "-j", "QUORLAN_IN"}, {"iptables", "-A", "INPUT", "-j", "QUORLAN_IN"}},
       {},
       [](IptTest& t) {
         auto in = t.S("iptables", "filter", "INPUT");
         // The two extra hooks plus the manager's own must end as one hook, placed first.
         EXPECT_EQ(countLines(in, "-j QUORLAN_IN"), 1) << in;
         EXPECT_TRUE(firstIptAppendIs(in, "-j QUORLAN_IN")) << in;
       }},
      {"the TPROXY rule deleted", true,
       {{"iptables", "-t", "mangle", "-D", "QUORLAN_TPROXY", "-p", "udp", "-j", "TPROXY", "--on-port", "7895",
         "--tproxy-mark", "0x1ed/0xfff"}},
       {},
       [](IptTest& t) {
         EXPECT_NE(t.S("iptables", "mangle", "QUORLAN_TPROXY").find("-j TPROXY --on-port 7895"), std::string::npos);
       }},
      {"the redirect chain's hook deleted", true,
       {{"iptables", "-t", "nat", "-D", "PREROUTING", "-j", "QUORLAN_REDIR"}},
       {},
       [](IptTest& t) { EXPECT_EQ(countLines(t.S("iptables", "nat", "PREROUTING"), "-j QUORLAN_REDIR"), 1); }},
  };
  // Each case installs, damages, repairs, checks and removes on its own namespace.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.redirect && !tproxy) continue;
    // Builds a fresh namespace and runner, so no case sees another's leftovers.
    SetUp();  // a fresh namespace per case
    auto m = makeManager(c.redirect ? redirectFlags() : tunFlags());
    ASSERT_TRUE(m->Ensure()) << m->LastError();
    for (const auto& cmd : c.commands) {
      auto o = ns_->Run(cmd);
      ASSERT_TRUE(o.Success()) << fmt::format("{}", fmt::join(cmd, " ")) << ": " << o.out;
    }
    // A case with an edit changes the manager's flags before the repairing pass.
    if (c.edit) c.edit(*m);
    ASSERT_TRUE(m->Ensure()) << m->LastError();
    c.check(*this);
    m->Remove();
    // Only the marking-chain case has more than four commands (six); its ICMP return in mangle
    // PREROUTING is not the manager's, so Remove leaves it and the snapshot cannot match.
    if (c.commands.size() < 5) expectRestored();  // the case above leaves a foreign rule
  }
}

// The snapshot without the ip6tables nat table: an IPv6 DNS failure turns
// IPv6 DNS capture off for the life of the process, leaving that table as
// the failure found it until Remove.
std::string withoutV6Nat(const std::string& snapshot) {
  // Drops the text from the "--- ip6tables nat" header up to the "--- ip6tables mangle" header,
  // keeping the latter; if either header is missing the snapshot is returned unchanged.
  size_t a = snapshot.find("--- ip6tables nat\n");
  size_t b = snapshot.find("--- ip6tables mangle\n");
  if (a == std::string::npos || b == std::string::npos) return snapshot;
  return snapshot.substr(0, a) + snapshot.substr(b);
}

// iptables failing at any one call of a first pass: that pass may fail,
// and the next one repairs everything.
TEST_F(IptTest, FailureMidSyncIsRepairedByTheNextPass) {
  const bool tproxy = fwtest::Features().iptTproxy;
  for (bool redirect : {false, true}) {
    if (redirect && !tproxy) continue;
    SCOPED_TRACE(redirect ? "redirect plane" : "TUN plane");
    const Flags flags = redirect ? redirectFlags() : tunFlags();
    // Wraps the fixture's runner, so commands that are not failed still reach the namespace.
    FailNthRunner failing(*runner_);
    int calls = 0;
    std::string intact;
    {
      // A first install and removal, then a counted pass with failure off; the counted pass starts
      // from a removed state, as a first pass does.
      auto m = makeManager(flags, &failing);
      ASSERT_TRUE(m->Ensure()) << m->LastError();
      m->Remove();
      m->Enable();
      // How many iptables calls a first pass makes.
      failing.FailAt(0);
      ASSERT_TRUE(m->Ensure());
      calls = failing.Seen();
      // The full rule set that every recovery pass below must reproduce.
      intact = fwtest::IptSnapshot(*ns_);
      m->Remove();
    }
    // Too few calls would make the stepping below meaningless.
    ASSERT_GT(calls, 20);
    int failedPasses = 0;
    // Call 1 is the backend detection, which decides once per process.
    // About ten calls spread over the pass, and the last two, keep the run
    // short.
    const int step = std::max(1, calls / 10);
    // Tracing calls = 30: n runs 2, 5, 8, …, 26, then steps by min(3, 30−2−26 = 2) to 28, and once
    // n ≥ 28 by one, to 29 and 30; the last three calls are all tried.
    for (int n = 2; n <= calls; n += (n >= calls - 2 ? 1 : std::min(step, std::max(1, calls - 2 - n)))) {
      SCOPED_TRACE(fmt::format("failing call {} of {}", n, calls));
      // A fresh manager for each n, so state from an earlier failure does not carry over.
      auto m = makeManager(flags, &failing);  // a fresh process's manager
      failing.FailAt(n);
      // A failed call need not fail the pass, so the count is checked only in total below.
      if (!m->Ensure()) ++failedPasses;
      failing.FailAt(0);
      // With failure off the next pass must succeed and clear the last error.
      ASSERT_TRUE(m->Ensure()) << m->LastError();
      EXPECT_EQ(m->LastError(), "");
      // After an IPv6 DNS failure only the ip6tables nat table may differ, so it is left out of
      // the comparison.
      if (m->NoDNS6()) {
        EXPECT_EQ(withoutV6Nat(fwtest::IptSnapshot(*ns_)), withoutV6Nat(intact));
      } else {
        EXPECT_EQ(fwtest::IptSnapshot(*ns_), intact);
      }
      m->Remove();
      expectRestored();
    }
    EXPECT_GT(failedPasses, 0) << "some failures must reach Ensure";
  }
}

TEST_F(IptTest, WithoutIp6tablesOnlyIPv4IsInstalled) {
  ToolDir tools;
  // A fake ip6tables that reports itself missing with exit status 127, put on the runner's PATH
  // only.
  tools.Add("ip6tables", "echo 'ip6tables: not found' >&2; exit 127");
  runner_->PrependPath(tools.path());
  // onPath also reports ip6tables as absent, while other tools are found by a real lookup.
  auto m = makeManager(tunFlags(), nullptr, [](const std::string& t) { return t != "ip6tables" && fwtest::Which(t) != ""; });
  LogWatch log;
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  // Both IPv4 utun rules are still installed.
  EXPECT_EQ(rulesOf("filter", "QUORLAN").size(), 2u);
  EXPECT_FALSE(hasChain("ip6tables", "filter", "QUORLAN"));
  EXPECT_FALSE(hasChain("ip6tables", "nat", "QUORLAN_DNS"));
  EXPECT_TRUE(m->NoDNS6()) << "IPv6 DNS capture is off without ip6tables";
  // A missing ip6tables yields no warning at all.
  EXPECT_EQ(log.Count("[WARN]"), 0) << "silently";
  EXPECT_TRUE(m->WANGuardOn()) << "the IPv4 guard alone";
  // The IPv4 WAN guard hooks into the namespace's zone_wan_input chain.
  EXPECT_NE(S("iptables", "filter", "zone_wan_input").find("-j QUORLAN_WAN"), std::string::npos);
  EXPECT_FALSE(hasChain("ip6tables", "filter", "QUORLAN_WAN"));
  m->Remove();
  expectRestored();
}

TEST_F(IptTest, MissingTProxyTargetFailsWithTheWrappedMessage) {
  ToolDir tools;
  // The wrapper fails only commands whose arguments contain "-j TPROXY", with the message real
  // iptables gives for an unknown target, and hands every other call to the real binary.
  tools.Add("iptables", fmt::format(R"(case "$*" in *"-j TPROXY"*) echo 'iptables: No chain/target/match by that name.' >&2; exit 1;; esac
exec {} "$@")",
                                    fwtest::Which("iptables")));
  runner_->PrependPath(tools.path());
  auto m = makeManager(redirectFlags());
  LogWatch log;
  auto r = m->Ensure();
  ASSERT_FALSE(r);
  // rfind at position 0 is a prefix test: the message must begin with kRedirectFailure followed by
  // the failed mangle command.
  EXPECT_EQ(r.error().what().rfind(std::string(kRedirectFailure) + ": iptables -t mangle", 0), 0u) << r.error().what();
  EXPECT_NE(r.error().what().find("No chain/target/match by that name."), std::string::npos);
  EXPECT_EQ(log.Count("[ERROR] firewall (iptables): redirect 模式防火墙失败"), 1);
  // Chains installed before the TPROXY step stay in place after the failure.
  EXPECT_EQ(rulesOf("filter", "QUORLAN_IN").size(), 2u) << "earlier chains stay";
  // Ten reserved returns plus the TCP redirect.
  EXPECT_EQ(rulesOf("nat", "QUORLAN_REDIR").size(), 11u);
  EXPECT_TRUE(m->WANGuardOn()) << "the guard does not depend on the capture steps";
  // The second pass fails the same way, and the check below counts one ERROR line across both
  // passes.
  ASSERT_FALSE(m->Ensure());
  EXPECT_EQ(log.Count("[ERROR] firewall (iptables)"), 1) << "the same error is logged once";
  m->Remove();
  expectRestored();
}

TEST_P(IptFlavourTest, SideRouterAndVendorMarkChains) {
  // A default route through br-lan makes the manager build the masquerade chain with SideRouter on
  // "auto".
  ns_->Must({"ip", "link", "add", "br-lan", "type", "veth", "peer", "name", "br-lan-peer"});
  ns_->Must({"ip", "link", "set", "br-lan-peer", "up"});
  ns_->Must({"ip", "addr", "add", "192.0.2.2/24", "dev", "br-lan"});
  ns_->Must({"ip", "link", "set", "br-lan", "up"});
  ns_->Must({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "br-lan"});
  // A pre-existing ROUTE_POLICY mark chain in mangle; the manager must put its own return in front
  // of it.
  ns_->Must({"iptables", "-t", "mangle", "-N", "ROUTE_POLICY"});
  ns_->Must({"iptables", "-t", "mangle", "-A", "ROUTE_POLICY", "-j", "MARK", "--set-xmark", "0x7/0xff"});
  ASSERT_EQ(ns_->failures(), "");
  // Retaken so expectRestored includes the route and ROUTE_POLICY, which Remove must leave as they
  // were.
  before_ = fwtest::IptSnapshot(*ns_);

  auto m = makeManager(tunFlags());
  // Three passes: the checks below show nothing is added twice.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->Ensure()) << m->LastError();
  EXPECT_EQ(rulesOf("nat", "QUORLAN_POST"),
            std::vector<std::string>{"-A QUORLAN_POST -o br-lan -m addrtype ! --src-type LOCAL -j MASQUERADE"});
  EXPECT_TRUE(firstIptAppendIs(S("iptables", "nat", "POSTROUTING"), "-j QUORLAN_POST"));
  // The mark return goes first and the original MARK rule stays after it.
  EXPECT_EQ(rulesOf("mangle", "ROUTE_POLICY"),
            (std::vector<std::string>{"-A ROUTE_POLICY -m mark --mark 0x1ed/0xfff -j RETURN",
                                      "-A ROUTE_POLICY -j MARK --set-xmark 0x7/0xff"}))
      << "the guard is first, exactly once";

  Flags off = tunFlags();
  off.SideRouter = "off";
  m->SetFlags(off);
  // Switching SideRouter to "off" removes the masquerade chain on the next pass.
  ASSERT_TRUE(m->Ensure());
  EXPECT_FALSE(hasChain("iptables", "nat", "QUORLAN_POST"));
  m->Remove();
  expectRestored();
}

TEST_P(IptFlavourTest, PlaneSwitchLeavesOnlyTheNewPlane) {
  if (!fwtest::Features().iptTproxy) GTEST_SKIP() << "iptables lacks the TPROXY target here";
  // First the TUN plane is installed and removed, then the redirect plane is installed on the same
  // manager.
  auto m = makeManager(tunFlags());
  ASSERT_TRUE(m->Ensure());
  m->Remove();
  m->SetFlags(redirectFlags());
  m->Enable();
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  EXPECT_FALSE(hasChain("iptables", "filter", "QUORLAN"));
  EXPECT_FALSE(hasChain("iptables", "mangle", "QUORLAN_MARK"));
  // Exactly one policy rule with preference 1890 remains after the switch.
  EXPECT_EQ(countRulePref(ipRules(), 1890), 1);
  // Without a Remove in between, Ensure still drops the other plane's chains.
  m->SetFlags(tunFlags());
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  for (auto [table, chain] : std::vector<std::pair<const char*, const char*>>{
           {"filter", "QUORLAN_IN"}, {"nat", "QUORLAN_REDIR"}, {"mangle", "QUORLAN_TPROXY"}, {"nat", "QUORLAN_REDIR_OUT"}}) {
    EXPECT_FALSE(hasChain("iptables", table, chain)) << chain;
  }
  // The redirect plane's table 494 is emptied when the TUN plane takes over.
  EXPECT_EQ(ns_->Run({"ip", "route", "show", "table", "494"}).out, "");
  // The TUN plane's rule that looks up table 493 is present.
  EXPECT_NE(ipRules().find("lookup 493"), std::string::npos);
  m->Remove();
  expectRestored();
}

// Runs every TEST_P once per backend; the name generator uses the parameter itself as the
// test-name suffix.
INSTANTIATE_TEST_SUITE_P(Backends, IptFlavourTest, ::testing::Values("nft", "legacy"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorlan::fw
