/*
 * Tests the manager's settings update path, plus SetProxyMode and the server-plane helpers. Each
 * test builds a Fixture for one edition, gets a Manager from Build, and passes a modified copy of
 * the current settings to updateSettings. It then checks the returned Result, the in-memory
 * snapshot, state/settings.json, the rendered config and the core's pid. A refused update must
 * leave memory and disk exactly as they were. An accepted one is normalised, persisted, and
 * restarts the core only when the rendered configuration actually changes.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "logx/log.h"
#include "manager/fixture.h"
#include "manager/connect/server_plane.h"

namespace quorlan::manager {
namespace {

using namespace std::chrono_literals;
using platform::Edition;
using testing::Fixture;
using testing::kPlan;

// Copies the manager's current settings and applies the change to the copy only, so the manager
// sees nothing until the result is passed to updateSettings.
store::Settings with(const Manager& m, const std::function<void(store::Settings&)>& change) {
  store::Settings s = m.snapSettings();
  change(s);
  return s;
}

// Each row gives an edition, one bad edit and a substring of the expected error, so the same field
// can be checked against different per-edition rules.
TEST(UpdateSettings, ValidationMessages) {
  struct Case {
    Edition edition;
    std::function<void(store::Settings&)> change;
    const char* error;
  } cases[] = {
      {Edition::OpenWrt, [](auto& s) { s.Mode = "tproxy"; }, "mode \"tproxy\" not supported (tun or redirect)"},
      {Edition::FnOS, [](auto& s) { s.Mode = "redirect"; }, "飞牛版目前只支持 TUN 数据面"},
      {Edition::FnOS, [](auto& s) { s.PortOnly = true; }, "飞牛版不支持关闭透明代理"},
      {Edition::OpenWrt, [](auto& s) { s.LogLevel = "silent"; }, "invalid log level \"silent\""},
      {Edition::OpenWrt, [](auto& s) { s.SideRouterCompat = "yes"; }, "invalid side_router_compat \"yes\""},
      {Edition::OpenWrt, [](auto& s) { s.RuleSource = "mine"; }, "invalid rule_source \"mine\""},
      {Edition::OpenWrt, [](auto& s) { s.DNSMode = "normal"; }, "invalid dns_mode \"normal\""},
      {Edition::OpenWrt, [](auto& s) { s.Sniffer = "auto"; }, "invalid sniffer \"auto\""},
      {Edition::OpenWrt, [](auto& s) { s.Line = "moon"; },
       "invalid line \"moon\" (auto or [telecom unicom mobile cernet overseas special1 special2 special3])"},
      {Edition::OpenWrt, [](auto& s) { s.SubUpdateHours = 5; }, "invalid sub_update_hours 5 (0 = off, or [6 12 24 72])"},
      {Edition::Server, [](auto& s) { s.Mode = "redirect"; },
       "服务器版不使用重定向数据面；需要接管本机流量请打开 TUN（quorlan set tun on）"},
      {Edition::Server, [](auto& s) { s.MixedPort = 70000; }, "端口 70000 无效（1-65535）"},
      {Edition::Server, [](auto& s) { s.MixedPort = s.ControllerPort; }, "已被内核控制接口占用，请换一个"},
      {Edition::Server, [](auto& s) { s.AllowLAN = true; }, "局域网共享需要先设置代理密码，否则任何人都能使用这个代理"},
      {Edition::Server, [](auto& s) { s.ProxyPassword = "1234567"; }, "代理密码长度需为 8-64 个字符"},
      {Edition::Server, [](auto& s) { s.ProxyPassword = "pass word"; },
       "代理密码只能使用英文字母、数字和常见符号（不能有空格或中文）"},
      {Edition::Server, [](auto& s) { s.TUNExclude = "10.0.0.1, nope"; },
       "TUN 排除地址 \"nope\" 无效（例：203.0.113.5 或 203.0.113.0/24）"},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case keeps one rejected edit from leaking into the next case's starting
    // state.
    Fixture f(c.edition);
    auto& m = f.Build();
    const store::Settings before = m.snapSettings();
    // The file bytes are captured so the check covers the on-disk copy as well as the in-memory
    // snapshot.
    std::string fileBefore = *store::ReadFile(f.dir / "state/settings.json");
    // The nullptr second argument means no merge hook; compare MergeHookRunsBeforeValidation,
    // where a hook is supplied.
    auto r = m.updateSettings(0s, nullptr, with(m, c.change));
    ASSERT_FALSE(r) << c.error;
    // A substring match is used because the full error may wrap the message with extra text.
    EXPECT_NE(r.error().what().find(c.error), std::string::npos) << r.error().what();
    EXPECT_EQ(m.snapSettings(), before) << c.error;
    EXPECT_EQ(*store::ReadFile(f.dir / "state/settings.json"), fileBefore) << c.error;
  }
}

// Blank or auto values are normalised to defaults, fields the caller must not set are taken from
// the current record, and server-only fields are cleared on the default edition.
TEST(UpdateSettings, NormalisationAndKeptFields) {
  Fixture f;
  auto& m = f.Build();
  const auto before = m.snapSettings();
  ASSERT_TRUE(m.updateSettings(0s, nullptr, with(m, [](auto& s) {
    s.Line = "auto";
    s.ControllerSecret = "hijack";
    s.ControllerPort = 1;
    s.APIPort = 2;
    s.Mode = "";
    s.ProxyMode = "";
    s.MixedPort = 9999;  // server-only: cleared on the router
    s.DNSMode = "";
  })));
  auto after = m.snapSettings();
  EXPECT_EQ(after.Line, "");
  EXPECT_EQ(after.ControllerSecret, before.ControllerSecret);
  EXPECT_EQ(after.ControllerPort, before.ControllerPort);
  EXPECT_EQ(after.APIPort, before.APIPort);
  EXPECT_EQ(after.Mode, "tun");
  EXPECT_EQ(after.ProxyMode, "rule");
  EXPECT_EQ(after.DNSMode, "fake-ip");
  EXPECT_EQ(after.MixedPort, 0);
  // The stored record must equal the normalised snapshot, not the values that were posted.
  EXPECT_EQ(f.st->LoadSettings(), after);
}

TEST(UpdateSettings, ServerExclusionsAndWebUIPortClash) {
  Fixture f(Edition::Server);
  auto& m = f.Build();
  ASSERT_TRUE(m.updateSettings(0s, nullptr, with(m, [](auto& s) { s.TUNExclude = "203.0.113.5, 10.1.2.3/8"; })));
  EXPECT_EQ(m.snapSettings().TUNExclude, "203.0.113.5/32,10.0.0.0/8");
  std::string many;
  // This builds 33 addresses, one over the limit of 32.
  for (int i = 1; i <= 33; ++i) many += "10.0.0." + std::to_string(i) + ",";
  auto r = m.updateSettings(0s, nullptr, with(m, [&](auto& s) { s.TUNExclude = many; }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "TUN 排除地址最多 32 个");

  ASSERT_TRUE(f.st->SaveWebUI(true, 7890, ""));
  Fixture g(Edition::Server);
  // The web UI port is saved before Build so that the manager sees it. MixedPort 0 on the server
  // edition means the default 7890 (see the ServerPlane test), which then clashes.
  ASSERT_TRUE(g.st->SaveWebUI(true, 7890, ""));
  auto& m2 = g.Build();
  r = m2.updateSettings(0s, nullptr, with(m2, [](auto& s) { s.MixedPort = 0; }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "端口 7890 已被网页界面使用，请换一个");
}

// A save that changes nothing the configuration reads (a schedule field, or
// the record exactly as it is) leaves the file and the running core alone;
// a real change is still rendered and restarts the core.
TEST(UpdateSettings, SaveThatChangesNothingKeepsTheRunningCore) {
  Fixture f;
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  auto& m = f.Build();
  ASSERT_TRUE(m.Connect());
  // Polls for up to 3 s (300 × 10 ms) for the core process to appear before taking its pid as the
  // baseline.
  for (int i = 0; i < 300 && f.CorePid() <= 0; ++i) std::this_thread::sleep_for(10ms);
  const pid_t pid = f.CorePid();
  ASSERT_GT(pid, 0);
  const std::string config = f.Config();

  struct Case {
    const char* name;
    std::function<void(store::Settings&)> change;
  } unchanged[] = {
      {"schedule only", [](auto& s) { s.SubUpdateHours = 12; }},
      {"the same record", [](auto&) {}},
  };
  // Neither case may rewrite the config or replace the core process.
  for (const auto& c : unchanged) {
    auto saved = m.updateSettings(0s, nullptr, with(m, c.change));
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().what();
    EXPECT_EQ(f.st->LoadSettings(), m.snapSettings()) << c.name;
    EXPECT_EQ(f.Config(), config) << c.name;
    EXPECT_EQ(f.CorePid(), pid) << c.name << ": the core was restarted";
  }
  // Although nothing was re-rendered, the schedule field was still persisted.
  EXPECT_EQ(f.st->LoadSettings().SubUpdateHours, 12);

  // A log level change alters the rendered config, so it must both re-render and restart.
  ASSERT_TRUE(m.updateSettings(0s, nullptr, with(m, [](auto& s) { s.LogLevel = "debug"; })));
  EXPECT_NE(f.Config().find("log-level: debug"), std::string::npos);
  EXPECT_NE(f.CorePid(), pid) << "a real change restarts the core";
  // The restarted core starts asynchronously, so the test polls again until it has a pid.
  for (int i = 0; i < 300 && f.CorePid() <= 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(f.CorePid(), 0);
}

// With an imported profile active the rule source only shapes the service
// plan's configuration, which must still pass the core: a value under which
// it no longer does is refused and nothing changes; one that passes is stored
// and the imported profile's configuration stays installed as it was.
TEST(UpdateSettings, RuleSourceWithAnImportedProfileIsCheckedAgainstTheServicePlan) {
  Fixture f;
  ASSERT_TRUE(f.st->SaveCreds("user@example.com", "tok", ""));
  // Only the plan's own rules carry the marker: the "custom" source drops them.
  ASSERT_TRUE(f.st->SaveSubscription(std::string(kPlan) + "  - DOMAIN-SUFFIX,planrule.example,Proxy\n"));
  auto& m = f.Build();
  // Setting custom before importing means the active plan configuration lacks the planrule line
  // when the import happens.
  ASSERT_TRUE(m.updateSettings(0s, nullptr, with(m, [](auto& s) { s.RuleSource = "custom"; })));
  auto imported = m.ImportProfileData("mine",
                                      "proxies:\n  - {name: 东京 A, type: ss, server: 198.51.100.9, port: 8388, "
                                      "cipher: aes-128-gcm, password: pa}\nrules:\n  - MATCH,DIRECT\n",
                                      "", true);
  ASSERT_TRUE(imported) << imported.error().what();
  const std::string config = f.Config();
  const store::Settings before = m.snapSettings();
  const std::string fileBefore = *store::ReadFile(f.dir / "state/settings.json");

  // The core check now rejects any config containing "planrule". Switching back to "subscription"
  // would bring the plan's rule, and so that marker, back in.
  f.CoreRefuses("planrule");
  auto refused = m.updateSettings(0s, nullptr, with(m, [](auto& s) { s.RuleSource = "subscription"; }));
  ASSERT_FALSE(refused) << "stored unchecked";
  EXPECT_EQ(refused.error().what(), "Quorlan 配置校验失败: config rejected: contains planrule");
  EXPECT_EQ(m.snapSettings(), before);
  EXPECT_EQ(*store::ReadFile(f.dir / "state/settings.json"), fileBefore);
  EXPECT_EQ(f.Config(), config);

  // With the marker cleared, the same change passes the check.
  f.CoreRefuses("");
  ASSERT_TRUE(m.updateSettings(0s, nullptr, with(m, [](auto& s) { s.RuleSource = "subscription"; })));
  EXPECT_EQ(f.st->LoadSettings().RuleSource, "subscription");
  // The imported profile stays active and its installed config is untouched, because the rule
  // source only shapes the service plan's config.
  EXPECT_EQ(f.Config(), config);
  EXPECT_EQ(m.activeID(), imported->id);
}

// Leaving a capturing plane flushes the LAN's untranslated UDP records (on a
// thread of its own); moving between non-capturing settings does not.
TEST(UpdateSettings, LeavingACapturingPlaneFlushesUnNATedUDP) {
  testing::RecordingRunner conntrack;  // outlives the manager's shutdown
  Fixture f;
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  f.seams.fwTools.runner = &conntrack;
  // Only conntrack is reported as present, so the flush path runs through the recording runner.
  f.seams.fwTools.onPath = [](const std::string& t) { return t == "conntrack"; };
  // Counts UDP listing commands under the runner's mutex, because the flush records commands from
  // another thread.
  auto listings = [&] {
    std::lock_guard lock(conntrack.mu);
    int n = 0;
    for (const auto& argv : conntrack.commands) n += argv == std::vector<std::string>{"conntrack", "-L", "-p", "udp"} ? 1 : 0;
    return n;
  };
  auto& m = f.Build();
  ASSERT_TRUE(m.Connect());
  // A schedule-only change keeps the TUN plane, so no flush is expected.
  ASSERT_TRUE(m.updateSettings(0s, nullptr, with(m, [](auto& s) { s.SubUpdateHours = 12; })));
  EXPECT_EQ(listings(), 0) << "the plane stayed";
  ASSERT_TRUE(m.updateSettings(0s, nullptr, with(m, [](auto& s) { s.PortOnly = true; })));
  // Polls for up to 2 s because the flush runs asynchronously.
  for (int i = 0; i < 200 && listings() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(listings(), 1) << "tun -> port";
  ASSERT_TRUE(m.updateSettings(0s, nullptr, with(m, [](auto& s) { s.PortOnly = false; })));
  // A fixed wait is used because the test expects a command not to happen, and absence cannot be
  // polled for.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listings(), 1) << "port -> tun: nothing was captured before";
}

TEST(UpdateSettings, FailedRegenerationRestoresTheRecord) {
  Fixture f;
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  // The core check rejects every config, so any save that needs regeneration fails.
  f.seams.coreTest = [](const std::string&) -> Result<void> { return Fail("rejected"); };
  auto& m = f.Build();
  const auto before = m.snapSettings();
  // Changing IPv6 forces regeneration, which then fails.
  auto r = m.updateSettings(0s, nullptr, with(m, [](auto& s) { s.IPv6 = true; }));
  ASSERT_FALSE(r);
  EXPECT_EQ(m.snapSettings(), before);
  // The on-disk record is restored as well, not just the in-memory one.
  EXPECT_EQ(f.st->LoadSettings(), before);
}

TEST(UpdateSettings, MergeHookRunsBeforeValidation) {
  Fixture f(Edition::Server);
  auto& m = f.Build();
  // A password is stored first, so the hook has a current value to copy.
  ASSERT_TRUE(m.updateSettings(0s, nullptr, with(m, [](auto& s) { s.ProxyPassword = "password1"; })));
  store::Settings posted = m.snapSettings();
  posted.ProxyPassword = "";  // the web UI shows no password
  posted.AllowLAN = true;
  // The hook runs on the posted record before validation. Filling in the empty password from the
  // current record lets AllowLAN pass the rule that LAN sharing needs a password.
  ASSERT_TRUE(m.updateSettings(0s, [](store::Settings& p, const store::Settings& cur) {
    if (p.ProxyPassword.empty()) p.ProxyPassword = cur.ProxyPassword;
  }, posted));
  EXPECT_EQ(m.snapSettings().ProxyPassword, "password1");
  EXPECT_TRUE(m.snapSettings().AllowLAN);
}

TEST(SetProxyMode, SwitchesTheRunningCoreWithoutRestart) {
  Fixture f;
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  auto& m = f.Build();
  // An unknown mode is refused even before any core is running.
  EXPECT_EQ(m.SetProxyMode(Context::Background(), "fast").error().what(), "invalid mode \"fast\"");
  ASSERT_TRUE(m.Connect());
  // Waits up to 3 s for the supervisor to report the core alive.
  for (int i = 0; i < 300 && !m.Supervisor().Alive(); ++i) std::this_thread::sleep_for(10ms);
  // Wait until the controller answers.
  for (int i = 0; i < 300 && m.Controller().Version(Context::Background()).value_or("").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The start time is recorded so the test can detect a restart.
  auto since = m.Supervisor().AliveSince();
  auto r = m.SetProxyMode(Context::Background(), "global");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(f.st->LoadSettings().ProxyMode, "global");
  EXPECT_NE(f.Config().find("mode: global"), std::string::npos);
  // An unchanged start time shows the mode was switched on the running core, not by restarting it.
  EXPECT_EQ(m.Supervisor().AliveSince(), since);
}

TEST(ServerPlane, PasswordAndInternalUser) {
  store::Settings s;
  s.ControllerSecret = "0123456789abcdef0123456789abcdef";
  // With no proxy password, the plane uses the internal user and a 24-character password derived
  // from the controller secret. The derivation is repeatable and differs for another secret.
  auto p = serverPlane(s);
  EXPECT_EQ(p.MixedPort, 7890);
  EXPECT_EQ(p.AuthUser, "quorlan-internal");
  EXPECT_EQ(p.AuthPass.size(), 24u);
  EXPECT_EQ(p.AuthPass, internalProxyPass(s.ControllerSecret));
  EXPECT_NE(internalProxyPass("other"), p.AuthPass);
  s.ProxyPassword = "password1";
  s.MixedPort = 1080;
  // Entries are split on commas and surrounding whitespace, including newlines, is trimmed.
  s.TUNExclude = "1.2.3.4,\n5.6.7.8 ";
  p = serverPlane(s);
  EXPECT_EQ(p.AuthUser, "quorlan");
  EXPECT_EQ(p.AuthPass, "password1");
  EXPECT_EQ(p.MixedPort, 1080);
  EXPECT_EQ(p.TUNExclude, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  // 64 characters is accepted and 65 is refused. Non-ASCII characters are refused even when the
  // length is within range.
  EXPECT_TRUE(ValidProxyPassword(std::string(64, 'a')));
  EXPECT_FALSE(ValidProxyPassword(std::string(65, 'a')));
  EXPECT_FALSE(ValidProxyPassword("密码密码密码"));
}

}  // namespace
}  // namespace quorlan::manager
