/*
 * Tests the manager's connect path on a Fixture that supplies a state directory, a settings file
 * and a recording command runner. Connect needs saved credentials and a downloaded subscription.
 * It renders a stamped config, starts the supervisor and records the desired state. A second
 * Connect reuses a config whose plane matches the settings. Other cases cover rejection by the
 * core test, a corrupt saved plan, a missing TUN device, port-only reconnects, conntrack flushes
 * after disconnect and shutdown, and removal of leftover temporary files in the run directory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "logx/log.h"
#include "manager/config_file.h"
#include "manager/fixture.h"
#include "store/store.h"

namespace quorlan::manager {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;
using testing::RecordingRunner;
using testing::kPlan;

// Searches the process-wide log ring, so a match can also come from an earlier test in the same
// process.
bool logged(const std::string& text) {
  for (const auto& line : logx::Recent()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Connect, WithoutSubscriptionTellsTheUserToSignIn) {
  Fixture f;
  auto& m = f.Build();
  auto r = m.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "no subscription; please log in first");
  ASSERT_TRUE(f.st->SaveCreds("u@example.com", "t", "b"));
  // Without credentials the error asks for a login. With credentials but no downloaded
  // subscription a second message is given, and the supervisor stays stopped in both cases.
  EXPECT_EQ(m.Connect().error().what(), "订阅尚未成功下载，请在「订阅」页点「更新订阅」");
  EXPECT_FALSE(m.Supervisor().Running());
}

TEST(Connect, RendersStartsAndSecondConnectRegeneratesNothing) {
  Fixture f;
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  auto& m = f.Build();
  ASSERT_TRUE(m.Connect()) << m.Connect().error().what();
  EXPECT_TRUE(m.Supervisor().Running());
  std::string config = f.Config();
  EXPECT_TRUE(config.starts_with("# quorlan-profile: quorlan 1.1.49\n")) << config.substr(0, 80);
  EXPECT_EQ(store::LoadDesired(), true);
  // The modification time is captured so the second Connect can be shown not to rewrite the file.
  // The 20ms sleep leaves room for a rewrite to change the timestamp.
  auto mtime = std::filesystem::last_write_time(f.dir / "state/run/config.yaml");

  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(m.Connect());
  EXPECT_EQ(std::filesystem::last_write_time(f.dir / "state/run/config.yaml"), mtime) << "no regeneration";
  EXPECT_TRUE(m.Supervisor().Running());

  m.Disconnect();
  EXPECT_FALSE(m.Supervisor().Running());
  // Disconnect stops the core and stores the desired state as "0".
  EXPECT_EQ(*store::ReadFile(f.dir / "desired"), "0");
}

TEST(Connect, ConfigRenderedForAnotherPlaneIsRegenerated) {
  Fixture f;
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  ASSERT_TRUE(store::WriteFile(f.dir / "state/settings.json",
                               R"({"mode":"redirect","controller_port":)" + std::to_string(f.port) + "}", 0600));
  {
    auto& m = f.Build();
    ASSERT_TRUE(m.GenerateConfig());
    EXPECT_EQ(ConfigPlane(m.ConfigPath()), "redirect");
    // The first manager renders for redirect and is shut down and reset before the settings change
    // to tun. The second manager then finds a config stamped for the wrong plane.
    f.m->Shutdown();
    f.m.reset();
  }
  ASSERT_TRUE(store::WriteFile(f.dir / "state/settings.json",
                               R"({"mode":"tun","controller_port":)" + std::to_string(f.port) + "}", 0600));
  auto& m = f.Build();
  // Connect spots the plane mismatch, logs it and regenerates for tun with route table 493.
  ASSERT_TRUE(m.Connect());
  EXPECT_EQ(ConfigPlane(m.ConfigPath()), "tun");
  EXPECT_EQ(ConfigTable(m.ConfigPath()), 493);
  EXPECT_TRUE(logged("config: rendered for the redirect plane, settings want tun; regenerating"));
}

TEST(Connect, RenderedConfigGuardsTheConfiguredAPIPort) {
  Fixture f;
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  ASSERT_TRUE(store::WriteFile(f.dir / "state/settings.json",
                               R"({"api_port":19391,"controller_port":)" + std::to_string(f.port) + "}", 0600));
  auto& m = f.Build();
  ASSERT_TRUE(m.GenerateConfig());
  const std::string config = f.Config();
  // The reject rule guards the configured api_port on loopback, and the default 9091 does not
  // appear at all.
  EXPECT_NE(config.find("AND,((DST-PORT,19391),(IP-CIDR,127.0.0.0/8,no-resolve)),REJECT"), std::string::npos);
  EXPECT_EQ(config.find("DST-PORT,9091"), std::string::npos) << "the default port is not the one served";
}

TEST(Connect, RejectedConfigKeepsTheInstalledOne) {
  Fixture f;
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  auto& m = f.Build();
  ASSERT_TRUE(m.GenerateConfig());
  std::string before = f.Config();
  // The environment variable makes the fixture's core reject the next check with this text. The
  // reload fails with the keep-current prefix, and neither the live file nor a candidate is left
  // changed.
  quorlan::testing::ScopedEnv reject("MIHOMO_STANDIN_REJECT", "proxy 1: unknown cipher");
  auto r = m.ReloadConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "新配置校验失败，已保留当前配置: proxy 1: unknown cipher");
  EXPECT_EQ(f.Config(), before);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "state/run/config.yaml.new"));
}

TEST(Connect, WithoutCoreExecutableInstallsUntested) {
  Fixture f;
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  // With a core path that does not exist, no core test can run, yet GenerateConfig still installs
  // a config.
  auto& m = f.Build((f.dir / "no-such-core"));
  ASSERT_TRUE(m.GenerateConfig());
  EXPECT_FALSE(f.Config().empty());
}

TEST(Connect, CorruptPlanAsksForARefresh) {
  Fixture f;
  // 40 junk bytes in place of the saved subscription make Connect ask for a refresh, and the file
  // is left where it is.
  ASSERT_TRUE(store::WriteFile(f.dir / "state/subscription.enc", std::string(40, 'x'), 0600));
  auto& m = f.Build();
  auto r = m.Connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("本地保存的订阅已损坏，请点「更新订阅」重新下载（")) << r.error().what();
  EXPECT_TRUE(std::filesystem::exists(f.dir / "state/subscription.enc")) << "nothing is deleted";
}

TEST(Connect, MissingTunDeviceStopsBeforeAnythingRuns) {
  Fixture f;
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  // With the TUN device path absent, Connect runs "modprobe tun" as its first command. It then
  // fails with a hint and starts nothing.
  f.seams.tunDevice = f.dir / "no/tun";
  auto& m = f.Build();
  auto r = m.Connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("TUN device missing (/dev/net/tun); run: ")) << r.error().what();
  EXPECT_EQ(f.runner.commands.front(), (std::vector<std::string>{"modprobe", "tun"}));
  EXPECT_FALSE(m.Supervisor().Running());
}

TEST(Connect, ReconnectWithPortOnlyOnlyReassertsRules) {
  Fixture f(platform::Edition::OpenWrt, "");
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  ASSERT_TRUE(store::WriteFile(f.dir / "state/settings.json",
                               R"({"port_only":true,"controller_port":)" + std::to_string(f.port) + "}", 0600));
  auto& m = f.Build();
  // Reconnect before any Connect does nothing.
  m.Reconnect(RestartReason::NetworkChange);  // not running: nothing
  ASSERT_TRUE(m.Connect());
  auto since = m.Supervisor().AliveSince();
  // Polls for up to about 2s for the supervisor to report the core alive, so the comparison after
  // Reconnect uses a real start time.
  for (int i = 0; i < 200 && m.Supervisor().AliveSince() == core::Supervisor::WallTime{}; ++i) {
    std::this_thread::sleep_for(10ms);
    since = m.Supervisor().AliveSince();
  }
  m.Reconnect(RestartReason::NetworkChange);
  // With port_only, a network change reasserts the rules without restarting the core, so the alive
  // time is unchanged.
  EXPECT_EQ(m.Supervisor().AliveSince(), since) << "port-only: the core is not restarted";
  EXPECT_FALSE(logged("reconnect: restarting core")) ;
}

// After a capturing plane, disconnect and shutdown flush the LAN's
// untranslated UDP records; after port-only nothing is flushed. The
// firewall finds only conntrack (backend none), which the recording runner
// answers.
TEST(Connect, DisconnectAndShutdownFlushUnNATedUDPAfterCapture) {
  // Counts the UDP listings under the runner's mutex, because the disconnect flush records its
  // commands from another thread.
  auto listings = [](RecordingRunner& r) {
    std::lock_guard lock(r.mu);
    int n = 0;
    for (const auto& argv : r.commands) n += argv == std::vector<std::string>{"conntrack", "-L", "-p", "udp"} ? 1 : 0;
    return n;
  };
  for (bool portOnly : {false, true}) {
    SCOPED_TRACE(portOnly ? "port-only" : "tun");
    RecordingRunner conntrack;  // outlives the manager
    Fixture f(platform::Edition::OpenWrt, "");
    ASSERT_TRUE(f.st->SaveSubscription(kPlan));
    ASSERT_TRUE(store::WriteFile(f.dir / "state/settings.json",
                                 fmt::format(R"({{"port_only":{},"controller_port":{}}})", portOnly, f.port), 0600));
    f.seams.fwTools.runner = &conntrack;
    f.seams.fwTools.onPath = [](const std::string& t) { return t == "conntrack"; };
    auto& m = f.Build();
    ASSERT_TRUE(m.Connect());
    m.Disconnect();  // the flush runs on a thread of its own
    // The background flush after Disconnect is awaited by polling. Shutdown flushes inline, so its
    // count is checked at once. Each capture-mode stop adds one listing, and port-only adds none.
    for (int i = 0; i < 200 && listings(conntrack) == 0 && !portOnly; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(listings(conntrack), portOnly ? 0 : 1);
    ASSERT_TRUE(m.Connect());
    m.Shutdown();  // inline
    EXPECT_EQ(listings(conntrack), portOnly ? 0 : 2);
    // The manager is destroyed inside the iteration, while conntrack still exists.
    f.m.reset();
  }
}

// A flush started by a disconnect has ended when the manager is gone, so no
// thread of it is left running (and logging) while the process exits.
TEST(Connect, ManagerEndsAfterItsBackgroundFlush) {
  struct SlowConntrack : RecordingRunner {
    Result<Outcome> Run(const ContextPtr& ctx, const Command& cmd) override {
      // The listing step sleeps 300ms, so the background flush is still running when the manager
      // is reset.
      if (cmd.argv.size() > 1 && cmd.argv[1] == "-L") {
        std::this_thread::sleep_for(300ms);
        listed = true;
      }
      return RecordingRunner::Run(ctx, cmd);
    }
    std::atomic<bool> listed{false};
  } conntrack;  // outlives the manager
  Fixture f(platform::Edition::OpenWrt, "");
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  ASSERT_TRUE(store::WriteFile(f.dir / "state/settings.json",
                               fmt::format(R"({{"controller_port":{}}})", f.port), 0600));
  f.seams.fwTools.runner = &conntrack;
  f.seams.fwTools.onPath = [](const std::string& t) { return t == "conntrack"; };
  auto& m = f.Build();
  ASSERT_TRUE(m.Connect());
  m.Disconnect();
  // Resetting right after Disconnect must wait for the flush. listed being true afterwards shows
  // the listing finished before the manager was gone.
  f.m.reset();
  EXPECT_TRUE(conntrack.listed);
}

TEST(Connect, CleanStaleTempRemovesRunDirectoryLeftovers) {
  Fixture f;
  auto& m = f.Build();
  std::string run = f.st->RunDir();
  for (const char* name : {"config.yaml.new", "config.yaml.check", "config.profile", "config.profile.tmp"}) {
    ASSERT_TRUE(store::WriteFile(run + "/" + name, "x", 0600));
  }
  ASSERT_TRUE(store::WriteFile(run + "/config.yaml", "keep", 0600));
  // CleanStaleTemp removes every temporary name listed and keeps config.yaml.
  m.CleanStaleTemp();
  for (const char* name : {"config.yaml.new", "config.yaml.check", "config.profile", "config.profile.tmp"}) {
    EXPECT_FALSE(std::filesystem::exists(run + "/" + name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(run + "/config.yaml"));
}

}  // namespace
}  // namespace quorlan::manager
