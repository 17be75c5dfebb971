/*
 * Tests how the manager derives its capture plane and firewall flags from the settings and the
 * edition, and what it fills in when it is built over a fresh store. Each manager test builds a
 * Manager over a store in a temporary directory. Its seams give it a recording runner and a tool
 * lookup that finds nothing, so no real firewall command runs. The table-driven cases attach a
 * name or the settings text to every failure message.
 */
#include <gtest/gtest.h>

#include <regex>

#include "manager/manager.h"
#include "manager/fixture.h"
#include "manager/connect/plane.h"
#include "support/tempdir.h"

namespace quorlan::manager {
namespace {

using platform::Edition;
using quorlan::testing::ScopedEnv;
using quorlan::testing::TempDir;

// Each row pairs an edition and three settings with the expected plane and predicates. For
// example, OpenWrt with redirect and port_only gives plane "port", port-only and managed. Server
// with port_only also gives "port", but is neither port-only nor managed.
TEST(Plane, ByEditionAndSettings) {
  struct Case {
    Edition edition;
    std::string mode;
    bool portOnly, hostTUN;
    const char* plane;
    bool capturing, isPortOnly, managed;
  } cases[] = {
      {Edition::OpenWrt, "tun", false, false, "tun", true, false, true},
      {Edition::OpenWrt, "", false, false, "tun", true, false, true},
      {Edition::OpenWrt, "redirect", false, false, "redirect", true, false, true},
      {Edition::OpenWrt, "redirect", true, false, "port", false, true, true},
      {Edition::FnOS, "tun", true, false, "tun", true, false, true},
      {Edition::Server, "tun", false, true, "tun", false, false, false},
      {Edition::Server, "tun", true, false, "port", false, false, false},
  };
  for (const auto& c : cases) {
    store::Settings s;
    s.Mode = c.mode;
    s.PortOnly = c.portOnly;
    s.HostTUN = c.hostTUN;
    std::string name = std::string(platform::Name(c.edition)) + "/" + c.mode + (c.portOnly ? "/port_only" : "");
    EXPECT_EQ(CapturePlane(s, c.edition), c.plane) << name;
    EXPECT_EQ(Capturing(s, c.edition), c.capturing) << name;
    EXPECT_EQ(PortOnly(s, c.edition), c.isPortOnly) << name;
    EXPECT_EQ(FwManaged(s, c.edition), c.managed) << name;
  }
}

// The firewall never reaches a real tool in these tests.
using NoTools = testing::RecordingRunner;

// The runner is held by pointer, so it must outlive the Manager built from these seams. Each test
// declares it before calling Manager::New. When no edition is given, OpenWrt is used.
Seams testSeams(NoTools& runner, Edition edition = Edition::OpenWrt) {
  Seams seams;
  seams.fwTools.runner = &runner;
  seams.fwTools.onPath = [](const std::string&) { return false; };
  seams.edition = edition;
  return seams;
}

TEST(Manager, FillsControllerSecretAndPortOnce) {
  TempDir dir;
  // With the port variable unset, the default of 9090 is expected.
  ScopedEnv port("QUORLAN_CONTROLLER_PORT", std::nullopt);
  auto st = store::Store::New(dir.path());
  ASSERT_TRUE(st);
  NoTools runner;
  auto m = Manager::New(*st, "", "", testSeams(runner));
  auto s = m->snapSettings();
  // The secret must be exactly 32 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(s.ControllerSecret, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(s.ControllerPort, 9090);
  EXPECT_EQ(st->LoadSettings(), s) << "the filled record is saved";

  // Both filled: the file is not rewritten.
  auto before = std::filesystem::last_write_time(dir / "settings.json");
  // The pause gives any rewrite by the second construction a later modification time that the
  // comparison can detect.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto again = Manager::New(*st, "", "", testSeams(runner));
  EXPECT_EQ(std::filesystem::last_write_time(dir / "settings.json"), before);
  EXPECT_EQ(again->snapSettings().ControllerSecret, s.ControllerSecret);
}

// Out-of-range values such as "0" and "70000" fall back to 9090, and "19090" is taken as given. A
// port already stored in settings.json wins over the environment.
TEST(Manager, ControllerPortFromEnvironment) {
  struct Case {
    std::optional<std::string> env;
    const char* existing;  // settings.json content, or nullptr
    int port;
  } cases[] = {{"0", nullptr, 9090},
               {"70000", nullptr, 9090},
               {"19090", nullptr, 19090},
               {"19090", R"({"controller_port":9555})", 9555}};
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv env("QUORLAN_CONTROLLER_PORT", c.env);
    auto st = store::Store::New(dir.path());
    if (c.existing) {
      ASSERT_TRUE(store::WriteFile(dir / "settings.json", c.existing, 0600));
    }
    NoTools runner;
    EXPECT_EQ(Manager::New(*st, "", "", testSeams(runner))->snapSettings().ControllerPort, c.port)
        << c.env.value_or("(unset)");
  }
}

// Rows without dns_hijack still expect DNS redirect on, and ipv6 cancels block_ipv6. With
// port_only, OpenWrt drops DNS redirect and sets PortOnly, while FnOS keeps DNS redirect and sets
// Gateway instead.
TEST(Manager, FirewallFlagsFollowTheSettings) {
  struct Case {
    const char* settings;
    Edition edition;
    bool blockIPv6, dnsRedirect, portOnly, gateway;
  } cases[] = {
      {R"({"block_ipv6":true,"ipv6":true})", Edition::OpenWrt, false, true, false, false},
      {R"({"block_ipv6":true})", Edition::OpenWrt, true, true, false, false},
      {R"({"dns_hijack":true,"port_only":true})", Edition::OpenWrt, false, false, true, false},
      {R"({"dns_hijack":true,"port_only":true})", Edition::FnOS, false, true, false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto st = store::Store::New(dir.path());
    ASSERT_TRUE(store::WriteFile(dir / "settings.json", c.settings, 0600));
    NoTools runner;
    auto m = Manager::New(*st, "", "", testSeams(runner, c.edition));
    fw::Flags f = m->Firewall().CurrentFlags();
    EXPECT_EQ(f.BlockIPv6, c.blockIPv6) << c.settings;
    EXPECT_EQ(f.DNSRedirect, c.dnsRedirect) << c.settings;
    EXPECT_EQ(f.PortOnly, c.portOnly) << c.settings;
    EXPECT_EQ(f.Gateway, c.gateway) << c.settings;
    EXPECT_EQ(f.RedirPort, 7892);
    EXPECT_EQ(f.TProxyPort, 7895);
  }
}

// With no imported profiles, the built-in "quorlan" profile is active. It has a source only once a
// subscription is stored, and the same manager sees that at once.
TEST(Manager, ActiveProfileIsTheServicePlan) {
  TempDir dir;
  auto st = store::Store::New(dir.path());
  NoTools runner;
  auto m = Manager::New(*st, "", "", testSeams(runner));
  EXPECT_EQ(m->activeID(), "quorlan");
  EXPECT_EQ(m->ActiveProfile().name, "Quorlan");
  EXPECT_FALSE(m->ActiveHasSource());
  ASSERT_TRUE(st->SaveSubscription("proxies: []\n"));
  EXPECT_TRUE(m->ActiveHasSource());
}

}  // namespace
}  // namespace quorlan::manager
