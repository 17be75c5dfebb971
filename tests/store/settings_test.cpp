/*
 * Checks how Store reads, mends and writes settings.json and webui.json, and the carrier line
 * table. The expected value in each load case is built from DefaultSettings() plus the few fields
 * that case changes. LoadSettings only ever falls back to a default: an unreadable file, a bad
 * value or a rejected environment port leaves the default in place. SaveSettings is pinned to an
 * exact text layout, and the key order is taken from SettingsToJson.
 */
#include <gtest/gtest.h>

#include "store/store.h"
#include "support/tempdir.h"

namespace quorlan::store {
namespace {

using quorlan::testing::ScopedEnv;
using quorlan::testing::TempDir;

// Only a port from 1 to 65535 replaces the default 9091. For example, "65535" is kept, but
// "70000", "0", "-1", "", "abc" and an unset variable all give 9091.
TEST(Settings, ApiPortFromEnvironment) {
  struct Case {
    std::optional<std::string> env;
    int port;
  } cases[] = {{std::nullopt, 9091}, {"8443", 8443}, {"70000", 9091}, {"abc", 9091},
               {"", 9091},           {"0", 9091},    {"65535", 65535}, {"-1", 9091}};
  // One store serves every case because no settings file is ever written, so only the environment
  // changes between cases.
  TempDir tmp;
  auto st = Store::New(tmp.path());
  for (const auto& c : cases) {
    ScopedEnv env("QUORLAN_API_PORT", c.env);
    EXPECT_EQ(st->LoadSettings().APIPort, c.port) << c.env.value_or("(unset)");
  }
}

TEST(Settings, LoadMendsTheRecord) {
  // Clears the port variable so that a value in the caller's environment cannot override the
  // api_port cases below.
  ScopedEnv env("QUORLAN_API_PORT", std::nullopt);
  Settings defaults = DefaultSettings();
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    // An empty lambda means the whole expected record is the defaults.
    std::function<void(Settings&)> expect;  // changes from the defaults
  } cases[] = {
      {"no file", nullptr, [](Settings&) {}},
      {"empty object", "{}", [](Settings&) {}},
      {"explicit bt_direct false", R"({"bt_direct":false})", [](Settings& s) { s.BTDirect = false; }},
      {"silent log level", R"({"log_level":"silent"})", [](Settings&) {}},
      {"debug log level stays", R"({"log_level":"debug"})", [](Settings& s) { s.LogLevel = "debug"; }},
      {"empty texts take defaults",
       R"({"mode":"","proxy_mode":"","sniffer":"","dns_mode":"","side_router_compat":"","rule_source":"","log_level":""})",
       [](Settings&) {}},
      {"api_port 0", R"({"api_port":0})", [](Settings&) {}},
      {"truncated file", R"({"mode":"redirect","proxy_m)", [](Settings&) {}},
      {"wrong type", R"({"mode":"redirect","ipv6":"yes"})", [](Settings&) {}},
      {"not an object", "[1,2]", [](Settings&) {}},
      {"float for integer", R"({"controller_port":9090.5})", [](Settings&) {}},
      {"unknown keys and unknown line kept",
       R"({"mode":"redirect","line":"nowhere","extra":{"a":1},"controller_port":9095,"controller_secret":"s"})",
       [](Settings& s) {
         // The unknown line name and the unknown keys do not make the file fail. Mode, line and
         // both controller fields are taken, and "extra" is simply not part of the record.
         s.Mode = "redirect";
         s.Line = "nowhere";
         s.ControllerPort = 9095;
         s.ControllerSecret = "s";
       }},
      {"null leaves the default", R"({"dns_hijack":null})", [](Settings&) {}},
  };
  // The truncated, wrong-type, not-an-object and float cases expect plain defaults, even where
  // they also carry a valid "mode". A file that fails to parse is dropped as a whole and is not
  // merged key by key.
  for (const auto& c : cases) {
    // Each case gets a fresh directory, so a file written by one case cannot reach the next.
    TempDir tmp;
    auto st = Store::New(tmp.path());
    if (c.file) {
      ASSERT_TRUE(WriteFile(tmp / "settings.json", c.file, 0600));
    }
    Settings want = defaults;
    c.expect(want);
    EXPECT_EQ(st->LoadSettings(), want) << c.name;
  }
}

TEST(Settings, SaveWritesKeyOrderAndOmitsEmptyServerFields) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  Settings s = DefaultSettings();
  s.ControllerPort = 9090;
  s.ControllerSecret = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(st->SaveSettings(s));
  std::string text = *ReadFile(tmp / "settings.json");
  // The default mode is "tun", and the layout is two-space indented with one key per line.
  EXPECT_TRUE(text.starts_with("{\n  \"mode\": \"tun\",\n  \"port_only\": false,\n")) << text;
  // With these fields at their empty or default values, their keys do not appear in the file at
  // all.
  for (const char* omitted : {"mixed_port", "allow_lan", "proxy_password", "host_tun", "tun_exclude"}) {
    EXPECT_EQ(text.find(omitted), std::string::npos) << omitted;
  }
  EXPECT_EQ(st->LoadSettings(), s);

  // Once these fields are set, they are written, and host_tun and tun_exclude come last.
  s.MixedPort = 7891;
  s.AllowLAN = true;
  s.ProxyPassword = "pw<&>";
  s.HostTUN = true;
  s.TUNExclude = "10.0.0.0/8";
  ASSERT_TRUE(st->SaveSettings(s));
  text = *ReadFile(tmp / "settings.json");
  EXPECT_TRUE(text.ends_with("\"host_tun\": true,\n  \"tun_exclude\": \"10.0.0.0/8\"\n}")) << text;
  // The password is stored with "<", "&" and ">" unescaped.
  EXPECT_NE(text.find("\"pw<&>\""), std::string::npos) << "stored files keep their characters";
  EXPECT_EQ(st->LoadSettings(), s);
}

// The order of the 22 keys follows the record. The five server fields are missing here because the
// defaults leave them empty.
TEST(Settings, KeyOrderFollowsTheRecord) {
  Json doc = SettingsToJson(DefaultSettings());
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"mode", "port_only", "proxy_mode", "log_level", "ipv6", "dns_hijack",
                                   "block_quic", "block_ipv6", "bt_direct", "controller_port", "controller_secret",
                                   "auto_update_hours", "sub_update_hours", "auto_connect", "boot_connect",
                                   "api_port", "use_doh", "side_router_compat", "rule_source", "dns_mode",
                                   "sniffer", "line"};
  EXPECT_EQ(keys, want);
}

TEST(WebUI, EffectivePortAndFile) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  WebUI none = st->LoadWebUI();
  EXPECT_FALSE(none.Enabled);
  // A missing webui.json gives a disabled UI whose port falls back to 19091.
  EXPECT_EQ(none.EffectivePort(), 19091);
  // Port 0 and the out-of-range 70000 both fall back to 19091, while 8080 is kept.
  for (auto [port, effective] : std::vector<std::pair<int, int>>{{0, 19091}, {70000, 19091}, {8080, 8080}}) {
    EXPECT_EQ((WebUI{true, port, ""}.EffectivePort()), effective) << port;
  }
  // Port 0 is left out of the written file, which ends with a newline.
  ASSERT_TRUE(st->SaveWebUI(true, 0, "h"));
  EXPECT_EQ(*ReadFile(tmp / "webui.json"), "{\n  \"enabled\": true,\n  \"hash\": \"h\"\n}\n");
  auto ui = st->LoadWebUI();
  EXPECT_TRUE(ui.Enabled);
  EXPECT_EQ(ui.Hash, "h");
  // A file that does not parse reads as disabled.
  ASSERT_TRUE(WriteFile(tmp / "webui.json", "{broken", 0600));
  EXPECT_FALSE(st->LoadWebUI().Enabled);
}

// The table starts with "telecom" and ends with "special3". An empty or unknown name has no
// subnet.
TEST(CarrierLines, TableAndLookup) {
  EXPECT_EQ(kCarrierLines.front().name, "telecom");
  EXPECT_EQ(kCarrierLines.back().name, "special3");
  EXPECT_EQ(LineSubnet("overseas"), "8.8.8.0/24");
  EXPECT_EQ(LineSubnet(""), std::nullopt);
  EXPECT_EQ(LineSubnet("nowhere"), std::nullopt);
}

}  // namespace
}  // namespace quorlan::store
