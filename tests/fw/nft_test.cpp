// Root-only tests of the nftables rule sets: each test builds its own
// namespace with an OpenWrt-like `inet fw4` table and runs the real nft and
// ip there.
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fw/fw.h"
#include "fw/ipt.h"
#include "fw/listing.h"
#include "logwatch.h"
#include "netns.h"

namespace quorlan::fw {
namespace {

using fwtest::LogWatch;
using fwtest::NetNs;
using fwtest::NsRunner;
using fwtest::ToolDir;

// Chains the TUN plane owns. changesTo checks them to prove that a second Ensure is idle, and the
// reload test flushes each one by hand. quorlan_guard is here but not in kAllChains, so
// plane-switch checks never expect it to disappear.
const std::vector<std::string> kTunChains = {"quorlan", "quorlan_dns", "quorlan_mark", "quorlan_guard"};
// Chains the redirect plane owns. After a switch to redirect, each chain of kAllChains must exist
// exactly when it is listed here, so quorlan, quorlan_mark and quorlan_post must be gone.
const std::vector<std::string> kRedirectChains = {"quorlan_in", "quorlan_redir", "quorlan_tproxy", "quorlan_out",
                                                  "quorlan_dns", "quorlan_guard"};
// The capture chains: port-only keeps none of them.
const std::vector<std::string> kAllChains = {"quorlan",       "quorlan_dns", "quorlan_mark", "quorlan_in",
                                             "quorlan_redir", "quorlan_tproxy", "quorlan_out", "quorlan_post"};

// Baseline flags for the TUN plane, with DNS redirect on and side-router detection on auto; every
// other flag set starts from a copy of these, so a case differs only in the fields it sets.
Flags tunFlags() {
  Flags f;
  f.DataPlane = "tun";
  f.DNSRedirect = true;
  f.SideRouter = "auto";
  return f;
}

// Copies tunFlags and changes only DataPlane, so the two planes are compared under identical DNS
// and side-router settings.
Flags redirectFlags() {
  Flags f = tunFlags();
  f.DataPlane = "redirect";
  return f;
}

// Each test gets its own namespace holding a fresh fw4 table, a runner that records only the
// manager's commands, and a snapshot taken before any manager ran, which expectRestored compares
// against.
class NftTest : public ::testing::Test {
 public:
  // Order matters: skip before creating anything, build fw4 before the snapshot so the baseline
  // includes the bare table, and name the runner after this namespace. EnsureRepairs calls this
  // again per case; reassigning ns_ destroys the previous namespace.
  void SetUp() override {
    if (auto why = fwtest::RootSkipReason(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<NetNs>("fw");
    // A fatal failure here leaves the namespace unusable, so the test body must not go on with it.
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    auto built = fwtest::BuildFw4(*ns_);
    ASSERT_TRUE(built) << built.error().what();
    runner_ = std::make_unique<NsRunner>(ns_->name());
    // The baseline is fw4 without any quorlan chain or policy rule; tests that add links or routes
    // first must take it again.
    before_ = ns_->Snapshot();
  }

  // The manager gets runner_, so every command it issues runs in the namespace and is recorded. It
  // is enabled before return, so the caller's first Ensure installs rules. runner_ outlives every
  // manager, because managers are locals of a test body.
  std::unique_ptr<Manager> makeManager(const Flags& flags, std::function<bool(const std::string&)> onPath = {}) {
    Tools tools;
    tools.runner = runner_.get();
    tools.onPath = std::move(onPath);
    auto m = std::make_unique<Manager>(kDevice, kDNSPort, kTunTable, tools);
    m->SetFlags(flags);
    m->Enable();
    return m;
  }

  // Goes through ns_ rather than runner_, so listings made by the test never show up in Commands
  // and cannot count as changes.
  std::string nft(std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    return ns_->Run(args).out;
  }
  std::string chain(const std::string& name) { return nft({"list", "chain", "inet", "fw4", name}); }
  // Uses only the exit status, because listing a chain that does not exist fails.
  bool hasChain(const std::string& name) { return ns_->Run({"nft", "list", "chain", "inet", "fw4", name}).Success(); }
  std::string ipRules() { return ns_->Run({"ip", "rule", "show"}).out; }

  // Recorded commands that add, insert or flush anything in `chains`, or
  // add a policy rule.
  std::vector<std::string> changesTo(const std::vector<std::string>& chains) {
    std::vector<std::string> out;
    // Scans what the manager ran since the last Clear; deletions are ignored, only additions,
    // insertions, flushes and new policy rules count.
    for (const auto& argv : runner_->Commands()) {
      std::string line = fmt::format("{}", fmt::join(argv, " "));
      // Any `ip rule add` counts whatever the chains, so re-adding the steering rule on an intact
      // set fails an idle-pass check.
      if (argv[0] == "ip" && argv.size() > 2 && argv[1] == "rule" && argv[2] == "add") out.push_back(line);
      // An nft command names its chain at index 5, e.g. "nft add rule inet fw4 quorlan ..." has
      // argv[5] == "quorlan"; shorter commands cannot touch a chain.
      if (argv[0] != "nft" || argv.size() < 6) continue;
      bool changing = argv[1] == "add" || argv[1] == "insert" || argv[1] == "flush";
      bool touches = std::find(chains.begin(), chains.end(), argv[5]) != chains.end();
      // A jump into one of the chains counts too.
      for (const auto& c : chains) touches = touches || hasTokens(line, "jump " + c);
      // Example: "nft insert rule inet fw4 forward counter jump quorlan" names forward, which is
      // not in kTunChains, but it is still reported through its jump.
      if (changing && touches) out.push_back(line);
    }
    return out;
  }

  // The snapshot covers the ruleset, the policy rules and the TPROXY table's routes, so leftover
  // chains, jumps, ip rules or routes all show as a difference.
  void expectRestored() {
    EXPECT_EQ(ns_->Snapshot(), before_) << "Remove must leave the namespace as it found it";
  }

  // Held by pointer so a repeated SetUp can replace the namespace with a fresh one.
  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<NsRunner> runner_;
  std::string before_;
};

TEST_F(NftTest, TunPlaneInstallsOnceAndRemovesCleanly) {
  auto m = makeManager(tunFlags());
  LogWatch log;
  // Created before the first Ensure so the install messages are counted; anything logged during
  // Enable inside makeManager is not seen.
  ASSERT_TRUE(m->Ensure()) << m->LastError();

  std::string tun = chain("quorlan");
  // The device shows as utun in listings; exactly one accept rule in each direction means no
  // duplicates were added.
  EXPECT_EQ(countContaining(tun, {"oifname \"utun\"", "accept"}), 1) << tun;
  EXPECT_EQ(countContaining(tun, {"iifname \"utun\"", "accept"}), 1) << tun;
  // BlockQUIC is not set in tunFlags, so no rule for port 443 may exist.
  EXPECT_EQ(tun.find("dport 443"), std::string::npos);
  std::string forward = chain("forward");
  // The jump must be the forward chain's first rule and sit ahead of the flow offload rule,
  // because packets of offloaded flows skip the forward chain and would never reach quorlan.
  EXPECT_TRUE(firstNftRuleIs(forward, "jump quorlan")) << forward;
  EXPECT_TRUE(jumpBeforeFlow(forward, "jump quorlan"));
  EXPECT_TRUE(firstNftRuleIs(chain("dstnat"), "jump quorlan_dns"));
  // Six redirect lines with IPv6 capture working; the IPv6 failure test expects two once the v6
  // ones are dropped.
  EXPECT_EQ(countLines(chain("quorlan_dns"), "redirect to :1053"), 6);
  EXPECT_TRUE(firstNftRuleIs(chain("mangle_prerouting"), "jump quorlan_mark"));
  EXPECT_NE(chain("quorlan_mark").find("meta mark set 0x000001ed"), std::string::npos);
  EXPECT_EQ(fwtest::Which("ip").empty(), false);
  // The match is on `ip rule show`'s exact text, including the tab after the priority.
  EXPECT_NE(ipRules().find("1890:\tfrom all fwmark 0x1ed/0xfff lookup 493"), std::string::npos) << ipRules();
  EXPECT_FALSE(hasChain("quorlan_post")) << "no default route through a LAN bridge here";
  // The control-port guard: its own output hook, the API port for both
  // families (no controller port in these flags).
  std::string guard = chain("quorlan_guard");
  EXPECT_NE(guard.find("type filter hook output priority filter; policy accept;"), std::string::npos) << guard;
  // Exactly two guard lines carry the mark test, the API port and the TCP reset together.
  EXPECT_EQ(countContaining(guard, {"meta mark & 0x00000fff == 0x000001ee", "tcp dport 9091", "reject with tcp reset"}), 2)
      << guard;
  EXPECT_EQ(countLines(guard, "ip daddr 127.0.0.0/8"), 1) << guard;
  EXPECT_EQ(countLines(guard, "ip6 daddr ::1"), 1) << guard;
  EXPECT_EQ(log.Count("[INFO] firewall: rules applied for utun via nft"), 1);
  EXPECT_EQ(log.Count("[INFO] firewall: LAN steering active (mark 0x1ed/0xfff -> table 493)"), 1);

  // A second pass on the intact set changes nothing of the active plane.
  runner_->Clear();
  log.Reset();
  ASSERT_TRUE(m->Ensure());
  // On failure, prints every command the second pass ran.
  EXPECT_EQ(changesTo(kTunChains), std::vector<std::string>{}) << fmt::format("{}", fmt::join(runner_->Lines(), "\n"));
  EXPECT_EQ(log.Since(), std::vector<std::string>{});

  Inspection ins = m->Inspect();
  EXPECT_EQ(ins.Backend, "nft");
  EXPECT_EQ(ins.LastError, "");
  EXPECT_TRUE(ins.BeforeFlowOffload);
  EXPECT_EQ(ins.WANScope, "off: default");

  // Remove runs twice: the second call logs nothing and still leaves the snapshot equal to the
  // baseline.
  m->Remove();
  EXPECT_EQ(log.Count("[INFO] firewall: rules removed"), 1);
  expectRestored();
  m->Remove();
  EXPECT_EQ(log.Count("[INFO] firewall: rules removed"), 1) << "only after rules were applied";
  expectRestored();
}

// A daemon killed between adding and deleting its fwmark-mask probe leaves
// the probe behind: the next daemon still steers, and neither it nor a
// removal keeps the probe.
TEST_F(NftTest, LeftoverMaskProbeNeitherBlocksSteeringNorStays) {
  // The probe sits at priority 32700 and looks up main, which is what a daemon killed before
  // deleting it would leave.
  const std::vector<std::string> probe = {"ip", "rule", "add", "fwmark", "0x1ed/0xfff", "lookup", "main", "pref", "32700"};
  ASSERT_TRUE(ns_->Run(probe).Success());
  auto m = makeManager(tunFlags());
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  EXPECT_NE(ipRules().find("1890:\tfrom all fwmark 0x1ed/0xfff lookup 493"), std::string::npos) << ipRules();
  // Ensure alone has already deleted the probe, besides adding its own rule at 1890.
  EXPECT_EQ(ipRules().find("32700:"), std::string::npos) << ipRules();
  m->Remove();
  expectRestored();

  // Planted again for a manager that never ran Ensure: its Remove must still delete the probe.
  ASSERT_TRUE(ns_->Run(probe).Success());
  auto next = makeManager(tunFlags());
  next->Remove();
  EXPECT_EQ(ipRules().find("32700:"), std::string::npos) << ipRules();
}

TEST_F(NftTest, RedirectPlaneInstallsOnceAndRemovesCleanly) {
  // The redirect plane needs both nft's tproxy statement and fib; without them the test is
  // skipped, not failed.
  if (!fwtest::Features().tproxy || !fwtest::Features().fib) GTEST_SKIP() << "kernel lacks nft tproxy or fib";
  auto m = makeManager(redirectFlags());
  LogWatch log;
  ASSERT_TRUE(m->Ensure()) << m->LastError();

  EXPECT_TRUE(firstNftRuleIs(chain("input"), "jump quorlan_in"));
  EXPECT_EQ(countLines(chain("dstnat"), "jump quorlan_redir"), 1);
  // Both jumps live in dstnat; the DNS jump is ahead of the redirect jump.
  EXPECT_TRUE(firstNftRuleIs(chain("dstnat"), "jump quorlan_dns")) << "the DNS jump is inserted first";
  EXPECT_TRUE(firstNftRuleIs(chain("mangle_prerouting"), "jump quorlan_tproxy"));
  // TPROXY sends TCP to port 7895 and sets the steering mark, so the policy rule below routes
  // those packets through table 494.
  EXPECT_NE(chain("quorlan_tproxy").find("tproxy ip to :7895 meta mark set 0x000001ed"), std::string::npos);
  EXPECT_NE(chain("quorlan_redir").find("redirect to :7892"), std::string::npos);
  std::string out = chain("quorlan_out");
  EXPECT_NE(out.find("type nat hook output priority -105; policy accept;"), std::string::npos) << out;
  // The output chain matches a second mark value, 0x1ee, distinct from the steering mark 0x1ed.
  EXPECT_NE(out.find("meta mark & 0x00000fff == 0x000001ee"), std::string::npos) << out;
  // A redirect install leaves none of the TUN plane's capture chains.
  EXPECT_FALSE(hasChain("quorlan"));
  EXPECT_FALSE(hasChain("quorlan_mark"));
  EXPECT_NE(ipRules().find("1890:\tfrom all fwmark 0x1ed/0xfff lookup 494"), std::string::npos) << ipRules();
  // Table 494 must route everything to the local host through lo, which is how marked TPROXY
  // packets are delivered to the local listener.
  EXPECT_NE(ns_->Run({"ip", "route", "show", "table", "494"}).out.find("local default dev lo"), std::string::npos);
  EXPECT_EQ(log.Count("[INFO] firewall: redirect+tproxy rules applied via nft"), 1);
  EXPECT_EQ(log.Count("[INFO] firewall: tproxy policy route active (mark 0x1ed/0xfff -> table 494)"), 1);

  runner_->Clear();
  log.Reset();
  ASSERT_TRUE(m->Ensure());
  EXPECT_EQ(changesTo(kRedirectChains), std::vector<std::string>{});
  EXPECT_EQ(log.Since(), std::vector<std::string>{});

  m->Remove();
  expectRestored();
}

TEST_F(NftTest, RestoresWhatAReloadOrAFlushRemoved) {
  auto m = makeManager(tunFlags());
  ASSERT_TRUE(m->Ensure());
  // The state right after a clean install is the target for both repairs below, compared as exact
  // text including rule order.
  std::string intact = ns_->Snapshot();

  // Our chains flushed by hand.
  for (const auto& c : kTunChains) nft({"flush", "chain", "inet", "fw4", c});
  // `flush chain` keeps our chains but empties them; Ensure must refill them to the same listing.
  ASSERT_TRUE(m->Ensure());
  EXPECT_EQ(ns_->Snapshot(), intact);

  // A firewall reload: the table is rebuilt without our chains and jumps.
  ns_->Run({"nft", "delete", "table", "inet", "fw4"});
  ASSERT_TRUE(fwtest::BuildFw4(*ns_));
  EXPECT_FALSE(hasChain("quorlan"));
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  EXPECT_EQ(ns_->Snapshot(), intact);

  m->Remove();
  expectRestored();
}

// Damage done to an installed rule set, and what the next Ensure must show.
struct Damage {
  // Shown by SCOPED_TRACE so a failure names its case.
  const char* name;
  // Selects redirectFlags instead of tunFlags for the case's manager.
  bool redirect;
  // Each must succeed; they run through ns_, so the recorder never sees them.
  std::vector<std::vector<std::string>> commands;  // run in the namespace
  // Empty for cases whose damage comes only from commands.
  std::function<void(NftTest&, Manager&)> edit;     // or done through the manager
  // Gets the base fixture and casts it to NftDamageTest to reach the listing helpers.
  std::function<void(NftTest&, Manager&)> check;
  // When set, the final snapshot is not compared, because Remove does not delete the damage's own
  // rule.
  bool foreignRuleStays = false;  // the damage left a rule of its own
};

// The fixture EnsureRepairs runs on, which is the type the case checks cast to.
class NftDamageTest : public NftTest {
 public:
  using NftTest::chain;
  using NftTest::ipRules;
  using NftTest::nft;
};

TEST_F(NftDamageTest, EnsureRepairs) {
  // Cases are built before the feature check below, so a kernel without tproxy or fib skips every
  // case, TUN ones included.
  std::vector<Damage> cases = {
      {"duplicate input jumps from an older run", true,
       {{"nft", "add", "rule", "inet", "fw4", "input", "counter", "jump", "quorlan_in"},
        {"nft", "add", "rule", "inet", "fw4", "input", "counter", "jump", "quorlan_in"}},
       {},
       [](NftTest& t, Manager&) {
         // Two extra jumps appended behind the first one: Ensure must keep a single jump, at the
         // top of input.
         auto in = static_cast<NftDamageTest&>(t).chain("input");
         EXPECT_EQ(countLines(in, "jump quorlan_in"), 1) << in;
         EXPECT_TRUE(firstNftRuleIs(in, "jump quorlan_in")) << in;
       }},
      {"tproxy jump present but not first", true,
       {{"nft", "insert", "rule", "inet", "fw4", "mangle_prerouting", "meta", "mark", "0x7", "counter"}},
       {},
       [](NftTest& t, Manager&) {
         // A foreign rule inserted at the top pushes our jump to second place; Ensure must move it
         // back first without deleting the foreign rule.
         auto mp = static_cast<NftDamageTest&>(t).chain("mangle_prerouting");
         EXPECT_TRUE(firstNftRuleIs(mp, "jump quorlan_tproxy")) << mp;
         EXPECT_EQ(countLines(mp, "jump quorlan_tproxy"), 1);
         // nft lists the planted mark as 0x00000007, so that is the text searched for.
         EXPECT_NE(mp.find("meta mark 0x00000007"), std::string::npos) << "foreign rules stay";
       },
       true},
      {"redirect rule deleted by hand", true,
       {{"sh", "-c",
         "h=$(nft -a list chain inet fw4 quorlan_redir | sed -n 's/.*redirect to.*# handle //p'); "
         "nft delete rule inet fw4 quorlan_redir handle $h"}},
       {},
       [](NftTest& t, Manager&) {
         // The handle found by sed deletes only the redirect rule; Ensure must put it back.
         EXPECT_NE(static_cast<NftDamageTest&>(t).chain("quorlan_redir").find("redirect to :7892"), std::string::npos);
       }},
      {"forward jump moved behind the offload rule", false,
       {{"sh", "-c",
         "for h in $(nft -a list chain inet fw4 forward | sed -n 's/.*jump quorlan # handle //p'); do "
         "nft delete rule inet fw4 forward handle $h; done; nft add rule inet fw4 forward counter jump quorlan"}},
       {},
       [](NftTest& t, Manager&) {
         // The shell loop deletes every quorlan jump and appends one at the end of forward, behind
         // the offload rule; Ensure must bring it back in front.
         auto fwd = static_cast<NftDamageTest&>(t).chain("forward");
         EXPECT_TRUE(jumpBeforeFlow(fwd, "jump quorlan")) << fwd;
         EXPECT_EQ(countLines(fwd, "jump quorlan"), 1);
       }},
      {"QUIC rule added by hand while BlockQUIC is off", false,
       {{"nft", "add", "rule", "inet", "fw4", "quorlan", "udp", "dport", "443", "counter", "reject"}},
       {},
       [](NftTest& t, Manager&) {
         // Unlike foreign rules in fw4's chains, a rule added by hand inside our own chain is
         // removed when it does not belong there.
         EXPECT_EQ(static_cast<NftDamageTest&>(t).chain("quorlan").find("dport 443"), std::string::npos);
       }},
      {"BlockQUIC and BlockIPv6 switched on", false, {},
       [](NftTest&, Manager& m) {
         // The change goes through SetFlags, so Ensure has to add rules for the two new flags
         // rather than repair damage.
         Flags f = tunFlags();
         f.BlockQUIC = true;
         f.BlockIPv6 = true;
         m.SetFlags(f);
       },
       [](NftTest& t, Manager&) {
         auto tun = static_cast<NftDamageTest&>(t).chain("quorlan");
         EXPECT_NE(tun.find("udp dport 443 counter"), std::string::npos) << tun;
         EXPECT_NE(tun.find("meta nfproto ipv6 counter"), std::string::npos) << tun;
       }},
      {"a leftover second priority-1890 rule", false,
       {{"ip", "rule", "add", "fwmark", "0x7", "lookup", "77", "pref", "1890"}},
       {},
       [](NftTest& t, Manager&) {
         auto rules = static_cast<NftDamageTest&>(t).ipRules();
         // A second rule at priority 1890 with another mark must be removed, leaving only ours.
         EXPECT_EQ(countRulePref(rules, 1890), 1) << rules;
         EXPECT_NE(rules.find("fwmark 0x1ed/0xfff lookup 493"), std::string::npos) << rules;
       }},
      {"another TUN table from the config", false, {},
       [](NftTest&, Manager& m) { m.SetTunTable(500); },
       [](NftTest& t, Manager&) {
         // After SetTunTable(500), the single 1890 rule must look up the new table.
         auto rules = static_cast<NftDamageTest&>(t).ipRules();
         EXPECT_EQ(countRulePref(rules, 1890), 1) << rules;
         EXPECT_NE(rules.find("fwmark 0x1ed/0xfff lookup 500"), std::string::npos) << rules;
       }},
      {"DNS hijack switched off", false, {},
       [](NftTest&, Manager& m) {
         Flags f = tunFlags();
         f.DNSRedirect = false;
         m.SetFlags(f);
       },
       [](NftTest& t, Manager&) {
         // Turning DNS redirect off must remove both the chain and its jump from dstnat.
         auto& d = static_cast<NftDamageTest&>(t);
         EXPECT_FALSE(d.hasChain("quorlan_dns"));
         EXPECT_EQ(countLines(d.chain("dstnat"), "jump quorlan_dns"), 0);
       }},
  };
  if (!fwtest::Features().tproxy || !fwtest::Features().fib) GTEST_SKIP() << "kernel lacks nft tproxy or fib";
  for (auto& c : cases) {
    // Tags every failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    // A fresh namespace per case.
    SetUp();
    auto m = makeManager(c.redirect ? redirectFlags() : tunFlags());
    ASSERT_TRUE(m->Ensure()) << m->LastError();
    for (const auto& cmd : c.commands) {
      auto o = ns_->Run(cmd);
      ASSERT_TRUE(o.Success()) << fmt::format("{}", fmt::join(cmd, " ")) << ": " << o.out;
    }
    // Damage done through the manager runs after the shell damage.
    if (c.edit) c.edit(*this, *m);
    ASSERT_TRUE(m->Ensure()) << m->LastError();
    c.check(*this, *m);
    m->Remove();
    // Cases that leave a foreign rule would never match the baseline, so the comparison is skipped
    // for them.
    if (!c.foreignRuleStays) expectRestored();
  }
}

TEST_F(NftTest, PlaneSwitchLeavesOnlyTheNewPlane) {
  if (!fwtest::Features().tproxy) GTEST_SKIP() << "kernel lacks nft tproxy";
  auto m = makeManager(tunFlags());
  ASSERT_TRUE(m->Ensure());
  // The agent applies a plane change as Remove, Enable, Ensure.
  auto switchTo = [&](const Flags& f) {
    m->Remove();
    m->SetFlags(f);
    m->Enable();
    ASSERT_TRUE(m->Ensure()) << m->LastError();
  };
  switchTo(redirectFlags());
  // Every capture chain exists exactly when the redirect plane owns it.
  for (const auto& c : kAllChains) {
    bool want = std::find(kRedirectChains.begin(), kRedirectChains.end(), c) != kRedirectChains.end();
    EXPECT_EQ(hasChain(c), want) << c;
  }
  // Exactly one steering rule remains after the switch, and it now looks up table 494.
  EXPECT_EQ(countRulePref(ipRules(), 1890), 1);
  EXPECT_NE(ipRules().find("lookup 494"), std::string::npos);

  switchTo(tunFlags());
  for (const auto& c : kAllChains) {
    bool want = std::find(kTunChains.begin(), kTunChains.end(), c) != kTunChains.end();
    EXPECT_EQ(hasChain(c), want) << c;
  }
  // Switching back to TUN must also empty the TPROXY table's routes.
  EXPECT_EQ(ns_->Run({"ip", "route", "show", "table", "494"}).out, "");
  EXPECT_NE(ipRules().find("fwmark 0x1ed/0xfff lookup 493"), std::string::npos);

  // Even without the Remove in between, Ensure drops the other plane's
  // capture chains.
  m->SetFlags(redirectFlags());
  ASSERT_TRUE(m->Ensure());
  EXPECT_FALSE(hasChain("quorlan"));
  EXPECT_NE(ipRules().find("lookup 494"), std::string::npos);

  m->Remove();
  expectRestored();
}

TEST_F(NftTest, IpWithoutMarkMasksGetsThePlainMark) {
  ToolDir tools;
  // Any argument holding "/0x", as a mark with a mask does, gets a usage error and exit status
  // 255, the way an ip without mask support answers; anything else runs the real ip.
  tools.Add("ip", fmt::format(R"(for a in "$@"; do
  case "$a" in */0x*) echo 'Usage: ip rule {{ add | del }} SELECTOR ACTION' >&2; exit 255;; esac
done
exec {} "$@")",
                              fwtest::Which("ip")));
  // Prepended only on the runner, so the test's own listings through ns_ still use the real ip.
  runner_->PrependPath(tools.path());
  auto m = makeManager(tunFlags());
  LogWatch log;
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  // Two passes and one warning: the fallback is found once and then kept.
  ASSERT_TRUE(m->Ensure());
  EXPECT_EQ(log.Count("[WARN] firewall: ip lacks fwmark masks; using exact-match steering rule"), 1);
  // The steering rule matches the mark exactly, with no mask.
  EXPECT_NE(ipRules().find("1890:\tfrom all fwmark 0x1ed lookup 493"), std::string::npos) << ipRules();
  EXPECT_TRUE(m->PlainMarkRule());

  if (fwtest::Features().tproxy) {
    m->Remove();
    m->SetFlags(redirectFlags());
    m->Enable();
    ASSERT_TRUE(m->Ensure()) << m->LastError();
    EXPECT_NE(ipRules().find("1890:\tfrom all fwmark 0x1ed lookup 494"), std::string::npos) << ipRules();
  }
  m->Remove();
  expectRestored();

  // A fresh manager finds out through the TPROXY route first.
  if (fwtest::Features().tproxy) {
    auto r = makeManager(redirectFlags());
    ASSERT_TRUE(r->Ensure()) << r->LastError();
    EXPECT_TRUE(r->PlainMarkRule());
    EXPECT_NE(ipRules().find("1890:\tfrom all fwmark 0x1ed lookup 494"), std::string::npos) << ipRules();
    r->Remove();
    expectRestored();
  }
}

TEST_F(NftTest, IPv6DNSFailureTurnsV6CaptureOffOnce) {
  ToolDir tools;
  // With "nft add rule inet fw4 quorlan_dns ...", $5 is the chain name; any such add that mentions
  // ip6 or ipv6 fails, as on a kernel without IPv6 NAT.
  tools.Add("nft", fmt::format(R"(if [ "$1" = add ] && [ "$5" = quorlan_dns ]; then
  case "$*" in *ip6*|*ipv6*) echo 'Error: Could not process rule: Operation not supported' >&2; exit 1;; esac
fi
exec {} "$@")",
                               fwtest::Which("nft")));
  runner_->PrependPath(tools.path());
  auto m = makeManager(tunFlags());
  LogWatch log;
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  // Cleared after the first pass so changesTo below sees only the second one.
  runner_->Clear();
  ASSERT_TRUE(m->Ensure());
  // The warning carries the failed command, its exit status and its stderr, and is logged once
  // over two passes.
  EXPECT_EQ(log.Count("[WARN] firewall: IPv6 DNS redirect unsupported here (nft add rule inet fw4 quorlan_dns ip6 saddr "
                      "{fc00::/7,fe80::/10} udp dport 53 counter redirect to :1053: exit status 1: Error: Could not "
                      "process rule: Operation not supported); v6 DNS from LAN clients is not captured"),
            1)
      << fmt::format("{}", fmt::join(log.Since(), "\n"));
  EXPECT_TRUE(m->NoDNS6());
  std::string dns = chain("quorlan_dns");
  // Only the two IPv4 redirect lines remain.
  EXPECT_EQ(countLines(dns, "redirect to :1053"), 2) << dns;
  // The second pass does not retry the IPv6 rules, so it changes nothing in the chain.
  EXPECT_EQ(changesTo({"quorlan_dns"}), std::vector<std::string>{}) << "later passes leave the chain alone";
  m->Remove();
  expectRestored();
}

TEST_F(NftTest, HangingToolIsKilledAndTheNextPassRecovers) {
  ToolDir tools;
  // While this file exists, the wrapper hangs on the forward insert; deleting it lets the next
  // pass through.
  std::string flag = tools.path() + "/hang";
  // "$1 $2 $5" is "insert rule forward" for "nft insert rule inet fw4 forward ..."; that command
  // sleeps 60 s, which is far beyond the limit.
  tools.Add("nft", fmt::format(R"(if [ "$1 $2 $5" = "insert rule forward" ] && [ -e {} ]; then exec sleep 60; fi
exec {} "$@")",
                               flag, fwtest::Which("nft")));
  // Creates the flag file; only its existence matters.
  tools.Add("hang", "");
  runner_->PrependPath(tools.path());
  auto m = makeManager(tunFlags());  // the default 5 s limit
  auto start = std::chrono::steady_clock::now();
  auto r = m->Ensure();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The error names the hung command and that it was killed by a signal.
  EXPECT_EQ(r.error().what(), "nft insert rule inet fw4 forward counter jump quorlan: signal: killed");
  // Between 4.9 s and 9 s: killed near the 5 s limit, long before the 60 s sleep would end.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(9));
  EXPECT_EQ(m->LastError(), r.error().what());

  // With the flag gone, the next pass must finish the install and clear LastError.
  std::remove(flag.c_str());
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  EXPECT_EQ(m->LastError(), "");
  EXPECT_TRUE(firstNftRuleIs(chain("forward"), "jump quorlan"));
  m->Remove();
  expectRestored();
}

TEST_F(NftTest, MissingNftMeansBackendNone) {
  // The onPath check reports nft and iptables as absent, so no backend is chosen.
  auto m = makeManager(tunFlags(), [](const std::string& tool) { return tool != "nft" && tool != "iptables"; });
  ASSERT_TRUE(m->Ensure());
  Inspection ins = m->Inspect();
  EXPECT_EQ(ins.Backend, "none");
  EXPECT_TRUE(ins.BeforeFlowOffload);
  m->Remove();
  // No Clear happened before this, so neither Ensure nor Remove may have run any command.
  EXPECT_EQ(runner_->Lines(), std::vector<std::string>{});
  expectRestored();
}

TEST_F(NftTest, SideRouterMasqueradesThroughTheLANBridge) {
  // A veth end named br-lan, with an address and the default route through it, is what auto
  // detection takes for a default route via the LAN bridge.
  ns_->Must({"ip", "link", "add", "br-lan", "type", "veth", "peer", "name", "br-lan-peer"});
  ns_->Must({"ip", "link", "set", "br-lan-peer", "up"});
  ns_->Must({"ip", "addr", "add", "192.0.2.2/24", "dev", "br-lan"});
  ns_->Must({"ip", "link", "set", "br-lan", "up"});
  ns_->Must({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "br-lan"});
  // Must keeps going after a failed command; one check of failures covers all five setup steps.
  ASSERT_EQ(ns_->failures(), "");
  // The new link and route belong in the baseline, so it is taken again.
  before_ = ns_->Snapshot();

  auto m = makeManager(tunFlags());
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  std::string post = chain("quorlan_post");
  // IPv4 traffic leaving br-lan from sources that are not local is masqueraded.
  EXPECT_NE(post.find("meta nfproto ipv4 oifname \"br-lan\" fib saddr type != local counter"), std::string::npos) << post;
  EXPECT_NE(post.find("masquerade"), std::string::npos);
  EXPECT_EQ(countLines(chain("srcnat"), "jump quorlan_post"), 1);
  runner_->Clear();
  ASSERT_TRUE(m->Ensure());
  EXPECT_EQ(changesTo({"quorlan_post"}), std::vector<std::string>{});

  // Off removes the chain; on without a readable default route uses br-lan.
  Flags off = tunFlags();
  off.SideRouter = "off";
  m->SetFlags(off);
  ASSERT_TRUE(m->Ensure());
  EXPECT_FALSE(hasChain("quorlan_post"));
  EXPECT_EQ(countLines(chain("srcnat"), "jump quorlan_post"), 0);
  m->Remove();
  expectRestored();

  // Restores the br-lan default route that Remove cleared, before eth1 replaces it.
  ns_->Must({"ip", "route", "replace", "default", "via", "192.0.2.1", "dev", "br-lan"});
  ns_->Must({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1-peer"});
  ns_->Must({"ip", "link", "set", "eth1-peer", "up"});
  ns_->Must({"ip", "link", "set", "eth1", "up"});
  ns_->Must({"ip", "addr", "add", "198.51.100.2/24", "dev", "eth1"});
  // The default route now leaves through eth1, which auto detection must not treat as a side
  // router.
  ns_->Must({"ip", "route", "replace", "default", "via", "198.51.100.1", "dev", "eth1"});
  auto autoOnWAN = makeManager(tunFlags());
  ASSERT_TRUE(autoOnWAN->Ensure());
  EXPECT_FALSE(hasChain("quorlan_post")) << "a default route through eth1 is no side router";
  autoOnWAN->Remove();

  ToolDir tools;
  // Only "ip route show default" fails, with exit status 2; every other ip command runs the real
  // tool.
  tools.Add("ip", fmt::format("if [ \"$*\" = \"route show default\" ]; then echo 'RTNETLINK answers: busy' >&2; exit 2; fi\n"
                              "exec {} \"$@\"",
                              fwtest::Which("ip")));
  runner_->PrependPath(tools.path());
  Flags on = tunFlags();
  on.SideRouter = "on";
  auto forced = makeManager(on);
  ASSERT_TRUE(forced->Ensure());
  EXPECT_NE(chain("quorlan_post").find("oifname \"br-lan\""), std::string::npos);
  forced->Remove();
  // No snapshot comparison here, because the baseline was taken before eth1 and its route were
  // added.
  EXPECT_FALSE(hasChain("quorlan_post"));
}

TEST_F(NftTest, WANDevicesRebuildEveryChain) {
  if (!fwtest::Features().tproxy) GTEST_SKIP() << "kernel lacks nft tproxy";
  auto m = makeManager(redirectFlags());
  ASSERT_TRUE(m->Ensure());
  for (const char* c : {"quorlan_in", "quorlan_redir", "quorlan_tproxy"}) {
    // No WAN devices are set yet, so no chain carries the quorlan-wan comment.
    EXPECT_EQ(countLines(chain(c), "comment \"quorlan-wan\""), 0) << c;
  }
  // Two WAN devices give each of the three chains two commented rules, with the one for wan first.
  m->setWANDevsForTest({"wan", "wwan0"});
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  for (const char* c : {"quorlan_in", "quorlan_redir", "quorlan_tproxy"}) {
    std::string l = chain(c);
    EXPECT_EQ(countLines(l, "comment \"quorlan-wan\""), 2) << l;
    EXPECT_TRUE(firstNftRuleIs(l, "iifname \"wan\"")) << l;
  }
  runner_->Clear();
  ASSERT_TRUE(m->Ensure());
  // With the WAN devices unchanged, the next pass rewrites nothing.
  EXPECT_EQ(changesTo(kRedirectChains), std::vector<std::string>{});
  m->Remove();
  expectRestored();
}

}  // namespace
}  // namespace quorlan::fw

namespace quorlan::fw {
namespace {

TEST_F(NftTest, PortOnlyDropsCaptureRulesOnce) {
  auto m = makeManager(tunFlags());
  ASSERT_TRUE(m->Ensure());
  Flags portOnly = tunFlags();
  portOnly.PortOnly = true;
  portOnly.DNSRedirect = false;
  m->SetFlags(portOnly);
  LogWatch log;
  ASSERT_TRUE(m->Ensure());
  // Port-only removes every capture chain.
  for (const auto& c : kAllChains) EXPECT_FALSE(hasChain(c)) << c;
  EXPECT_TRUE(hasChain("quorlan_guard")) << "the mixed port stays open to the LAN, so the guard stays";
  // Port-only removes the steering rule as well.
  EXPECT_EQ(countRulePref(ipRules(), 1890), 0);
  // The INFO line belongs to the first pass after a removal.
  EXPECT_EQ(log.Count("firewall: transparent proxy off (port only)"), 0);
  // Remove and Enable start a new cycle, whose first pass logs the port-only INFO line once.
  m->Remove();
  m->Enable();
  runner_->Clear();
  ASSERT_TRUE(m->Ensure());
  ASSERT_TRUE(m->Ensure());
  EXPECT_EQ(log.Count("[INFO] firewall: transparent proxy off (port only); no capture rules via nft"), 1);
  runner_->Clear();
  // A pass on a port-only set that is already in place.
  ASSERT_TRUE(m->Ensure());
  // Only the WAN guard's look for a WAN zone and the control-port guard's
  // listings run again.
  EXPECT_EQ(runner_->Lines(), (std::vector<std::string>{"nft list chain inet fw4 input_wan",
                                                        "nft list chain inet fw4 quorlan_guard",
                                                        "nft list chain inet fw4 quorlan_guard"}))
      << "the capture rules are removed only once";
  // Without a WAN zone the guard's note is the port-only error.
  EXPECT_EQ(m->LastError(),
            "no \"wan\" firewall zone here; the proxy/DNS ports rely on the firmware's own WAN input policy");
  m->Remove();
  expectRestored();
}

TEST_F(NftTest, GatewayRoutesTheFakeIPRangeThroughTheTunTable) {
  Flags gw = tunFlags();
  gw.Gateway = true;
  auto m = makeManager(gw);
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  std::string rules = ipRules();
  EXPECT_NE(rules.find("1891:\tfrom all to 198.18.0.0/16 lookup 493"), std::string::npos) << rules;
  EXPECT_EQ(countRulePref(rules, 1890), 1);
  runner_->Clear();
  ASSERT_TRUE(m->Ensure());
  EXPECT_EQ(changesTo(kTunChains), std::vector<std::string>{});
  m->Remove();
  expectRestored();
}

// The chain synchronisation every iptables rule set uses, against the real
// iptables inside the namespace.
TEST_F(NftTest, SyncIptChainRewritesOnlyWhatDiffers) {
  if (fwtest::Which("iptables").empty()) GTEST_SKIP() << "needs iptables";
  // Created directly, so it is not recorded and syncIptChain only has to fill it.
  ASSERT_TRUE(ns_->Run({"iptables", "-t", "nat", "-N", "QTEST"}).Success());
  Tools tools;
  tools.runner = runner_.get();
  Exec exec(tools);
  const std::vector<std::string> rules = {
      "-s 10.0.0.0/8 -p udp --dport 53 -j REDIRECT --to-ports 1053",
      "-s 10.0.0.0/8 -p tcp --dport 53 -j REDIRECT --to-ports 1053",
      "-m addrtype ! --dst-type LOCAL -s 192.168.0.0/16 -p udp --dport 53 -j REDIRECT --to-ports 1053",
  };
  // Reads the chain through ns_, outside the recorder.
  auto listing = [&] { return ns_->Run({"iptables", "-t", "nat", "-S", "QTEST"}).out; };
  // For "iptables -t nat -A QTEST ..." argv[3] is the action; only appends and flushes count as
  // writes.
  auto writes = [&] {
    int n = 0;
    for (const auto& argv : runner_->Commands()) n += argv.size() > 3 && (argv[3] == "-A" || argv[3] == "-F") ? 1 : 0;
    return n;
  };

  ASSERT_TRUE(syncIptChain(exec, "iptables", "nat", "QTEST", rules));
  std::string synced = listing();
  EXPECT_EQ(countLines(synced, "-A QTEST"), 3) << synced;
  // Four writes: one flush, then three appends.
  EXPECT_EQ(writes(), 4);

  runner_->Clear();
  ASSERT_TRUE(syncIptChain(exec, "iptables", "nat", "QTEST", rules));
  EXPECT_EQ(writes(), 0) << "in sync: nothing rewritten";
  EXPECT_EQ(listing(), synced);

  // The same rules in another order count as in sync.
  runner_->Clear();
  // Reordering the wanted rules still counts as in sync, so nothing is written.
  ASSERT_TRUE(syncIptChain(exec, "iptables", "nat", "QTEST", {rules[2], rules[0], rules[1]}));
  EXPECT_EQ(writes(), 0);

  // An extra rule, or a missing one, makes it rewrite the chain whole.
  ns_->Must({"iptables", "-t", "nat", "-A", "QTEST", "-p", "tcp", "--dport", "80", "-j", "RETURN"});
  runner_->Clear();
  ASSERT_TRUE(syncIptChain(exec, "iptables", "nat", "QTEST", rules));
  EXPECT_EQ(listing(), synced);
  // The chain is rewritten whole: a flush, then the three rules again.
  EXPECT_EQ(writes(), 4);

  // The first failing append is returned.
  auto bad = syncIptChain(exec, "iptables", "nat", "QTEST", {rules[0], "-j NO_SUCH_TARGET_X"});
  ASSERT_FALSE(bad);
  // rfind at position 0 checks that the error text starts with the failed command.
  EXPECT_EQ(bad.error().what().rfind("iptables -t nat -A QTEST -j NO_SUCH_TARGET_X: exit status", 0), 0u)
      << bad.error().what();
  // The rule appended before the failure stays, so a failed sync can leave the chain with only
  // part of its rules.
  EXPECT_EQ(countLines(listing(), "-A QTEST"), 1);
}

}  // namespace
}  // namespace quorlan::fw
